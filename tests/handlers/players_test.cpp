// What players derive from every stored pattern, or from where the stored
// blocks lie, stays as it was: the patterns it takes stay stored, the
// others go. Each case holds the module with the rule and the module the
// run would make without it, which a player tells apart.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "handlers/handler_support.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;

// The module once the pattern table holds the old slots `kept`, in that
// order, and the slots they left are 0; the header's count is theirs.
// Nothing lies between the table and the first data, or only zeros.
Bytes Rearranged(const Bytes& before, Format format, const std::vector<std::uint8_t>& ordersAfter,
                 const std::vector<unsigned>& kept) {
    Bytes after = before;
    const bool impulse = format == Format::Impulse;
    std::size_t orders = 0, table = 0, width = impulse ? 4 : 2;
    unsigned count = 0;
    if (impulse) {
        const auto layout = fixture::it::LayoutOf(before);
        orders = layout.orders, table = layout.patternTable, count = fixture::Read16(before, fixture::it::kPatternCount);
        fixture::Write16(after, fixture::it::kPatternCount, static_cast<std::uint16_t>(kept.size()));
    } else {
        const auto layout = fixture::s3m::LayoutOf(before);
        orders = layout.orders, table = layout.patternTable, count = fixture::Read16(before, fixture::s3m::kPatternCount);
        fixture::Write16(after, fixture::s3m::kPatternCount, static_cast<std::uint16_t>(kept.size()));
    }
    std::copy(ordersAfter.begin(), ordersAfter.end(), after.begin() + static_cast<std::ptrdiff_t>(orders));
    for (unsigned slot = 0; slot < count; ++slot) {
        const std::size_t to = table + width * slot;
        const bool moved = std::find(kept.begin(), kept.end(), slot) != kept.end();
        if (slot >= kept.size() && !moved) continue;
        const std::size_t from = slot < kept.size() ? table + width * kept[slot] : 0;
        for (std::size_t b = 0; b < width; ++b) after[to + b] = from != 0 ? before[from + b] : 0;
    }
    return after;
}

// Where two modules first differ, for a failure's message.
std::string Difference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " and " + std::to_string(b[i]);
    }
    return "none";
}

std::string Name(Format format) { return "song." + fixture::NameOf(format); }

