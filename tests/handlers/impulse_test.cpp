// The Impulse Tracker handler on modules of our own: exact bytes, exact
// report, and the song as both players hear it.
#include <gtest/gtest.h>

#include "handlers/handler_support.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;
namespace it = fixture::it;

Song ItSong(std::vector<std::uint8_t> orders, unsigned patterns) {
    Song song;
    song.format = Format::Impulse;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    return song;
}

std::string Report(const std::string& title, unsigned orders, unsigned patterns, const std::string& result) {
    std::string padded = title;
    padded.resize(26, ' ');
    return "Song Title : " + padded + "\n" + "Created with Impulse Tracker version 2.14\n" +
           "You need at least version 2.14 of Impulse Tracker to play this song\n" + std::to_string(orders) +
           " orders used\n" + std::to_string(patterns) + " patterns used\n" + result + "\n";
}

const std::string kReload = "Now reload this song in Impulse tracker and save it again!\n";

std::vector<std::uint32_t> Offsets(const Bytes& module, std::size_t at, unsigned count) {
    std::vector<std::uint32_t> offsets;
    for (unsigned i = 0; i < count; ++i) offsets.push_back(fixture::Read32(module, at + 4 * i));
    return offsets;
}

TEST(Impulse, MovesTheHighestUsedPatternIntoTheGap) {
    Song song = ItSong({0, 2, 4, 2, 255}, 5);
    song.instruments = 1;
    song.samples = 1;
    Bytes before = fixture::Build(song);
    auto layout = it::LayoutOf(before);
    auto e = Offsets(before, layout.patternTable, 5);

    auto outcome = RunOn(before, "song.it");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report("fixture song", 5, 5, "2 patterns killed.\n" + kReload));

    Bytes expected = before;
    fixture::Write16(expected, it::kPatternCount, 3);
    expected[layout.orders + 2] = 1;  // orders 0 2 1 2 255
    for (unsigned slot = 0; slot < 5; ++slot) {
        std::uint32_t entry[] = {e[0], e[4], e[2], e[3], 0};
        fixture::Write32(expected, layout.patternTable + 4 * slot, entry[slot]);
    }
    EXPECT_EQ(outcome.after, expected);
}

struct Case {
    const char* label;
    std::vector<std::uint8_t> orders;
    unsigned patterns;
    std::vector<std::uint8_t> ordersAfter;
    std::vector<unsigned> kept;  // the old slot of each slot that remains
    std::string result;
};

std::string Killed(unsigned count) { return std::to_string(count) + " patterns killed.\n" + kReload; }
const std::string kAllUsed = "No patterns removed...they are all used!\n";

class ImpulseResults : public ::testing::TestWithParam<Case> {};

// The report counts the stored patterns removed, whether a move or the
// lower count removed them. With nothing after the table, only the count,
// the orders and the slots change: a slot whose offset moved down holds 0.
TEST_P(ImpulseResults, CountAndResultLines) {
    const Case& c = GetParam();
    Bytes before = fixture::Build(ItSong(c.orders, c.patterns));
    const it::Layout layout = it::LayoutOf(before);
    const std::size_t table = layout.patternTable;
    auto outcome = RunOn(before, "song.it");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report("fixture song", static_cast<unsigned>(c.orders.size()), c.patterns, c.result));
    Bytes expected = before;
    fixture::Write16(expected, it::kPatternCount, static_cast<std::uint16_t>(c.kept.size()));
    std::copy(c.ordersAfter.begin(), c.ordersAfter.end(), expected.begin() + static_cast<long>(layout.orders));
    for (std::size_t slot = 0; slot < c.kept.size(); ++slot) {
        fixture::Write32(expected, table + 4 * slot, fixture::Read32(before, table + 4 * c.kept[slot]));
    }
    for (unsigned from : c.kept) {
        if (from >= c.kept.size()) fixture::Write32(expected, table + 4 * from, 0);
    }
    EXPECT_EQ(outcome.after, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImpulseResults,
    ::testing::Values(Case{"all_used", {0, 1, 2, 255}, 3, {0, 1, 2, 255}, {0, 1, 2}, kAllUsed},
                      Case{"moves_only", {2, 0, 255}, 3, {1, 0, 255}, {0, 2}, Killed(1)},
                      Case{"removals_only", {0, 1, 255}, 4, {0, 1, 255}, {0, 1}, Killed(2)},
                      Case{"moves_and_removals", {0, 3, 255}, 6, {0, 1, 255}, {0, 3}, Killed(4)},
                      Case{"markers_only", {255}, 3, {255}, {}, Killed(3)},
                      Case{"no_orders", {}, 3, {}, {}, Killed(3)},
                      Case{"nothing_at_all", {}, 0, {}, {}, kAllUsed},
                      Case{"missing_pattern", {0, 5, 255}, 2, {0, 5, 255}, {0}, Killed(1)}),
    [](const auto& info) { return std::string(info.param.label); });

