// The Scream Tracker 3 handler: parapointers compacted in place, the
// header's pattern count lowered with what players read after the table,
// exact report, and the song as both players hear it.
#include <gtest/gtest.h>

#include "handlers/handler_support.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;
namespace s3m = fixture::s3m;

Song S3mSong(std::vector<std::uint8_t> orders, unsigned patterns, unsigned samples = 2) {
    Song song;
    song.format = Format::Scream;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    song.samples = samples;
    return song;
}

const std::string kReload = "Now reload this song in Scream Tracker and save it again!\n";
const std::string kAllUsed = "No patterns removed...they are all used!\n";

std::string Report(const Song& song, const std::string& version, const std::string& result,
                   const std::string& tracker = "Scream Tracker") {
    std::string title = song.title;
    title.resize(28, ' ');
    const s3m::Layout layout = s3m::LayoutOf(fixture::Build(song));
    return "Song Title : " + title + "\n" + "Created with " + tracker + " version " + version + "\n" +
           std::to_string(song.orders.size()) + " orders used\n" + std::to_string(song.patternCount) +
           " patterns used\n" + "Orderp: " + std::to_string(layout.orders) + "\n" + "Patp: " +
           std::to_string(layout.patternTable) + "\n" + "FP : " + std::to_string(layout.afterTable) + "\n" + result +
           "\n";
}

// The lowest byte a parapointer names: everything before it belongs to the
// header and the tables.
std::size_t FirstData(const Bytes& module, const s3m::Layout& layout) {
    std::size_t first = module.size();
    for (const auto* offsets : {&layout.instruments, &layout.patterns}) {
        for (std::size_t offset : *offsets) {
            if (offset != 0) first = std::min(first, offset);
        }
    }
    return first;
}

// The module with its new order list, and in pattern slot i the parapointer
// that slot kept[i] held.
Bytes Rearranged(const Bytes& before, const std::vector<std::uint8_t>& orders, const std::vector<unsigned>& kept,
                 bool countKept) {
    const s3m::Layout layout = s3m::LayoutOf(before);
    const std::size_t table = layout.patternTable;
    Bytes after = before;
    std::copy(orders.begin(), orders.end(), after.begin() + static_cast<long>(layout.orders));
    for (std::size_t slot = 0; slot < kept.size(); ++slot) {
        fixture::Write16(after, table + 2 * slot, fixture::Read16(before, table + 2 * kept[slot]));
    }
    if (countKept) {
        // The table keeps its length: a slot whose parapointer moved down
        // holds 0, and unused slots above the used ones keep theirs.
        for (unsigned from : kept) {
            if (from >= kept.size()) fixture::Write16(after, table + 2 * from, 0);
        }
        return after;
    }
    // The count drops, and what lies between the table and the first data
    // moves down with the table's end; the bytes it leaves become 0.
    fixture::Write16(after, s3m::kPatternCount, static_cast<std::uint16_t>(kept.size()));
    const std::size_t first = FirstData(before, layout);
    const std::size_t shift = 2 * (layout.patterns.size() - kept.size());
    std::copy(before.begin() + static_cast<long>(layout.afterTable), before.begin() + static_cast<long>(first),
              after.begin() + static_cast<long>(layout.afterTable - shift));
    std::fill(after.begin() + static_cast<long>(first - shift), after.begin() + static_cast<long>(first), 0);
    return after;
}

std::string Killed(unsigned count) { return std::to_string(count) + " patterns killed.\n" + kReload; }

TEST(Scream, MovesPattern5IntoSlot1AndLowersTheCount) {
    Song song = S3mSong({0, 2, 5, 5, 2, 255}, 8);
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "song.s3m");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(song, "3.20", Killed(5)));
    EXPECT_EQ(outcome.after, Rearranged(before, {0, 2, 1, 1, 2, 255}, {0, 5, 2}, false));
}