struct Case {
    const char* label;
    Song song;
    std::vector<std::uint8_t> ordersAfter;
    std::vector<unsigned> kept;            // with the rule
    std::vector<std::uint8_t> ordersBare;  // without it
    std::vector<unsigned> bare;            // empty: the rule does not apply here
    std::function<void(Bytes&)> damage = nullptr;  // applied to the built module
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

Song Make(Format format, std::vector<std::uint8_t> orders, unsigned patterns) {
    Song song;
    song.format = format;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    return song;
}

// A pattern that reaches further channels than the played ones.
Song Wide(std::uint16_t createdWith, std::uint16_t compatibleWith) {
    Song song = Make(Format::Impulse, {0, 1, 255}, 4);
    song.channelsOf = {{2, 12}};
    song.createdWith = createdWith;
    song.compatibleWith = compatibleWith;
    return song;
}

// A ModPlug save whose second played pattern is as wide as an unused one.
Song PlayedAsWide() {
    Song song = Wide(0x0214, 0x0202);
    song.channelsOf = {{1, 12}, {2, 12}};
    return song;
}

// Sample data first, then the patterns, then a song extension that sets
// the tempo: the last pattern stored is the furthest block.
Song Extended() {
    Song song = Make(Format::Impulse, {0, 1, 255}, 4);
    for (unsigned p = 0; p < 4; ++p) song.placeOf[p] = fixture::Place::AfterSamples;
    song.extension = {'S', 'T', 'P', 'M', '.', '.', 'T', 'D', 4, 0, 200, 0, 0, 0};
    return song;
}

// An S3M of before 3.20 that plays Z04 and Z0C on every channel; an unused
// pattern holds Z40, so libopenmpt does not take Zxx for panning.
Song Zxx() {
    Song song = Make(Format::Scream, {0, 1, 255, 255}, 4);  // the table ends on a paragraph
    song.screamVersion = 0x1300;
    song.zxxOf = {{0, 0x04}, {1, 0x0C}, {2, 0x40}};
    return song;
}

// An S3M of eight enabled channels whose played patterns touch four; an
// unused one touches all eight, another only the four.
Song Touching() {
    Song song = Make(Format::Scream, {0, 1, 255, 255}, 4);
    song.channels = 8;
    song.channelsOf = {{0, 4}, {1, 4}, {3, 4}};
    return song;
}

// The stored length of IT pattern `slot` cut to the rows before `row`:
// libopenmpt reads none of the rest, though the rows still end in the file.
void CutImpulseLength(Bytes& module, unsigned slot, unsigned row) {
    const auto layout = fixture::it::LayoutOf(module);
    const std::size_t offset = fixture::Read32(module, layout.patternTable + 4 * slot);
    std::size_t at = offset + 8;
    for (unsigned r = 0; r < row;) {
        const std::uint8_t channelByte = module[at++];
        if (channelByte == 0) {
            ++r;
            continue;
        }
        const std::uint8_t mask = module[at++];  // the builder gives every cell its mask
        at += ((mask & 1) ? 1 : 0) + ((mask & 2) ? 1 : 0) + ((mask & 4) ? 1 : 0) + ((mask & 8) ? 2 : 0);
    }
    fixture::Write16(module, offset, static_cast<std::uint16_t>(at - offset - 8));
}

// The length word of S3M pattern `slot` made too short for its rows, which
// players read all the same.
void ShortenScreamLength(Bytes& module, unsigned slot) {
    const auto layout = fixture::s3m::LayoutOf(module);
    const std::size_t offset = fixture::Read16(module, layout.patternTable + 2 * slot) * fixture::s3m::kParagraph;
    fixture::Write16(module, offset, 8);
}

// Zxx() with 300 KB of sample data after the patterns (ten instruments
// keep the table's end on a paragraph).
Song ZxxBeforeMuchData() {
    Song song = Zxx();
    song.samples = 10;
    for (unsigned s = 0; s < song.samples; ++s) song.sampleLengthOf[s] = 30000;
    return song;
}

class KeptForPlayers : public ::testing::TestWithParam<Case> {};

TEST_P(KeptForPlayers, BytesPlaybackAndTheModuleWithoutTheRule) {
    const Case& c = GetParam();
    Bytes before = fixture::Build(c.song);
    if (c.damage) c.damage(before);
    auto outcome = RunOn(before, Name(c.song.format));
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    const unsigned count = static_cast<unsigned>(c.song.patternCount);
    const std::string killed = std::to_string(count - c.kept.size()) + " patterns killed.";
    EXPECT_NE(outcome.report.find(killed), std::string::npos) << outcome.report;
    const Bytes expected = Rearranged(before, c.song.format, c.ordersAfter, c.kept);
    EXPECT_TRUE(outcome.after == expected) << Difference(outcome.after, expected);
    const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;

    // A second run removes nothing: every pattern left is played or kept.
    auto again = RunOn(outcome.after, Name(c.song.format));
    EXPECT_EQ(again.after, outcome.after);
    std::set<unsigned> played;
    for (std::uint8_t order : c.song.orders) {
        if (order < count) played.insert(order);
    }
    const bool kept = played.size() < c.kept.size();
    EXPECT_NE(again.report.find(kept ? "0 patterns killed." : "No patterns removed...they are all used!"),
              std::string::npos)
        << again.report;
    if (c.bare.empty()) return;
    const Bytes bare = Rearranged(before, c.song.format, c.ordersBare, c.bare);
    EXPECT_FALSE(oracle::Equivalent(before, bare).equivalent) << "the rule is not needed here";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptForPlayers,
    ::testing::Values(
        // libopenmpt mixes a ModPlug save with the old mix levels, whose
        // loudness follows the channel count, taken from every pattern.
        Case{"modplug_channel_count", Wide(0x0214, 0x0202), {0, 1, 255}, {0, 1, 2}, {0, 1, 255}, {0, 1}},
        // A played pattern that reaches as far keeps the count: both
        // unused patterns go.
        Case{"modplug_played_as_wide", PlayedAsWide(), {0, 1, 255}, {0, 1}, {}, {}},
        // ...but not where its wide cell lies past its stored length.
        Case{"modplug_played_wide_past_its_length", PlayedAsWide(), {0, 1, 255}, {0, 1, 2}, {0, 1, 255}, {0, 1},
             [](Bytes& module) { CutImpulseLength(module, 1, 3); }},
        // Other IT modules are mixed whatever their channel count.
        Case{"plain_channel_count", Wide(0x0214, 0x0214), {0, 1, 255}, {0, 1}, {}, {}},
        // libopenmpt reads the song extensions after the furthest block.
        Case{"extensions_after_unused_pattern", Extended(), {0, 1, 255}, {0, 1, 3}, {0, 1, 255}, {0, 1}},
        // Songs after a "---" are played as further songs of the module.
        Case{"subsong", Make(Format::Impulse, {0, 255, 2, 255}, 4), {0, 255, 1, 255}, {0, 2}, {0, 255, 2, 255}, {0}},
        Case{"s3m_subsong", Make(Format::Scream, {0, 255, 2, 255}, 4), {0, 255, 1, 255}, {0, 2}, {0, 255, 2, 255},
             {0}},
        // One Zxx above 0F in any stored pattern keeps Zxx from panning.
        Case{"s3m_zxx_guess", Zxx(), {0, 1, 255, 255}, {0, 1, 2}, {0, 1, 255, 255}, {0, 1}},
        // The same with the unused pattern's length word too short, so its
        // rows must be read on from its start.
        Case{"s3m_zxx_guess_past_the_length", ZxxBeforeMuchData(), {0, 1, 255, 255}, {0, 1, 2}, {0, 1, 255, 255},
             {0, 1}, [](Bytes& module) { ShortenScreamLength(module, 2); }},
        // libmikmod mixes the channels any stored pattern touches; neither
        // player here does, so the module without the rule is not checked.
        Case{"s3m_channels_touched", Touching(), {0, 1, 255, 255}, {0, 1, 2}, {}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// Modules that players load although they look damaged: each is now
// changed, plays as before, and a second run finds nothing to remove.
struct Loaded {
    const char* label;
    Song song;
    std::function<void(Bytes&)> damage;
    unsigned killed;
};
void PrintTo(const Loaded& c, std::ostream* out) { *out << c.label; }

class LoadedByPlayers : public ::testing::TestWithParam<Loaded> {};

TEST_P(LoadedByPlayers, ChangedPlayingAsBeforeAndDoneInOneRun) {
    const Loaded& c = GetParam();
    Bytes before = fixture::Build(c.song);
    c.damage(before);
    ASSERT_TRUE(oracle::Refusals(before).empty() || c.song.format == Format::Scream)
        << "players load it: " << oracle::Refusals(before).front();
    auto outcome = RunOn(before, Name(c.song.format));
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    EXPECT_NE(outcome.report.find(std::to_string(c.killed) + " patterns killed"), std::string::npos)
        << outcome.report;
    if (c.song.format != Format::Extended) {
        EXPECT_EQ(outcome.after.size(), before.size());  // changed in place
    }
    const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
    auto again = RunOn(outcome.after, Name(c.song.format));
    ASSERT_EQ(again.result.status, 0) << again.result.output;
    EXPECT_EQ(again.after, outcome.after);
}

namespace it = fixture::it;
namespace s3m = fixture::s3m;

Song Plain(Format format) { return Make(format, {0, 2, 255}, 4); }

Song WithAdlib() {
    Song song = Plain(Format::Scream);
    song.samples = 3;
    song.adlibInstruments = {1};
    return song;
}

// 257 order entries, the song ending (255) at entry 76; the last entry,
// which libxmp never reads, names a pattern libopenmpt plays after it.
Song LongOrders() {
    Song song = Make(Format::Impulse, std::vector<std::uint8_t>(257, 0), 5);
    for (unsigned k = 0; k < 76; ++k) song.orders[k] = static_cast<std::uint8_t>(k % 2);
    song.orders[76] = 255;
    song.orders[256] = 3;
    return song;
}

// Instruments that store 0 or 18 as their sample-header size.
Song SampleHeaderSize(std::uint32_t size) {
    Song song = Make(Format::Extended, {0, 2}, 4);
    song.samples = 4;
    song.sampleHeaderSize = size;
    return song;
}

// Sample data of the first instrument where a walk that took the stored
// sample-header size (0 or 18) for the header's length would read the next
// instrument's size: a number that is negative as a signed one.
void LoudFirstSample(Bytes& m) {
    const std::size_t data = fixture::xm::LayoutOf(m).instruments[0] + 263 + 40;
    for (std::size_t at : {data + 27, data + 45}) m[at] = 0xF0;
}

// The file ends inside the last sample's data, or before it.
void CutInLastSample(Bytes& m, std::size_t dataAt) { m.resize(dataAt + 10); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadedByPlayers,
    ::testing::Values(
        Loaded{"it_last_sample_cut_short", Plain(Format::Impulse),
               [](Bytes& m) { CutInLastSample(m, it::LayoutOf(m).sampleData.back()); }, 2},
        Loaded{"it_last_sample_past_the_end", Plain(Format::Impulse),
               [](Bytes& m) {
                   const auto l = it::LayoutOf(m);
                   m.resize(l.sampleData.back());
               },
               2},
        Loaded{"it_sample_data_far_past_the_end", Plain(Format::Impulse),
               [](Bytes& m) { fixture::Write32(m, it::LayoutOf(m).samples[0] + it::kSampleDataPointer, 0x00FFFFFF); },
               2},
        Loaded{"it_257_orders", LongOrders(), [](Bytes&) {}, 2},
        Loaded{"xm_sample_header_size_0", SampleHeaderSize(0), LoudFirstSample, 2},
        Loaded{"xm_sample_header_size_18", SampleHeaderSize(18), LoudFirstSample, 2},
        Loaded{"s3m_last_sample_cut_short", Plain(Format::Scream),
               [](Bytes& m) { m.resize(m.size() - 40); }, 2},
        // AdLib instruments keep their registers where a sample's length
        // is, and a data paragraph of 0: they hold no sample data.
        Loaded{"s3m_adlib_instrument", WithAdlib(), [](Bytes&) {}, 2},
        // An empty instrument slot whose data would lie past the end.
        Loaded{"s3m_empty_slot_data_past_the_end", Plain(Format::Scream),
               [](Bytes& m) {
                   const auto l = s3m::LayoutOf(m);
                   m[l.instruments[1] + s3m::kInstrumentType] = 0;
                   m[l.instruments[1] + s3m::kDataParagraphHigh] = 0x20;
               },
               2},
        // An instrument parapointer of 0: the header read as an instrument,
        // of a type (the title's first letter) that holds no sample data.
        Loaded{"s3m_instrument_at_paragraph_0", Plain(Format::Scream),
               [](Bytes& m) {
                   fixture::Write16(m, s3m::LayoutOf(m).instrumentPointers, 0);
                   fixture::Write32(m, s3m::kInstrumentLength, 128);  // the header's "length"
               },
               2}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

Bytes NameChunk(const std::vector<std::string>& names) {
    Bytes chunk = {'P', 'N', 'A', 'M'};
    const std::uint32_t length = static_cast<std::uint32_t>(32 * names.size());
    for (int shift = 0; shift < 32; shift += 8) chunk.push_back(static_cast<std::uint8_t>(length >> shift));
    for (const std::string& name : names) {
        for (std::size_t i = 0; i < 32; ++i) chunk.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
    }
    return chunk;
}

// An XM whose pattern names follow its instruments ("PNAM", as libopenmpt
// reads them; before 1.04 they follow the sample data, after the patterns):
// the names follow their patterns to their new numbers.
TEST(PatternNames, FollowTheirPatternsInAnXm) {
    for (std::uint16_t version : {0x0104, 0x0103, 0x0102}) {
        SCOPED_TRACE(version);
        Song song = Make(Format::Extended, {0, 2}, 4);
        song.xmVersion = version;
        song.samples = 3;
        song.samplesIn = {{1, 0}};
        song.trailing = NameChunk({"0: intro", "1: unused", "2: chorus", "3: unused"});
        const Bytes before = fixture::Build(song);
        Song nameless = song;
        nameless.trailing.clear();
        const Bytes rewritten = RunOn(fixture::Build(nameless), "song.xm").after;

        auto outcome = RunOn(before, "song.xm");
        ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
        EXPECT_NE(outcome.report.find("2 patterns killed"), std::string::npos) << outcome.report;
        Bytes expected = rewritten;
        const Bytes names = NameChunk({"0: intro", "2: chorus", "", ""});
        expected.insert(expected.end(), names.begin(), names.end());
        EXPECT_TRUE(outcome.after == expected) << Difference(outcome.after, expected);
        const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
        EXPECT_TRUE(verdict.equivalent) << verdict.report;
        EXPECT_EQ(RunOn(outcome.after, "song.xm").after, outcome.after);

        // Copied as they were, the names would belong to other patterns.
        Bytes bare = rewritten;
        bare.insert(bare.end(), song.trailing.begin(), song.trailing.end());
        EXPECT_FALSE(oracle::Equivalent(before, bare).equivalent);
    }
}

}  // namespace

namespace {

// An XM order entry naming the first number past the stored patterns:
// libxmp plays it as an empty pattern, libopenmpt ends the song there,
// libmikmod plays every such entry as an empty pattern. Renumbered to the
// first number past the patterns that remain, each still plays the same.
TEST(GhostEntries, KeepNamingTheFirstNumberPastThePatterns) {
    Song song = Make(Format::Extended, {3, 1, 4, 0xC0, 3}, 4);
    const Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "song.xm");
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    constexpr std::size_t kOrders = 80;
    EXPECT_EQ(Bytes(outcome.after.begin() + kOrders, outcome.after.begin() + kOrders + 5),
              (Bytes{1, 0, 2, 0xC0, 1}));
    const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;

    // Left naming 4, the entry would name no pattern at all after the run.
    Bytes bare = outcome.after;
    bare[kOrders + 2] = 4;
    EXPECT_FALSE(oracle::Equivalent(before, bare).equivalent);
}

}  // namespace
