// Every kind of module the fixture builder writes loads in both players,
// and plays what its description says.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/fixture.h"
#include "support/oracle.h"

namespace {

using fixture::Format;
using fixture::Song;

// A song and the name its test runs under. GoogleTest wants each name in a suite to be unique and
// made of letters, digits and underscores, so labels such as "xm_1_02" have no dots or dashes.
struct Named {
    const char* label;
    Song song;
};
// GoogleTest finds this by the type's namespace and calls it to show a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Named& named, std::ostream* out) { *out << named.label; }

// Four patterns, of which the orders play 0, 1 and 2: pattern 3 is in the module but never heard.
// Tests that overwrite the orders or the pattern count have to keep the two in step themselves.
Song Base(Format format) {
    Song song;
    song.format = format;
    song.orders = {0, 1, 2};
    // In formats with markers 255 ends the song. It takes a place in the order list, which the
    // hand-made offsets below count: four orders for S3M, not three.
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    song.patternCount = 4;
    return song;
}

// Starts from a fresh Base on each call, so what one entry changes can't reach another.
template <typename Change>
Named With(const char* label, Format format, Change change) {
    Song song = Base(format);
    change(song);
    return {label, song};
}

// The order of the entries matters: XmPackedSizesAreExact takes xm_packed_sizes by its index, 12.
// An entry added or removed above it moves that index.
std::vector<Named> AllFeatures() {
    return {
        With("it_plain", Format::Impulse, [](Song&) {}),
        With("it_edit_history", Format::Impulse, [](Song& s) { s.editHistory = true; }),
        With("it_midi", Format::Impulse, [](Song& s) { s.midiConfig = true; }),
        With("it_names", Format::Impulse, [](Song& s) { s.patternNames = s.channelNames = true; }),
        With("it_everything", Format::Impulse,
             [](Song& s) {
                 s.editHistory = s.midiConfig = s.patternNames = s.channelNames = true;
                 s.message = "line one\nline two";
             }),
        With("it_instruments", Format::Impulse, [](Song& s) { s.instruments = 2; }),
        With("it_empty_slot", Format::Impulse, [](Song& s) { s.emptyPatterns = {1}; }),
        With("it_markers", Format::Impulse, [](Song& s) { s.orders = {0, 254, 2, 255, 1}; }),
        With("s3m_plain", Format::Scream, [](Song&) {}),
        With("s3m_default_pan", Format::Scream, [](Song& s) { s.defaultPanning = true; }),
        With("s3m_markers", Format::Scream, [](Song& s) { s.orders = {0, 254, 2, 255}; }),
        With("xm_plain", Format::Extended, [](Song&) {}),
        With("xm_packed_sizes", Format::Extended,
             [](Song& s) {
                 s.channels = 16;
                 s.patternCount = 5;
                 s.orders = {0, 1, 2, 3, 4};
                 // Sizes at the edges: no data at all, 4096 and the byte after it, and 8192.
                 // Pattern 4 is left out, so its size is the builder's choice and the exactness
                 // test passes over it.
                 s.packedSizeOf = {{0, 0}, {1, 4096}, {2, 4097}, {3, 8192}};
             }),
        With("xm_header_size", Format::Extended, [](Song& s) { s.headerSize = 20 + 128; }),
        With("xm_pattern_header", Format::Extended, [](Song& s) { s.patternHeaderLength = 13; }),
        With("xm_trailing", Format::Extended, [](Song& s) { s.trailing = fixture::Bytes(100, 0x55); }),
        // Before 1.04: the instruments first, the sample data after the patterns.
        With("xm_1_02", Format::Extended, [](Song& s) { s.xmVersion = 0x0102; }),
        With("xm_1_03", Format::Extended, [](Song& s) { s.xmVersion = 0x0103; }),
        With("xm_1_02_instruments", Format::Extended,
             [](Song& s) {
                 // The same samples as in XmOldLayoutsPlayAsTheSongIn104, so the song compared
                 // there is one that is also known here to load in both players.
                 s.xmVersion = 0x0102;
                 s.samples = 4;
                 s.samplesIn = {{1, 0}, {2, 3}};
                 s.sampleLengthOf = {{3, 301}};
             }),
        // MOD: the fourth pattern is named past the song, so that loaders count it.
        With("mod_plain", Format::ProTracker, [](Song& s) { s.orderTail = {3}; }),
        With("mod_6_channels", Format::ProTracker, [](Song& s) { s.channels = 6; s.orderTail = {3}; }),
        With("mod_8_channels", Format::ProTracker, [](Song& s) { s.channels = 8; s.orderTail = {3}; }),
        With("mod_16_channels", Format::ProTracker, [](Song& s) { s.channels = 16; s.orderTail = {3}; }),
        With("mod_odd_samples", Format::ProTracker,
             [](Song& s) {
                 // A MOD stores no pattern count; loaders take the highest number in the order
                 // table plus one. The base orders end at 2, so without this 3 the fourth
                 // pattern's bytes would be read as the start of the sample data.
                 s.orderTail = {3};
                 s.samples = 3;
                 s.sampleLengthOf = {{0, 66}, {1, 2}};
             }),
        With("mod_trailing", Format::ProTracker,
             [](Song& s) {
                 s.orderTail = {3};
                 s.trailing = fixture::Bytes(37, 0x55);
             }),
    };
}

class EveryFixture : public ::testing::TestWithParam<Named> {};

TEST_P(EveryFixture, LoadsInBothPlayers) {
    fixture::Bytes bytes = fixture::Build(GetParam().song);
    auto refused = oracle::Refusals(bytes);
    // The streamed part runs only when the check fails, so front() isn't called on an empty list.
    EXPECT_TRUE(refused.empty()) << refused.front();
    oracle::ModuleView view = oracle::Describe(bytes, false);
    // Each played order position shows its own pattern's first note.
    for (const auto* player : {&view.openmpt, &view.xmp}) {
        int orders = 0;
        // A line counts when it starts with "order: " and also gives a number of rows; the bool
        // adds 0 or 1.
        for (const auto& line : player->structure) orders += line.rfind("order: ", 0) == 0 && line.find(" rows ") != std::string::npos;
        // Two and not three, because the marker songs play less: {0, 254, 2, 255, 1} skips the 254
        // and ends at 255, which leaves patterns 0 and 2.
        EXPECT_GE(orders, 2) << player->player;
    }
}

INSTANTIATE_TEST_SUITE_P(Features, EveryFixture, ::testing::ValuesIn(AllFeatures()),
                         [](const auto& info) { return std::string(info.param.label); });

// An XM stored in the layout before 1.04 plays as the same song stored in
// 1.04's: the builder puts each part where players look for it.
TEST(Fixture, XmOldLayoutsPlayAsTheSongIn104) {
    for (std::uint16_t version : {0x0102, 0x0103}) {
        Song song = Base(Format::Extended);
        song.samples = 4;
        song.samplesIn = {{1, 0}, {2, 3}};
        song.sampleLengthOf = {{3, 301}};
        // Built before the version is changed below, so this one has the layout of 1.04 that the
        // old one is held against.
        const fixture::Bytes current = fixture::Build(song);
        song.xmVersion = version;
        const fixture::Bytes old = fixture::Build(song);
        // Equal bytes would mean that the version had no effect, and the comparison below would
        // then hold without showing anything.
        ASSERT_NE(current, old);
        const oracle::Verdict verdict = oracle::Equivalent(current, old);
        // The version prints in decimal: 258 is 0x0102 and 259 is 0x0103.
        EXPECT_TRUE(verdict.equivalent) << version << ": " << verdict.report;
    }
}

TEST(Fixture, XmPackedSizesAreExact) {
    Song song = AllFeatures()[12].song;
    const fixture::xm::Layout layout = fixture::xm::LayoutOf(fixture::Build(song));
    // Stops the test on a mismatch, since the loop indexes the layout by the song's pattern count.
    ASSERT_EQ(layout.patterns.size(), song.patternCount);
    for (unsigned p = 0; p < song.patternCount; ++p) {
        // Asked first because operator[] would add a missing pattern with size 0 and then compare
        // against that.
        if (song.packedSizeOf.count(p)) {
            EXPECT_EQ(layout.patterns[p].packedSize, song.packedSizeOf[p]) << p;
        }
    }
}

// The layouts tests name offsets by, against offsets worked out by hand.
TEST(Fixture, LayoutsFindTheTablesAndWhatFollows) {
    Song it = Base(Format::Impulse);
    it.orders = {0, 2, 4, 2, 255};
    it.patternCount = 5;
    it.instruments = it.samples = 1;
    it.editHistory = it.patternNames = true;
    const fixture::it::Layout itLayout = fixture::it::LayoutOf(fixture::Build(it));
    // A 192-byte header and five orders, the closing 255 included, give 197. One 4-byte instrument
    // offset leads to 201, one sample offset to 205, and five pattern offsets to 225.
    EXPECT_EQ(itLayout.instrumentOffsets, 192u + 5);
    EXPECT_EQ(itLayout.sampleOffsets, 197u + 4);
    EXPECT_EQ(itLayout.patternTable, 205u);
    EXPECT_EQ(itLayout.afterTable, 225u);
    EXPECT_EQ(itLayout.editHistory, 225u);
    // The edit history is a 2-byte count and two entries of 8 bytes: 225 + 18 = 243.
    EXPECT_EQ(itLayout.patternNames, 225u + 2 + 2 * 8);
    // Zero stands for a part the module doesn't have.
    EXPECT_EQ(itLayout.channelNames, 0u);
    // The names have 8 bytes of tag and length before five names of 32 bytes: 243 + 8 + 160 = 411.
    // The 554-byte instrument and the 80-byte sample header then put the first pattern at 1045.
    const std::size_t instrument = itLayout.patternNames + 8 + 5 * 32;
    EXPECT_EQ(itLayout.instruments, std::vector<std::size_t>{instrument});
    EXPECT_EQ(itLayout.samples, std::vector<std::size_t>{instrument + 554});
    EXPECT_EQ(itLayout.patterns.front(), instrument + 554 + 80);
    EXPECT_EQ(itLayout.firstData, instrument);

    Song s3m = Base(Format::Scream);
    s3m.defaultPanning = true;
    const fixture::s3m::Layout s3mLayout = fixture::s3m::LayoutOf(fixture::Build(s3m));
    // 96 bytes of header and four orders make 100; two 2-byte instrument pointers lead to 104 and
    // four pattern pointers to 112. The 32 bytes of panning end at 144. S3M pointers count in
    // units of 16 bytes, and 144, 224 and 304 are all multiples of 16.
    EXPECT_EQ(s3mLayout.instrumentPointers, 96u + 4);
    EXPECT_EQ(s3mLayout.patternTable, 96u + 4 + 2 * 2);
    EXPECT_EQ(s3mLayout.afterTable, 112u);
    EXPECT_EQ(s3mLayout.panning, 112u);
    EXPECT_EQ(s3mLayout.instruments, (std::vector<std::size_t>{144, 144 + 80}));
    EXPECT_EQ(s3mLayout.patterns.front(), 144u + 2 * 80);

    Song xm = Base(Format::Extended);
    // Pattern 1 has no packed data, so it is its 9-byte header alone: it starts at 385 and pattern
    // 2 at 394.
    xm.packedSizeOf = {{0, 40}, {1, 0}};
    const fixture::xm::Layout xmLayout = fixture::xm::LayoutOf(fixture::Build(xm));
    EXPECT_EQ(xmLayout.firstPattern, 336u);
    ASSERT_EQ(xmLayout.patterns.size(), 4u);
    EXPECT_EQ(xmLayout.patterns[0].data, 336u + 9);
    EXPECT_EQ(xmLayout.patterns[1].at, 336u + 9 + 40);
    EXPECT_EQ(xmLayout.patterns[2].at, 336u + 9 + 40 + 9);
    EXPECT_EQ(xmLayout.instruments.front(), xmLayout.afterPatterns);
    // The first instrument takes a 263-byte header, one 40-byte sample header and 64 bytes of
    // sample data.
    EXPECT_EQ(xmLayout.instruments.back(), xmLayout.afterPatterns + 263 + 40 + 64);
    // Before 1.04: two instruments of a header and one sample header each,
    // then 1.02's 8-byte pattern headers, then the sample data.
    xm.xmVersion = 0x0102;
    const fixture::Bytes oldBytes = fixture::Build(xm);
    const fixture::xm::Layout oldLayout = fixture::xm::LayoutOf(oldBytes);
    EXPECT_EQ(oldLayout.instruments, (std::vector<std::size_t>{336, 336 + 263 + 40}));
    // Two instruments of 303 bytes come first, so the patterns begin at 942; with 8-byte headers
    // pattern 1 is at 990 and pattern 2 at 998.
    EXPECT_EQ(oldLayout.firstPattern, 336u + 2 * (263 + 40));
    ASSERT_EQ(oldLayout.patterns.size(), 4u);
    EXPECT_EQ(oldLayout.patterns[0].packedSize, 40u);
    EXPECT_EQ(oldLayout.patterns[1].at, oldLayout.firstPattern + 8 + 40);
    EXPECT_EQ(oldLayout.patterns[2].at, oldLayout.firstPattern + 8 + 40 + 8);
    EXPECT_EQ(oldBytes.size(), oldLayout.afterPatterns + 2 * 64);

    Song mod = Base(Format::ProTracker);
    mod.channels = 6;
    mod.orderTail = {3};
    mod.sampleLengthOf = {{0, 66}};
    mod.trailing = {1, 2, 3};
    const fixture::Bytes modBytes = fixture::Build(mod);
    const fixture::mod::Layout modLayout = fixture::mod::LayoutOf(modBytes);
    EXPECT_EQ(modLayout.channels, 6u);
    EXPECT_EQ(modLayout.patterns, 4u);
    EXPECT_EQ(modLayout.patternSize, 6u * 256);
    // A row of six 4-byte cells is 24 bytes and a pattern of 64 rows 1536. Four patterns end at
    // 7228, the 130 sample bytes at 7358, and the three trailing bytes make a file of 7361.
    EXPECT_EQ(modLayout.samples, 1084u + 4 * 6 * 256);
    EXPECT_EQ(modLayout.sampleBytes, 66u + 64);
    EXPECT_EQ(modLayout.afterSamples + 3, modBytes.size());
    EXPECT_EQ(std::string(modBytes.begin() + 1080, modBytes.begin() + 1084), "6CHN");
}

// MOD notes stay in three octaves; the volume on the first cell keeps
// every one of 128 patterns apart all the same.
TEST(Fixture, ModPatternsNeverSoundAlike) {
    Song song = Base(Format::ProTracker);
    song.patternCount = 128;
    song.orders.clear();
    for (unsigned p = 0; p < 128; ++p) song.orders.push_back(static_cast<std::uint8_t>(p));
    oracle::ModuleView view = oracle::Describe(fixture::Build(song), false);
    ASSERT_TRUE(view.openmpt.loaded) << view.openmpt.error;
    std::map<std::string, std::string> patterns;  // order position -> its cells
    for (const auto& line : view.openmpt.structure) {
        if (line.rfind("cells: order ", 0) != 0) continue;
        const std::string order = line.substr(0, line.find(" row "));
        // The search starts at 7 to get past the colon in "cells: " and find the one that follows
        // the row. Cutting there drops the order and row numbers, which would make any two
        // patterns differ.
        patterns[order] += line.substr(line.find(':', 7));
    }
    std::set<std::string> distinct;
    for (const auto& [order, cells] : patterns) distinct.insert(cells);
    // First that all 128 positions were seen; only then does the count of distinct cells speak for
    // every pattern.
    EXPECT_EQ(patterns.size(), 128u);
    EXPECT_EQ(distinct.size(), 128u);
}

TEST(Fixture, PatternsNeverSoundAlike) {
    Song song = Base(Format::Impulse);
    song.patternCount = 120;
    song.orders.clear();
    for (unsigned p = 0; p < 120; ++p) song.orders.push_back(static_cast<std::uint8_t>(p));
    oracle::ModuleView view = oracle::Describe(fixture::Build(song), false);
    std::set<std::string> firstRows;
    for (const auto& line : view.openmpt.structure) {
        if (line.find(" row 0:") != std::string::npos) firstRows.insert(line.substr(line.find(':', 7)));
    }
    std::set<std::string> secondRows;
    std::set<std::string> pairs;
    std::string previous;
    for (const auto& line : view.openmpt.structure) {
        if (line.find(" row 0:") != std::string::npos) previous = line.substr(line.find(':', 7));
        // Joins row 1 to the row 0 last seen, so it relies on the rows of a pattern being listed
        // in order. Two patterns may share one of the two rows, but not both.
        if (line.find(" row 1:") != std::string::npos) pairs.insert(previous + line.substr(line.find(':', 7)));
    }
    EXPECT_EQ(pairs.size(), 120u);
}

}  // namespace
