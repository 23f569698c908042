// The shared rewrite step on a plain file: what a plan writes, and what it
// leaves alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/fixture.h"
#include "support/tempdir.h"

#include "core/run.h"
#include "formats/rewrite.h"
#include "formats/shrink.h"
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
    std::string leaf;
    ASSERT_TRUE(korven::files::OpenFolderOf(run.folder, path, leaf));
    ASSERT_TRUE(korven::files::OpenExisting(run.module, run.folder, leaf));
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

// What a shrink may cut: only dropped bytes that nothing kept lies in or
// points into, in whole units, and spans that must go whole or not at all.
TEST(Shrink, CutsOnlyWhatNothingKeptTouches) {
    using korven::shrink::Extent;
    using korven::shrink::Layout;
    struct Case {
        const char* label;
        Layout layout;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // from, length
        std::uint64_t withheld;
    };
    auto layout = [](std::vector<Extent> kept, std::vector<Extent> dropped, std::uint64_t unit = 1) {
        Layout l;
        l.fileSize = 1000;
        l.unit = unit;
        l.kept = std::move(kept);
        l.dropped = std::move(dropped);
        return l;
    };
    std::vector<Case> cases = {
        {"alone", layout({{0, 100}, {300, 50}}, {{100, 200}}), {{100, 200}}, 0},
        {"touching_and_overlapping_drops_join", layout({{0, 100}}, {{100, 50}, {150, 50}, {180, 40}}), {{100, 120}}, 0},
        {"a_kept_block_inside", layout({{0, 100}, {150, 10}}, {{100, 200}}), {}, 200},
        {"a_kept_block_overlapping_the_end", layout({{0, 100}, {290, 20}}, {{100, 200}}), {}, 200},
        {"paragraph_padding_goes_with_the_pattern", layout({{0, 96}, {128, 16}}, {{96, 20}}, 16), {{96, 32}}, 0},
        {"padding_that_something_holds_stays", layout({{0, 96}, {120, 8}}, {{96, 20}}, 16), {{96, 16}}, 4},
        {"to_the_end_of_the_file", layout({{0, 96}}, {{960, 40}}, 16), {{960, 40}}, 0},
    };
    Layout pointed = layout({{0, 100}}, {{100, 200}});
    pointed.leads = {150};
    cases.push_back({"a_kept_pointer_inside", pointed, {}, 200});
    Layout field = layout({{0, 100}}, {{100, 200}});
    field.fields = {{10, korven::shrink::Width::U32, 1, 299}};
    cases.push_back({"a_stored_pointer_inside", field, {}, 200});
    Layout together = layout({{0, 100}, {200, 10}}, {{100, 50}, {210, 50}});
    together.together = {{100, 160}};  // not all of it is dropped
    cases.push_back({"a_span_that_cannot_go_whole", together, {}, 100});
    together.together = {{210, 50}};
    cases.push_back({"a_span_that_goes_whole", together, {{100, 50}, {210, 50}}, 0});
    for (const Case& c : cases) {
        const korven::shrink::Cuts cuts = korven::shrink::Decide(c.layout);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        std::uint64_t freed = 0;
        for (const Extent& range : cuts.ranges) {
            ranges.push_back({range.from, range.length});
            freed += range.length;
        }
        EXPECT_EQ(ranges, c.ranges) << c.label;
        EXPECT_EQ(cuts.freed, freed) << c.label;
        EXPECT_EQ(cuts.withheld, c.withheld) << c.label;
    }
}

// Cuts come out of every kind of piece, and each stored pointer is lowered
// by what goes before its target, in its own width.
TEST(Shrink, ApplyCutsPiecesAndLowersFields) {
    using korven::shrink::Width;
    Plan whole;
    const Bytes table = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    korven::rewrite::Put(whole, table);         // 0..10
    korven::rewrite::Keep(whole, 10, 40);       // 10..50
    korven::rewrite::Zeros(whole, 30);          // 50..80
    korven::rewrite::Keep(whole, 80, 20);       // 80..100
    korven::shrink::Cuts cuts;
    cuts.ranges = {{20, 10}, {45, 10}, {64, 16}};
    const std::vector<korven::shrink::Field> fields = {
        {0, Width::U16, 16, 96},         // 96 less 36 cut before it, in units of 16
        {2, Width::U32, 1, 90},        // 54
        {12, Width::Segment24, 16, 96},  // inside a kept module range: 60 / 16 = 3
    };
    const Plan plan = korven::shrink::Apply(whole, cuts, fields);
    EXPECT_EQ(plan.size, 100u - 36u);
    EXPECT_EQ(korven::shrink::CutBefore(cuts, 96), 36u);
    EXPECT_EQ(korven::shrink::CutBefore(cuts, 50), 15u);

    tempdir::TempDir dir;
    Bytes module = Counting(100);
    std::copy(table.begin(), table.end(), module.begin());
    std::fill(module.begin() + 50, module.begin() + 80, 0);
    fixture::Save(dir / "SONG.IT", module);
    CommitOn(dir / "SONG.IT", plan);
    Bytes expected = module;
    expected[0] = 60 / 16, expected[1] = 0;
    expected[2] = 54, expected[3] = expected[4] = expected[5] = 0;
    expected[12] = 0, expected[13] = 60 / 16, expected[14] = 0;
    expected.erase(expected.begin() + 64, expected.begin() + 80);
    expected.erase(expected.begin() + 45, expected.begin() + 55);
    expected.erase(expected.begin() + 20, expected.begin() + 30);
    EXPECT_EQ(fixture::Load(dir / "SONG.IT"), expected);
}

}  // namespace
