// The players' guesses as the MOD handler works them out, against what the
// players themselves make of the same modules: libxmp's tracker and the
// stored count and channels both players derive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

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