// Version words as Impulse Tracker and the players show them: each byte in
// hexadecimal, the minor in two digits (0x0214 is 2.14), on the screen and
// in the findings the survey reports.
TEST(Impulse, VersionsAreTheWordsBytesInHexadecimal) {
    struct Version {
        std::uint16_t word;
        const char* shown;
    };
    for (Version v : {Version{0x0100, "1.00"}, Version{0x0200, "2.00"}, Version{0x0205, "2.05"},
                      Version{0x0214, "2.14"}, Version{0x0217, "2.17"}, Version{0x02C8, "2.C8"},
                      Version{0x0A00, "A.00"}, Version{0x5000, "50.00"}, Version{0x5117, "51.17"}}) {
        Song song = ItSong({0, 255}, 1);
        song.createdWith = v.word;
        song.compatibleWith = v.word;
        auto outcome = RunOn(fixture::Build(song), "v.it");
        EXPECT_NE(outcome.report.find(std::string("Created with Impulse Tracker version ") + v.shown + "\n"),
                  std::string::npos) << outcome.report;
        EXPECT_NE(outcome.report.find(std::string("You need at least version ") + v.shown + " of Impulse"),
                  std::string::npos) << outcome.report;
    }
}

TEST(Impulse, TitleTakesAll26CellsWithZerosAsBlanks) {
    Song song = ItSong({0, 255}, 1);
    song.title = "short";
    auto outcome = RunOn(fixture::Build(song), "t.it");
    EXPECT_EQ(outcome.report.substr(0, 13 + 26 + 1), "Song Title : short" + std::string(21, ' ') + "\n");
}

// Found by fuzzing: sample data that lies inside the block must not move.
TEST(Impulse, SampleDataInsideTheBlockStaysPut) {
    Song song = ItSong({0, 3, 255}, 5);
    song.editHistory = song.patternNames = true;
    Bytes module = fixture::Build(song);
    auto layout = it::LayoutOf(module);
    // The first sample's data inside the pattern names.
    fixture::Write32(module, layout.samples[0] + it::kSampleDataPointer,
                     static_cast<std::uint32_t>(layout.patternNames + 8));
    auto outcome = RunOn(module, "inside.it");
    if (outcome.result.status == 3) {
        EXPECT_EQ(outcome.after, module);
    } else {
        ASSERT_EQ(outcome.result.status, 0) << outcome.report;
        oracle::Verdict verdict = oracle::Equivalent(module, outcome.after);
        EXPECT_TRUE(verdict.equivalent) << verdict.report;
    }
}

// Found by fuzzing: the last name may be cut short by the chunk's end, and
// loaders read what there is of it.
TEST(Impulse, AShortLastPatternNameMovesToo) {
    Song song = ItSong({4, 0, 2, 255}, 5);
    song.patternNames = true;
    Bytes module = fixture::Build(song);
    auto layout = it::LayoutOf(module);
    fixture::Write32(module, layout.patternNames + 4, 32 + 11);  // the chunk's length
    handlertest::ExpectPlaysTheSame(module, "short.it");
}

// Loaders find the edit history, MIDI macros and the name chunks right after
// the pattern-offset table; when the table gets shorter they move with it.
TEST(Impulse, DataAfterTheTableFollowsTheShorterTable) {
    Song song = ItSong({0, 3, 5, 3, 255}, 7);
    song.editHistory = song.midiConfig = song.patternNames = song.channelNames = true;
    song.message = "a message\nof two lines";
    Bytes before = fixture::Build(song);
    auto layout = it::LayoutOf(before);
    auto outcome = RunOn(before, "names.it");
    ASSERT_EQ(outcome.result.status, 0);
    const std::size_t moved = 4 * (7 - 3);
    const std::size_t firstData = layout.firstData;  // the message, here
    const std::size_t newTableEnd = layout.patternTable + 4 * 3;
    ASSERT_EQ(outcome.after.size(), before.size());
    // The block now starts right after the three remaining offsets ...
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(layout.afterTable),
                           before.begin() + static_cast<long>(layout.afterTable + 2),  // history count
                           outcome.after.begin() + static_cast<long>(newTableEnd)));
    // ... the freed bytes before the first data are zero, and the data stays.
    for (std::size_t at = firstData - moved; at < firstData; ++at) EXPECT_EQ(outcome.after[at], 0) << at;
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(firstData), before.end(),
                           outcome.after.begin() + static_cast<long>(firstData)));
    oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
}

