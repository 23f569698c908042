// The shared rewrite step on a plain file: what a plan writes, and what it
// leaves alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/fixture.h"
#include "support/tempdir.h"

#include "core/run.h"
#include "formats/rewrite.h"
#include "platform/fatal.h"
#include "platform/files.h"

namespace {

using korven::rewrite::Plan;
using fixture::Bytes;

Bytes Counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

std::uint64_t InodeOf(const std::string& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_ino;
}

// Opens the file as the driver does and commits the plan.
void CommitOn(const std::string& path, const Plan& plan, bool dryRun = false) {
    korven::Run run;
    run.argument = path;
    run.options.dryRun = dryRun;
    ASSERT_TRUE(korven::files::OpenExisting(run.module, path));
    run.found = korven::files::IdentityOf(run.module);
    korven::rewrite::Rewrite rewrite;
    rewrite.tag = "IT";
    korven::rewrite::Commit(run, rewrite, plan);
}

TEST(Rewrite, APlanOfRangesBytesAndZerosIsWrittenInOrder) {
    tempdir::TempDir dir;
    const Bytes module = Counting(300 * 1024);  // more than one buffer
    fixture::Save(dir / "SONG.IT", module);
    Plan plan;
    const Bytes literal = {9, 8, 7};
    korven::rewrite::Put(plan, literal);
    korven::rewrite::Keep(plan, 10, 1000);
    korven::rewrite::Keep(plan, 1010, 150 * 1024);  // joins the range before
    korven::rewrite::Zeros(plan, 140 * 1024);
    korven::rewrite::Keep(plan, 5, 0);              // adds nothing
    korven::rewrite::Keep(plan, 0, 4);
    EXPECT_EQ(plan.pieces.size(), 4u);

    Bytes expected = literal;
    expected.insert(expected.end(), module.begin() + 10, module.begin() + 10 + 1000 + 150 * 1024);
    expected.insert(expected.end(), 140 * 1024, 0);
    expected.insert(expected.end(), module.begin(), module.begin() + 4);
    EXPECT_EQ(plan.size, expected.size());
    CommitOn(dir / "SONG.IT", plan);
    EXPECT_EQ(fixture::Load(dir / "SONG.IT"), expected);
    EXPECT_EQ(dir.Listing(), "SONG.IT");
}

// A result that is the module byte for byte, however the plan spells it,
// leaves the very file in place; so does a dry run that would change it.
TEST(Rewrite, NothingIsWrittenForTheModuleItselfOrInADryRun) {
    tempdir::TempDir dir;
    const Bytes module = Counting(2000);
    Bytes zeroed = module;
    std::fill(zeroed.begin() + 100, zeroed.begin() + 200, 0);
    fixture::Save(dir / "SONG.IT", zeroed);
    const std::uint64_t inode = InodeOf(dir / "SONG.IT");

    Plan same;
    korven::rewrite::Keep(same, 0, 50);
    korven::rewrite::Put(same, {zeroed.data() + 50, 50});
    korven::rewrite::Zeros(same, 100);
    korven::rewrite::Keep(same, 200, 1800);
    EXPECT_EQ(same.pieces.size(), 4u);
    CommitOn(dir / "SONG.IT", same);
    EXPECT_EQ(InodeOf(dir / "SONG.IT"), inode);

    Plan shorter;
    korven::rewrite::Keep(shorter, 0, 1999);
    CommitOn(dir / "SONG.IT", shorter, true);
    EXPECT_EQ(InodeOf(dir / "SONG.IT"), inode);
    EXPECT_EQ(fixture::Load(dir / "SONG.IT"), zeroed);
    EXPECT_EQ(dir.Listing(), "SONG.IT");

    // A range moved elsewhere is a change even where its bytes happen to
    // match, and the real run does replace the file.
    Plan moved;
    korven::rewrite::Keep(moved, 100, 100);
    korven::rewrite::Keep(moved, 0, 1900);
    CommitOn(dir / "SONG.IT", moved);
    EXPECT_NE(InodeOf(dir / "SONG.IT"), inode);
}

TEST(Rewrite, TheTemporaryNameCarriesTheFormatsTag) {
    EXPECT_EQ(korven::rewrite::TempName("tunes/SONG.IT", "IT"), "tunes/SONG.IT_");
    EXPECT_EQ(korven::rewrite::TempName("a.b.s3m", "S3M"), "a.S3M_");
    EXPECT_EQ(korven::rewrite::TempName("my.dir/SONG", "S3M"), "my.dir/S3M_");
}

}  // namespace