struct Case {
    const char* label;
    std::vector<std::uint8_t> orders;
    unsigned patterns;
    std::vector<std::uint8_t> ordersAfter;
    std::vector<unsigned> kept;  // the old slot of each slot that remains
    std::string result;
    std::string again = kAllUsed;  // what a second run says
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class ScreamResults : public ::testing::TestWithParam<Case> {};

// The report counts the stored patterns removed, whether a move or the
// lower count removed them; a second run finds nothing more to remove.
TEST_P(ScreamResults, ReportBytesAndASecondRun) {
    const Case& c = GetParam();
    Song song = S3mSong(c.orders, c.patterns);
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "song.s3m");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(song, "3.20", c.result));
    EXPECT_EQ(outcome.after, Rearranged(before, c.ordersAfter, c.kept, false));
    auto again = RunOn(outcome.after, "song.s3m");
    EXPECT_NE(again.report.find(c.again), std::string::npos) << again.report;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreamResults,
    ::testing::Values(Case{"all_used", {0, 1, 2, 255}, 3, {0, 1, 2, 255}, {0, 1, 2}, kAllUsed},
                      Case{"moves_only", {0, 2, 255}, 3, {0, 1, 255}, {0, 2}, Killed(1)},
                      Case{"removals_only", {0, 1, 255}, 4, {0, 1, 255}, {0, 1}, Killed(2)},
                      Case{"moves_and_removals", {3, 0, 3, 255}, 6, {1, 0, 1, 255}, {0, 3}, Killed(4)},
                      // libxmp takes no S3M without a stored pattern: when
                      // the song names none, the first one stays.
                      Case{"no_orders", {}, 3, {}, {0}, Killed(2), Killed(0)},
                      Case{"markers_only", {255, 254}, 3, {255, 254}, {0}, Killed(2), Killed(0)},
                      Case{"only_missing_patterns", {5, 255}, 2, {5, 255}, {0}, Killed(1), Killed(0)},
                      Case{"missing_pattern", {0, 5, 255}, 2, {0, 5, 255}, {0}, Killed(1)},
                      Case{"no_patterns", {}, 0, {}, {}, kAllUsed},
                      Case{"no_patterns_markers", {254, 255}, 0, {254, 255}, {}, kAllUsed}),
    [](const auto& info) { return std::string(info.param.label); });

// What players read by position after the parapointers: the default
// panning, when the header announces it. It moves with the table's end
// when it fits before the first data; when it runs into the first
// instrument the count stays and only the slots change.
struct Layout {
    const char* label;
    Song song;
    bool countKept;
    std::size_t room = 0;  // bytes between the table and the first data, when the case is about them
};
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.label; }

Song WithLayout(bool panning, std::size_t extra, bool intoData = false) {
    Song song = S3mSong({0, 2, 5, 2, 255}, 8);
    song.channels = 8;  // a note on every channel whose panning the table gives
    song.defaultPanning = panning;
    song.bytesBeforeData = extra;
    song.panningIntoData = intoData;
    return song;
}

class ScreamLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ScreamLayouts, BytesReportAndPlayback) {
    const Layout& layout = GetParam();
    Bytes before = fixture::Build(layout.song);
    if (layout.room != 0) {
        const s3m::Layout tables = s3m::LayoutOf(before);
        ASSERT_EQ(FirstData(before, tables) - tables.afterTable, layout.room);
    }
    auto outcome = RunOn(before, "song.s3m");
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    EXPECT_EQ(outcome.report, Report(layout.song, "3.20", Killed(layout.countKept ? 0 : 5)));
    EXPECT_EQ(outcome.after, Rearranged(before, {0, 2, 1, 2, 255}, {0, 5, 2}, layout.countKept));
    EXPECT_EQ(outcome.listing, "song.s3m");
    EXPECT_TRUE(oracle::Refusals(before).empty());
    oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ScreamLayouts,
    ::testing::Values(Layout{"no_panning", WithLayout(false, 0), false},
                      Layout{"panning", WithLayout(true, 0), false},
                      Layout{"extra_bytes", WithLayout(false, 40), false},
                      Layout{"panning_and_extra_bytes", WithLayout(true, 40), false},
                      Layout{"panning_exactly_fits",
                             [] {
                                 Song song = WithLayout(true, 0);
                                 song.orders.resize(12, 255);  // the table ends on a paragraph
                                 return song;
                             }(),
                             false, 32},
                      // Two bytes of the table before the instrument: the
                      // channels after them take its bytes for their panning.
                      Layout{"panning_into_the_first_instrument",
                             [] {
                                 Song song = WithLayout(true, 0, true);
                                 song.orders.resize(10, 255);
                                 return song;
                             }(),
                             true, 2}),
    [](const auto& info) { return std::string(info.param.label); });