// A block far longer than the write-back's buffer moves in parts, front to
// back, and the names inside it still follow their patterns.
TEST(Impulse, ALongBlockMovesInParts) {
    Song song = ItSong({0, 3, 5, 3, 255}, 7);
    song.editHistory = song.patternNames = song.channelNames = true;
    song.editHistoryEntries = 40000;  // 320,000 bytes of history before the names
    Bytes before = fixture::Build(song);
    const it::Layout layout = it::LayoutOf(before);
    auto outcome = RunOn(before, "long.it");
    ASSERT_EQ(outcome.result.status, 0) << outcome.report;
    const std::size_t moved = 4 * (7 - 3);
    const std::size_t newTableEnd = layout.patternTable + 4 * 3;
    const std::size_t names = layout.patternNames + 8;
    ASSERT_GT(names - layout.afterTable, 2u * 128 * 1024);
    // The history arrives whole at the new end of the table ...
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(layout.afterTable),
                           before.begin() + static_cast<long>(names), outcome.after.begin() + static_cast<long>(newTableEnd)));
    // ... and the names of patterns 5 and 3 are now those of slots 1 and 2.
    auto name = [](const Bytes& module, std::size_t at) {
        return std::string(module.begin() + static_cast<long>(at), module.begin() + static_cast<long>(at) + 32);
    };
    EXPECT_EQ(name(outcome.after, names - moved + 32 * 1), name(before, names + 32 * 5));
    EXPECT_EQ(name(outcome.after, names - moved + 32 * 2), name(before, names + 32 * 3));
    EXPECT_EQ(name(outcome.after, names - moved + 32 * 5), std::string(32, '\0'));
    oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
}

TEST(Impulse, NoBlockMeansNothingMoves) {
    Song song = ItSong({0, 255}, 4);  // first data right after the table
    Bytes before = fixture::Build(song);
    auto layout = it::LayoutOf(before);
    auto outcome = RunOn(before, "plain.it");
    EXPECT_EQ(Offsets(outcome.after, layout.patternTable, 4), Offsets(before, layout.patternTable, 4));
}

struct Named {
    const char* label;
    Song song;
};
void PrintTo(const Named& named, std::ostream* out) { *out << named.label; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class ImpulsePlayback : public ::testing::TestWithParam<Named> {};

TEST_P(ImpulsePlayback, PlaysAndShowsItsNamesAsBefore) { handlertest::ExpectPlaysTheSame(fixture::Build(GetParam().song), "song.it"); }

std::vector<Named> PlaybackCases() {
    auto with = [](const char* label, std::vector<std::uint8_t> orders, unsigned patterns, auto change) {
        Song song = ItSong(std::move(orders), patterns);
        change(song);
        return Named{label, song};
    };
    auto none = [](Song&) {};
    auto everything = [](Song& s) {
        s.editHistory = s.midiConfig = s.patternNames = s.channelNames = true;
        s.message = "hello\nworld";
    };
    return {
        with("gaps", {0, 2, 4, 2, 255}, 5, none),
        with("reversed", {5, 3, 1, 255}, 6, none),
        with("all_used", {0, 1, 2, 255}, 3, none),
        with("run_with_free_slots", {0, 1, 255}, 4, none),
        with("markers", {4, 254, 2, 255, 0}, 6, none),
        with("names_and_macros", {0, 3, 5, 3, 255}, 7, everything),
        with("names_only", {6, 2, 255}, 7, [](Song& s) { s.patternNames = s.channelNames = true; }),
        with("midi_only", {3, 1, 255}, 5, [](Song& s) { s.midiConfig = true; }),
        with("history_only", {3, 255}, 5, [](Song& s) { s.editHistory = true; }),
        with("instruments", {4, 1, 255}, 5, [](Song& s) { s.instruments = 3; }),
        with("empty_slot_used", {0, 3, 255}, 4, [](Song& s) { s.emptyPatterns = {3}; }),
        with("many_patterns", {200, 100, 7, 255}, 201, none),
        with("example", {0, 2, 5, 2, 3, 255}, 7, everything),
    };
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ImpulsePlayback, ::testing::ValuesIn(PlaybackCases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
