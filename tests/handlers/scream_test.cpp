// The Scream Tracker 3 handler: parapointers compacted in place, the header
// unchanged, exact report, and the song as both players hear it.
#include <gtest/gtest.h>

#include "handlers/handler_support.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;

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

std::string Report(const Song& song, const std::string& version, const std::string& result) {
    std::string title = song.title;
    title.resize(28, ' ');
    const std::size_t orders = song.orders.size();
    const std::size_t patp = 96 + orders + 2 * song.samples;
    return "Song Title : " + title + "\n" + "Created with Scream Tracker version " + version + "\n" +
           std::to_string(orders) + " orders used\n" + std::to_string(song.patternCount) + " patterns used\n" +
           "Orderp: 96\n" + "Patp: " + std::to_string(patp) + "\n" + "FP : " +
           std::to_string(patp + 2 * song.patternCount) + "\n" + result + "\n";
}

TEST(Scream, MovesPattern5IntoSlot1AndLeavesTheHeader) {
    Song song = S3mSong({0, 2, 5, 5, 2, 255}, 8);
    Bytes before = fixture::Build(song);
    const std::size_t patp = 96 + 6 + 2 * 2;
    std::vector<std::uint16_t> p;
    for (unsigned i = 0; i < 8; ++i) p.push_back(fixture::Read16(before, patp + 2 * i));

    auto outcome = RunOn(before, "song.s3m");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(song, "3.20", "1 patterns killed.\n" + kReload));

    Bytes expected = before;
    expected[96 + 2] = 1;  // orders 0 2 1 1 2 255
    expected[96 + 3] = 1;
    fixture::Write16(expected, patp + 2 * 1, p[5]);
    fixture::Write16(expected, patp + 2 * 5, 0);
    EXPECT_EQ(outcome.after, expected);  // header, its count and slots 3, 4, 6, 7 as they were
}

