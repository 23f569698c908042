// The players' guesses as the MOD handler works them out, against what the
// players themselves make of the same modules: libxmp's tracker and the
// stored count and channels both players derive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/mod/guesses.h"
#include "formats/mod/signature.h"
#include "support/fixture.h"
#include "support/oracle.h"

namespace {

using fixture::Bytes;
using fixture::Song;
using korven::protracker::Guesses;

Guesses GuessesOf(const Bytes& bytes) {
    korven::ProTrackerHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    korven::protracker::Stored stored;
    stored.header = &header;
    stored.signature = korven::protracker::SignatureOf(header.signature);
    stored.patterns = fixture::mod::LayoutOf(bytes).patterns;
    stored.front = std::span<const std::uint8_t>(bytes).subspan(sizeof header);
    stored.fileSize = bytes.size();
    const std::size_t end = fixture::mod::LayoutOf(bytes).afterSamples;
    stored.flexAfterSamples = end + 4 <= bytes.size() && std::memcmp(&bytes[end], "FLEX", 4) == 0;
    return korven::protracker::GuessesOf(stored);
}

// libxmp's words for each tracker it guesses.
std::string XmpName(int tracker) {
    static const std::map<int, std::string> names = {
        {0, "Protracker"},    {1, "Noisetracker"},  {2, "Soundtracker"},      {3, "Fast Tracker"},
        {4, "Fast Tracker"},  {5, "Octalyser"},     {6, "Take Tracker"},      {8, "Flextrax"},
        {9, "Mod's Grave"},   {10, "Scream Tracker"}, {11, "OpenMPT"},        {20, "Noisetracker"},
        {95, "Unknown tracker"}, {96, "Converted"}, {97, "Converted"},        {98, "Protracker clone"},
        {99, "Unknown tracker"}};
    auto found = names.find(tracker);
    return found == names.end() ? "?" : found->second;
}

void ExpectAsThePlayersSay(const Bytes& bytes, const std::string& label) {
    const Guesses guesses = GuessesOf(bytes);
    const oracle::ModuleView view = oracle::Describe(bytes, false);
    ASSERT_TRUE(view.openmpt.loaded) << label;
    EXPECT_EQ(static_cast<int>(guesses.openmptPatterns), view.openmpt.patterns) << label;
    EXPECT_EQ(guesses.xmpTakesIt, view.xmp.loaded) << label << ": " << view.xmp.error;
    if (!guesses.xmpTakesIt || !view.xmp.loaded) return;
    EXPECT_EQ(static_cast<int>(guesses.xmpPatterns), view.xmp.patterns) << label;
    EXPECT_EQ(static_cast<int>(guesses.xmpChannels), view.xmp.channels) << label;
    EXPECT_EQ(view.xmp.tracker.rfind(XmpName(guesses.xmpTracker), 0), 0u)
        << label << ": we guess " << XmpName(guesses.xmpTracker) << ", libxmp says " << view.xmp.tracker;
}

struct Case {
    const char* label;
    std::function<void(Song&)> change;
    std::function<void(Bytes&)> patch = {};
};

TEST(Guesses, TheTrackerLibxmpTakesAMadeModuleFor) {
    auto raw = [](unsigned pattern, unsigned period, unsigned effect, unsigned param) {
        return Song::RawCell{pattern, 7, 1, fixture::ModCell(period, 1, effect, param)};
    };
    const std::vector<Case> cases = {
        {"protracker", [](Song&) {}},
        {"restart_0", [](Song& s) { s.restart = 0; }},
        {"restart_0x78", [](Song& s) { s.restart = 0x78; }},
        {"restart_0x78_protracker_effects", [&](Song& s) {
             s.restart = 0x78;
             s.rawCells = {raw(1, 0, 7, 0x11)};
         }},
        {"restart_is_the_count", [](Song& s) { s.restart = 3; },
         [](Bytes& b) { std::memcpy(&b[fixture::mod::kSampleHeaders], "st-01:fixture", 13); }},
        {"restart_0x80", [](Song& s) { s.restart = 0x80; }},
        {"out_of_range", [&](Song& s) { s.rawCells = {raw(2, 1000, 0, 0)}; }},
        {"out_of_range_restart_0", [&](Song& s) {
             s.restart = 0;
             s.rawCells = {raw(0, 60, 0, 0)};
         }},
        {"all_slots_used", [](Song& s) { s.samples = 31; }},
        {"loop_of_length_0", [](Song&) {},
         [](Bytes& b) { b[fixture::mod::kSampleHeaders + 28] = b[fixture::mod::kSampleHeaders + 29] = 0; }},
        {"six_channels", [](Song& s) { s.channels = 6; }},
        {"eight_channels_restart_0", [](Song& s) { s.channels = 8; s.restart = 0; }},
        {"sixteen_channels", [](Song& s) { s.channels = 16; }},
        {"three_channels", [](Song& s) { s.channels = 3; }},
        {"take_tracker", [](Song& s) { s.signature = "TDZ4"; }},
        {"octalyser", [](Song& s) { s.channels = 8; s.signature = "CD81"; }},
        {"more_than_64", [](Song& s) { s.signature = "M!K!"; }},
        {"flextrax", [](Song& s) { s.trailing = {'F', 'L', 'E', 'X', 0, 0}; }},
        {"song_file", [](Song& s) { s.samples = 0; }},
    };
    for (const Case& c : cases) {
        Song song;
        song.format = fixture::Format::ProTracker;
        song.orders = {0, 2};
        song.orderTail = {3};
        song.patternCount = 4;
        c.change(song);
        Bytes bytes = fixture::Build(song);
        if (c.patch) c.patch(bytes);
        ExpectAsThePlayersSay(bytes, c.label);
    }
}

// Pattern cells of every kind the scans weigh: notes in and out of the
// Amiga's and ProTracker's ranges, sample changes without a note, filter
// switches, speed and tempo, breaks and panning; most cells empty, one in
// `density` not (few switches of the filter leave libopenmpt's count of
// them near where it decides).
void FillPatterns(Bytes& bytes, unsigned seed, unsigned density) {
    const fixture::mod::Layout layout = fixture::mod::LayoutOf(bytes);
    std::mt19937 random(seed);
    constexpr unsigned kEffects[] = {0x0, 0x3, 0x7, 0x8, 0x9, 0xC, 0xD, 0xE, 0xF};
    // The first seven are ProTracker's range, where libopenmpt's guesses
    // that hang on Amiga notes only come into play.
    constexpr unsigned kPeriods[] = {0, 0, 0, 856, 428, 214, 113, 1712, 60, 1000, 0xFFF};
    const std::size_t periods = seed % 2 == 0 ? 7 : std::size(kPeriods);
    for (std::size_t at = fixture::mod::kPatterns; at < layout.samples; at += 4) {
        if (random() % density != 0) {
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
            continue;
        }
        const unsigned period = kPeriods[random() % periods];
        const unsigned sample = random() % 4 == 0 ? random() % 32 : 0;
        const unsigned effect = kEffects[random() % std::size(kEffects)];
        const unsigned param = effect == 0xE ? (random() % 2 == 0 ? random() % 2 : 0x80 | random() % 16) : random() % 256;
        const auto cell = fixture::ModCell(period, sample, effect, param);
        std::copy(cell.begin(), cell.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// The module as stored, seen through the handler's eyes.
struct Seen {
    korven::ProTrackerHeader header;
    korven::protracker::Stored stored;
};

// `asRead`: the front only as far as the handler reads it, the patterns and
// what the scans may read past them, rather than the whole file.
Seen SeenAs(const Bytes& bytes, bool asRead = false) {
    Seen seen;
    std::memcpy(&seen.header, bytes.data(), sizeof seen.header);
    seen.stored.header = &seen.header;
    seen.stored.signature = korven::protracker::SignatureOf(seen.header.signature);
    seen.stored.patterns = fixture::mod::LayoutOf(bytes).patterns;
    seen.stored.front = std::span<const std::uint8_t>(bytes).subspan(sizeof seen.header);
    if (asRead) {
        const std::size_t patternBytes = seen.stored.patterns * fixture::mod::LayoutOf(bytes).patternSize;
        const std::size_t scanned = std::max<std::size_t>(patternBytes + 1024, seen.stored.patterns * 1024);
        seen.stored.front = seen.stored.front.first(std::min(scanned, seen.stored.front.size()));
    }
    seen.stored.fileSize = bytes.size();
    return seen;
}

// The module rebuilt with only the `kept` patterns, the order table naming
// the last of them.
Bytes Without(const Bytes& bytes, const std::vector<unsigned>& kept) {
    const fixture::mod::Layout layout = fixture::mod::LayoutOf(bytes);
    Bytes rebuilt(bytes.begin(), bytes.begin() + fixture::mod::kPatterns);
    for (unsigned pattern : kept) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(fixture::mod::kPatterns + pattern * layout.patternSize);
        rebuilt.insert(rebuilt.end(), from, from + static_cast<std::ptrdiff_t>(layout.patternSize));
    }
    rebuilt.insert(rebuilt.end(), bytes.begin() + static_cast<std::ptrdiff_t>(layout.samples), bytes.end());
    std::fill_n(rebuilt.begin() + fixture::mod::kOrders, 128, 0);
    for (std::size_t entry = 0; entry < kept.size(); ++entry) {
        rebuilt[fixture::mod::kOrders + entry] = static_cast<std::uint8_t>(entry);
    }
    rebuilt[fixture::mod::kSongLength] = static_cast<std::uint8_t>(std::max<std::size_t>(kept.size(), 1));
    return rebuilt;
}

// The guesses from the scans of the module as stored, and those the
// counts alone give, against the guesses from the module itself and from
// each planned module rebuilt with only `kepts`' patterns.
void ExpectJudgedAsTheModuleItself(const Bytes& bytes, bool asRead, const std::vector<std::vector<unsigned>>& kepts) {
    const Seen seen = SeenAs(bytes, asRead);
    const korven::protracker::Scans scans = korven::protracker::ScansOf(seen.stored);
    const Guesses full = korven::protracker::GuessesOf(seen.stored);
    EXPECT_EQ(korven::protracker::GuessesOf(seen.stored, scans), full);
    // What a module that plays every pattern is judged by.
    const Guesses counts = korven::protracker::CountsOf(seen.stored);
    EXPECT_EQ(counts.openmptPatterns, full.openmptPatterns);
    EXPECT_EQ(counts.openmptEightChannels, full.openmptEightChannels);
    EXPECT_EQ(counts.xmpTakesIt, full.xmpTakesIt);
    EXPECT_EQ(counts.xmpPatterns, full.xmpPatterns);
    EXPECT_EQ(counts.xmpChannels, full.xmpChannels);
    for (const std::vector<unsigned>& kept : kepts) {
        const Bytes rebuilt = Without(bytes, kept);
        const Seen planned = SeenAs(rebuilt, asRead);
        korven::protracker::Stored after = planned.stored;
        after.front = {};
        EXPECT_EQ(korven::protracker::GuessesWithout(seen.stored, scans, kept, after),
                  korven::protracker::GuessesOf(planned.stored))
            << "keeping " << kept.size() << " patterns from " << kept.front();
    }
}

// The handler judges each plan from the scans of the module as stored
// (and a module that plays every pattern by the counts alone),
// without scanning the patterns of the planned module: what it finds must
// be what scanning the planned module itself finds, for every layout of
// cells over patterns (1 KB stretches of patterns that are not 4 channels
// wide, filter states carried from pattern to pattern).
TEST(Guesses, FromTheScansOfTheStoredModuleAsFromTheModuleItself) {
    const std::vector<Case> cases = {
        {"protracker", [](Song&) {}},
        {"restart_0", [](Song& s) { s.restart = 0; }},
        {"startrekker", [](Song& s) { s.signature = "FLT4"; }},
        {"two_channels", [](Song& s) { s.channels = 2; }},
        {"three_channels", [](Song& s) { s.channels = 3; }},
        {"six_channels", [](Song& s) { s.channels = 6; }},
        {"eight_channels", [](Song& s) { s.channels = 8; }},
        {"twelve_channels", [](Song& s) { s.channels = 12; }},
        {"noisetracker", [](Song& s) { s.signature = "M&K!"; }},
        {"one_channel", [](Song& s) { s.signature = "TDZ1"; s.channels = 1; }},
        {"five_channels", [](Song& s) { s.channels = 5; }},
        {"seven_channels", [](Song& s) { s.channels = 7; }},
        {"sixteen_channels", [](Song& s) { s.channels = 16; }},
        {"octalyser", [](Song& s) { s.signature = "CD81"; s.channels = 8; }},
        // What follows the samples is read as patterns past the front.
        {"trailing_1k", [](Song& s) { s.trailing = Bytes(1024, 0x1F); }},
        {"trailing_3k_three_channels", [](Song& s) { s.channels = 3; s.trailing = Bytes(3072, 0x2E); }},
        {"trailing_odd", [](Song& s) { s.restart = 0; s.trailing = Bytes(777, 0x81); }},
    };
    const std::vector<std::vector<unsigned>> kepts = {
        {0, 1, 2, 3, 4, 5}, {0, 2, 4}, {1, 3, 5}, {5}, {0}, {0, 1, 5}, {2, 3},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 24; ++seed) {
            Song song;
            song.format = fixture::Format::ProTracker;
            song.orders = {0, 1, 2, 3, 4, 5};
            song.patternCount = 6;
            c.change(song);
            Bytes bytes = fixture::Build(song);
            FillPatterns(bytes, seed, std::array{3u, 8u, 50u}[seed % 3]);
            for (const bool asRead : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + ", seed " + std::to_string(seed) + (asRead ? ", front as read" : ""));
                ExpectJudgedAsTheModuleItself(bytes, asRead, kepts);
            }
        }
    }
}

}  // namespace

// What the report says a signature is: its tracker, and its channels in
// the number the word takes.
TEST(SignatureText, NamesTrackerAndChannels) {
    const std::pair<const char*, const char*> cases[] = {
        {"M.K.", "ProTracker, 4 channels"}, {"TDZ1", "TakeTracker, 1 channel"}, {"2CHN", "2 channels"},
        {"CD81", "Octalyser, 8 channels"},  {"16CH", "16 channels"},
    };
    for (const auto& [word, text] : cases) {
        SCOPED_TRACE(word);
        const auto signature = korven::protracker::SignatureOf(reinterpret_cast<const std::uint8_t*>(word));
        EXPECT_EQ(korven::protracker::Described(signature), text);
    }
}
