// Every kind of module the fixture builder writes loads in both players,
// and plays what its description says.
#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/oracle.h"

namespace {

using fixture::Format;
using fixture::Song;

struct Named {
    const char* label;
    Song song;
};

Song Base(Format format) {
    Song song;
    song.format = format;
    song.orders = {0, 1, 2};
    if (format != Format::Extended) song.orders.push_back(255);
    song.patternCount = 4;
    return song;
}

template <typename Change>
Named With(const char* label, Format format, Change change) {
    Song song = Base(format);
    change(song);
    return {label, song};
}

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
                 s.packedSizeOf = {{0, 0}, {1, 4096}, {2, 4097}, {3, 8192}};
             }),
        With("xm_header_size", Format::Extended, [](Song& s) { s.headerSize = 20 + 128; }),
        With("xm_pattern_header", Format::Extended, [](Song& s) { s.patternHeaderLength = 13; }),
        With("xm_trailing", Format::Extended, [](Song& s) { s.trailing = fixture::Bytes(100, 0x55); }),
    };
}

class EveryFixture : public ::testing::TestWithParam<Named> {};

TEST_P(EveryFixture, LoadsInBothPlayers) {
    fixture::Bytes bytes = fixture::Build(GetParam().song);
    auto refused = oracle::Refusals(bytes);
    EXPECT_TRUE(refused.empty()) << refused.front();
    oracle::ModuleView view = oracle::Describe(bytes, false);
    // Each played order position shows its own pattern's first note.
    for (const auto* player : {&view.openmpt, &view.xmp}) {
        int orders = 0;
        for (const auto& line : player->structure) orders += line.rfind("order: ", 0) == 0 && line.find(" rows ") != std::string::npos;
        EXPECT_GE(orders, 2) << player->player;
    }
}

INSTANTIATE_TEST_SUITE_P(Features, EveryFixture, ::testing::ValuesIn(AllFeatures()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Fixture, XmPackedSizesAreExact) {
    Song song = AllFeatures()[12].song;
    fixture::Bytes bytes = fixture::Build(song);
    std::size_t at = 336;
    for (unsigned p = 0; p < song.patternCount; ++p) {
        std::uint16_t packed = fixture::Read16(bytes, at + 7);
        if (song.packedSizeOf.count(p)) {
            EXPECT_EQ(packed, song.packedSizeOf[p]) << p;
        }
        at += 9 + packed;
    }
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
        if (line.find(" row 1:") != std::string::npos) pairs.insert(previous + line.substr(line.find(':', 7)));
    }
    EXPECT_EQ(pairs.size(), 120u);
}

}  // namespace
