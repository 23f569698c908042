// The Scream Tracker 3 handler: parapointers compacted in place, the header
// unchanged, exact report, and the song as both players hear it.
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

std::string Report(const Song& song, const std::string& version, const std::string& result) {
    std::string title = song.title;
    title.resize(28, ' ');
    const s3m::Layout layout = s3m::LayoutOf(fixture::Build(song));
    return "Song Title : " + title + "\n" + "Created with Scream Tracker version " + version + "\n" +
           std::to_string(song.orders.size()) + " orders used\n" + std::to_string(song.patternCount) +
           " patterns used\n" + "Orderp: " + std::to_string(layout.orders) + "\n" + "Patp: " +
           std::to_string(layout.patternTable) + "\n" + "FP : " + std::to_string(layout.afterTable) + "\n" + result +
           "\n";
}

TEST(Scream, MovesPattern5IntoSlot1AndLeavesTheHeader) {
    Song song = S3mSong({0, 2, 5, 5, 2, 255}, 8);
    Bytes before = fixture::Build(song);
    const s3m::Layout layout = s3m::LayoutOf(before);
    const std::size_t patp = layout.patternTable;
    std::vector<std::uint16_t> p;
    for (unsigned i = 0; i < 8; ++i) p.push_back(fixture::Read16(before, patp + 2 * i));

    auto outcome = RunOn(before, "song.s3m");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(song, "3.20", "1 patterns killed.\n" + kReload));

    Bytes expected = before;
    expected[layout.orders + 2] = 1;  // orders 0 2 1 1 2 255
    expected[layout.orders + 3] = 1;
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