struct Case {
    const char* label;
    std::vector<std::uint8_t> orders;
    unsigned patterns;
    std::string result;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class ScreamResults : public ::testing::TestWithParam<Case> {};

// Nothing moves in these, so every byte stays.
TEST_P(ScreamResults, ResultLinesAndUnchangedBytes) {
    Song song = S3mSong(GetParam().orders, GetParam().patterns);
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "song.s3m");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(song, "3.20", GetParam().result));
    EXPECT_EQ(outcome.after, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreamResults,
                         ::testing::Values(Case{"all_used", {0, 1, 2, 255}, 3, kAllUsed},
                                           Case{"unbroken_run", {0, 1, 255}, 4, "0 patterns killed.\n" + kReload},
                                           Case{"no_orders", {}, 3, "0 patterns killed.\n" + kReload},
                                           Case{"markers_only", {255, 254}, 3, "0 patterns killed.\n" + kReload},
                                           Case{"no_patterns", {}, 0, kAllUsed},
                                           Case{"no_patterns_markers", {254, 255}, 0, kAllUsed}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Scream, VersionsInHexWithTheTrackerNibbleDropped) {
    struct Version {
        std::uint16_t word;
        const char* shown;
    };
    for (Version v : {Version{0x1320, "3.20"}, Version{0x1301, "3.01"}, Version{0x132A, "3.2A"},
                      Version{0x4100, "1.00"}, Version{0x5F0B, "F.0B"}}) {
        Song song = S3mSong({0, 255}, 1);
        song.screamVersion = v.word;
        auto outcome = RunOn(fixture::Build(song), "v.s3m");
        EXPECT_EQ(outcome.report, Report(song, v.shown, kAllUsed));
    }
}

TEST(Scream, TitleTakesAll28CellsWithZerosAsBlanks) {
    Song song = S3mSong({0, 255}, 1);
    song.title = "tiny";
    auto outcome = RunOn(fixture::Build(song), "t.s3m");
    EXPECT_EQ(outcome.report.substr(0, 13 + 28 + 1), "Song Title : tiny" + std::string(24, ' ') + "\n");
}

TEST(Scream, CutShortInsideAnyTableIsLeftAlone) {
    // Long tables, so that each one reaches past the 192 bytes of detection.
    std::vector<std::uint8_t> manyOrders(150, 0);
    manyOrders.back() = 255;
    Bytes longOrders = fixture::Build(S3mSong(manyOrders, 1));
    handlertest::ExpectCutShortLeftAlone(longOrders, 200, "cut.s3m");  // inside the orders
    Bytes manySamples = fixture::Build(S3mSong({0, 2, 255}, 3, 60));
    const std::size_t instruments = 96 + 3, patterns = instruments + 2 * 60;
    for (std::size_t length : {instruments + 101, patterns + 1, patterns + 5}) {
        handlertest::ExpectCutShortLeftAlone(manySamples, length, "cut.s3m");
    }
}

TEST(Scream, CountsBeyondTheTablesAreRefusedUnchanged) {
    for (auto [orders, patterns] : {std::pair{300, 1}, std::pair{2, 300}}) {
        Bytes module = fixture::Build(S3mSong({0, 255}, 1));
        fixture::Write16(module, 0x20, static_cast<std::uint16_t>(orders));
        fixture::Write16(module, 0x24, static_cast<std::uint16_t>(patterns));
        module.resize(module.size() + 2000, 0);
        auto outcome = RunOn(module, "big.s3m");
        EXPECT_EQ(outcome.result.status, 3);
        EXPECT_EQ(outcome.after, module);
    }
}

// Found by fuzzing: a parapointer into the tables would read bytes that the
// write-back changes.
TEST(Scream, DataInsideTheTablesIsRefusedUnchanged) {
    Bytes module = fixture::Build(S3mSong({0, 2, 255}, 3));
    const std::size_t patp = 96 + 3 + 2 * 2;
    for (std::size_t slot : {std::size_t{0}, patp + 2 * 2}) {  // an instrument's, then pattern 2's
        Bytes damaged = module;
        fixture::Write16(damaged, slot == 0 ? 96 + 3 : slot, 1);  // paragraph 1: offset 16
        auto outcome = RunOn(damaged, "inside.s3m");
        EXPECT_EQ(outcome.result.status, 3);
        EXPECT_EQ(outcome.after, damaged);
    }
}

// Found by fuzzing: sample data inside the tables would change with them.
TEST(Scream, SampleDataInsideTheTablesIsRefusedUnchanged) {
    Bytes module = fixture::Build(S3mSong({0, 2, 255}, 3));
    const std::uint16_t instrument = fixture::Read16(module, 96 + 3);
    Bytes damaged = module;
    damaged[instrument * 16 + 0x0D] = 0;
    fixture::Write16(damaged, instrument * 16 + 0x0E, 6);  // paragraph 6: the orders
    auto outcome = RunOn(damaged, "inside.s3m");
    EXPECT_EQ(outcome.result.status, 3);
    EXPECT_EQ(outcome.after, damaged);
}

// Found by fuzzing: players read a sample's data whatever the instrument's
// type, from paragraph 0 (the header) or from wherever they stand when it
// would start past the end.
TEST(Scream, SampleDataPastTheEndOrAtTheStartIsRefusedUnchanged) {
    for (std::uint8_t high : {std::uint8_t{0x20}, std::uint8_t{0}}) {
        Bytes module = fixture::Build(S3mSong({0, 2, 255}, 3));
        const std::uint16_t instrument = fixture::Read16(module, 96 + 3 + 2);
        module[instrument * 16] = 0;  // an empty slot
        module[instrument * 16 + 0x0D] = high;
        if (high == 0) fixture::Write16(module, instrument * 16 + 0x0E, 0);
        auto outcome = RunOn(module, "odd.s3m");
        EXPECT_EQ(outcome.result.status, 3);
        EXPECT_EQ(outcome.after, module);
    }
}

// Found by fuzzing: a pattern whose data runs past the end of the file is
// taken by libxmp only in the last slot, and slots are what change.
TEST(Scream, APatternRunningPastTheEndIsRefusedUnchanged) {
    Bytes module = fixture::Build(S3mSong({0, 3, 255}, 4));
    const std::size_t patp = 96 + 3 + 2 * 2;
    const std::uint16_t pattern3 = fixture::Read16(module, patp + 2 * 3);
    fixture::Write16(module, pattern3 * 16, 60000);
    auto outcome = RunOn(module, "long.s3m");
    EXPECT_EQ(outcome.result.status, 3);
    EXPECT_EQ(outcome.after, module);
}

// Found by fuzzing: the rows of the last pattern may run past the end of the
// file although its length word fits; players read rows, not lengths.
TEST(Scream, RowsRunningPastTheEndAreRefusedUnchanged) {
    Bytes module = fixture::Build(S3mSong({0, 3, 255}, 4, 0));
    const std::uint16_t last = fixture::Read16(module, 96 + 3 + 2 * 3);
    const std::size_t start = last * 16;
    const std::size_t end = start + fixture::Read16(module, start);
    module.resize(end - 5);  // the last rows are gone
    fixture::Write16(module, start, static_cast<std::uint16_t>(module.size() - start));
    auto outcome = RunOn(module, "rows.s3m");
    EXPECT_EQ(outcome.result.status, 3) << outcome.report;
    EXPECT_EQ(outcome.after, module);
}

// Found by fuzzing: an instrument parapointer of 0 makes libxmp read
// the file's header as the instrument, with sample data where it says.
TEST(Scream, AnInstrumentAtParagraphZeroIsReadFromTheHeader) {
    Bytes module = fixture::Build(S3mSong({0, 3, 255}, 4));
    fixture::Write16(module, 96 + 3, 0);      // instrument 1 at paragraph 0
    module[0x0D] = module[0x0E] = module[0x0F] = 0;  // the header's "data paragraph": 0
    fixture::Write32(module, 0x10, 128);      // and its "length"
    auto outcome = RunOn(module, "zero.s3m");
    EXPECT_EQ(outcome.result.status, 3) << outcome.report;
    EXPECT_EQ(outcome.after, module);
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
