// What players derive from every stored pattern, or from where the stored
// blocks lie, stays as it was: the patterns it takes stay stored, the
// others go. Each case holds the module with the rule and the module the
// run would make without it, which a player tells apart.
#include <gtest/gtest.h>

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

// Sample data first, then the patterns, then a song extension that sets
// the tempo: the last pattern stored is the furthest block.
Song Extended() {
    Song song = Make(Format::Impulse, {0, 1, 255}, 4);
    song.patternsAfterSamples = true;
    song.trailing = {'S', 'T', 'P', 'M', '.', '.', 'T', 'D', 4, 0, 200, 0, 0, 0};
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

class KeptForPlayers : public ::testing::TestWithParam<Case> {};

TEST_P(KeptForPlayers, BytesPlaybackAndTheModuleWithoutTheRule) {
    const Case& c = GetParam();
    const Bytes before = fixture::Build(c.song);
    auto outcome = RunOn(before, Name(c.song.format));
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    const unsigned count = static_cast<unsigned>(c.song.patternCount);
    const std::string killed = std::to_string(count - c.kept.size()) + " patterns killed.";
    EXPECT_NE(outcome.report.find(killed), std::string::npos) << outcome.report;
    const Bytes expected = Rearranged(before, c.song.format, c.ordersAfter, c.kept);
    EXPECT_TRUE(outcome.after == expected) << Difference(outcome.after, expected);
    const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;

    auto again = RunOn(outcome.after, Name(c.song.format));
    EXPECT_EQ(again.after, outcome.after);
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
        // Other IT modules are mixed whatever their channel count.
        Case{"plain_channel_count", Wide(0x0214, 0x0214), {0, 1, 255}, {0, 1}, {}, {}},
        // libopenmpt reads the song extensions after the furthest block.
        Case{"extensions_after_unused_pattern", Extended(), {0, 1, 255}, {0, 1, 3}, {0, 1, 255}, {0, 1}},
        // Songs after a "---" are played as further songs of the module.
        Case{"subsong", Make(Format::Impulse, {0, 255, 2, 255}, 4), {0, 255, 1, 255}, {0, 2}, {0, 255, 2, 255}, {0}},
        Case{"s3m_subsong", Make(Format::Scream, {0, 255, 2, 255}, 4), {0, 255, 1, 255}, {0, 2}, {0, 255, 2, 255},
             {0}},
        // One Zxx above 0F in any stored pattern keeps Zxx from panning.
        Case{"s3m_zxx_guess", Zxx(), {0, 1, 255, 255}, {0, 1, 2}, {0, 1, 255, 255}, {0, 1}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