// The high four bits of the version word name the tracker that saved the
// module; the reload line names that tracker too.
TEST(Scream, VersionsNameTheTrackerThatSavedTheModule) {
    struct Version {
        std::uint16_t word;
        const char* tracker;
        const char* shown;
    };
    for (Version v : {Version{0x1320, "Scream Tracker", "3.20"}, Version{0x1301, "Scream Tracker", "3.01"},
                      Version{0x132A, "Scream Tracker", "3.2A"}, Version{0x2013, "Imago Orpheus", "0.13"},
                      Version{0x3210, "Impulse Tracker", "2.10"}, Version{0x4100, "Schism Tracker", "1.00"},
                      Version{0x4050, "Schism Tracker", "0.50"}, Version{0x5117, "OpenMPT", "1.17"},
                      Version{0x5F0B, "OpenMPT", "F.0B"}, Version{0x6100, "BeRoTracker", "1.00"},
                      Version{0x7100, "CreamTracker", "1.00"}, Version{0x9100, "tracker 9", "1.00"}}) {
        Song song = S3mSong({0, 255}, 1);
        song.screamVersion = v.word;
        auto outcome = RunOn(fixture::Build(song), "v.s3m");
        EXPECT_EQ(outcome.report, Report(song, v.shown, kAllUsed, v.tracker)) << v.tracker;
        Song unused = S3mSong({0, 255}, 2);
        unused.screamVersion = v.word;
        auto changed = RunOn(fixture::Build(unused), "u.s3m");
        EXPECT_NE(changed.report.find(std::string("Now reload this song in ") + v.tracker + " and save it again!\n"),
                  std::string::npos)
            << changed.report;
    }
}

TEST(Scream, TitleTakesAll28CellsWithZerosAsBlanks) {
    Song song = S3mSong({0, 255}, 1);
    song.title = "tiny";
    auto outcome = RunOn(fixture::Build(song), "t.s3m");
    EXPECT_EQ(outcome.report.substr(0, 13 + 28 + 1), "Song Title : tiny" + std::string(24, ' ') + "\n");
}

struct Named {
    const char* label;
    Song song;
};
void PrintTo(const Named& named, std::ostream* out) { *out << named.label; }

class ScreamPlayback : public ::testing::TestWithParam<Named> {};

TEST_P(ScreamPlayback, PlaysAsBefore) { handlertest::ExpectPlaysTheSame(fixture::Build(GetParam().song), "song.s3m"); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ScreamPlayback,
    ::testing::Values(Named{"gaps", S3mSong({0, 2, 5, 2, 255}, 8)}, Named{"reversed", S3mSong({5, 3, 1, 255}, 6)},
                      Named{"all_used", S3mSong({0, 1, 2, 255}, 3)},
                      Named{"markers", S3mSong({4, 254, 2, 255, 0}, 6)},
                      Named{"unused_above", S3mSong({0, 1, 255}, 5)},
                      Named{"missing_pattern", S3mSong({0, 5, 1, 255}, 3)},
                      // Found by fuzzing: with no stored pattern left, libxmp
                      // would refuse the module.
                      Named{"only_missing_patterns", S3mSong({5, 4, 255}, 2)},
                      Named{"default_pan",
                            [] {
                                Song s = S3mSong({3, 1, 255}, 4);
                                s.defaultPanning = true;
                                return s;
                            }()},
                      Named{"empty_slot", [] {
                                Song s = S3mSong({0, 3, 255}, 5);
                                s.emptyPatterns = {3};
                                return s;
                            }()}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
