// The playback check tells equal from different, and says what differed.
#include <gtest/gtest.h>

#include <cstring>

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
    const std::size_t orders = fixture::it::LayoutOf(after).orders;
    std::swap(after[orders], after[orders + 1]);
    oracle::Verdict verdict = oracle::Equivalent(before, after);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("cells differs"), std::string::npos) << verdict.report;
}

TEST(Equivalence, AChangedCellDiffers) {
    fixture::Bytes before = fixture::Build(Names());
    fixture::Bytes after = before;
    const std::size_t pattern0 = fixture::it::LayoutOf(after).patterns[0];
    // First cell: channel byte, mask, note: raise the note.
    after[pattern0 + fixture::it::kPatternHeaderBytes + 2] += 1;
    oracle::Verdict verdict = oracle::Equivalent(before, after);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("cells differs"), std::string::npos) << verdict.report;
}

TEST(Equivalence, ALostChannelNameDiffers) {
    fixture::Bytes before = fixture::Build(Names());
    fixture::Bytes after = before;
    const std::size_t cnam = fixture::it::LayoutOf(after).channelNames;
    ASSERT_NE(cnam, 0u);
    after[cnam] = 'X';  // the chunk is no longer found
    oracle::Verdict verdict = oracle::Equivalent(before, after, false);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("channel name"), std::string::npos) << verdict.report;
}

// Bytes that read as a MOD signature at offset 1080 of another format's
// module (here in bytes after the song that no player reads) make the
// players' tracker guesses part of the comparison; a result without them
// still plays the same.
TEST(Equivalence, AChanceModSignatureThatGoesAwayIsNoDifference) {
    for (Format format : {Format::Impulse, Format::Scream, Format::Extended}) {
        Song song;
        song.format = format;
        song.orders = {0};
        fixture::Bytes before = fixture::Build(song);
        ASSERT_LT(before.size(), 1080u);
        before.resize(1084, 0);
        std::memcpy(before.data() + 1080, "M.K.", 4);
        ASSERT_TRUE(oracle::HasModSignature(before));
        fixture::Bytes after = before;
        after.resize(1080);
        oracle::Verdict verdict = oracle::Equivalent(before, after);
        EXPECT_TRUE(verdict.equivalent) << fixture::NameOf(format) << "\n" << verdict.report;
    }
}

TEST(Equivalence, AnOriginalNoPlayerLoadsCannotBeChecked) {
    fixture::Bytes junk(300, 0x11);
    oracle::Verdict verdict = oracle::Equivalent(junk, junk, false);
    EXPECT_FALSE(verdict.checkable);
    EXPECT_FALSE(verdict.equivalent);
    EXPECT_NE(verdict.report.find("cannot be checked"), std::string::npos);
}

}  // namespace
