// The playback check tells equal from different, and says what differed.
#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/oracle.h"

namespace {

using fixture::Format;
using fixture::Song;

Song Names() {
    Song song;
    song.format = Format::Impulse;
    song.orders = {0, 1, 2, 255};
    song.patternCount = 3;
    song.patternNames = song.channelNames = true;
    song.message = "hello";
    return song;
}

TEST(Equivalence, AModuleEqualsItself) {
    for (Format format : {Format::Impulse, Format::Scream, Format::Extended}) {
        Song song = Names();
        song.format = format;
        if (format == Format::Extended) song.orders = {0, 1, 2};
        fixture::Bytes bytes = fixture::Build(song);
        oracle::Verdict verdict = oracle::Equivalent(bytes, bytes);
        EXPECT_TRUE(verdict.equivalent) << verdict.report;
    }
}

TEST(Equivalence, SwappedOrdersDiffer) {
    fixture::Bytes before = fixture::Build(Names());
    fixture::Bytes after = before;
    std::swap(after[192], after[193]);
    oracle::Verdict verdict = oracle::Equivalent(before, after);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("cells differs"), std::string::npos) << verdict.report;
}

TEST(Equivalence, AChangedCellDiffers) {
    fixture::Bytes before = fixture::Build(Names());
    fixture::Bytes after = before;
    auto layout = fixture::LayoutOf(after);
    std::uint32_t pattern0 = fixture::Read32(after, layout.patternOffsets);
    // First cell: channel byte, mask, note: raise the note.
    after[pattern0 + 8 + 2] += 1;
    oracle::Verdict verdict = oracle::Equivalent(before, after);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("cells differs"), std::string::npos) << verdict.report;
}

TEST(Equivalence, ALostChannelNameDiffers) {
    fixture::Bytes before = fixture::Build(Names());
    fixture::Bytes after = before;
    auto layout = fixture::LayoutOf(after);
    std::size_t cnam = layout.afterTable + 8 + 32 * 3;
    ASSERT_EQ(std::string(after.begin() + static_cast<long>(cnam), after.begin() + static_cast<long>(cnam) + 4), "CNAM");
    after[cnam] = 'X';  // the chunk is no longer found
    oracle::Verdict verdict = oracle::Equivalent(before, after, false);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("channel name"), std::string::npos) << verdict.report;
}

TEST(Equivalence, AnOriginalNoPlayerLoadsCannotBeChecked) {
    fixture::Bytes junk(300, 0x11);
    oracle::Verdict verdict = oracle::Equivalent(junk, junk, false);
    EXPECT_FALSE(verdict.checkable);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("cannot be checked"), std::string::npos);
}

}  // namespace
