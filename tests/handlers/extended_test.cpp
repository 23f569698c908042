// The Extended Module handler: the rewritten file byte for byte, the report,
// the temporary file on every way out, and the song in both players.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "handlers/handler_support.h"
#include "formats/xm/extended.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;
namespace xm = fixture::xm;

// Sets only what the handler's choice of patterns depends on; other fields keep the fixture's
// defaults until a test changes them. The orders may name patterns that are not stored.
Song XmSong(std::vector<std::uint8_t> orders, unsigned patterns) {
    Song song;
    song.format = Format::Extended;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    return song;
}

// The whole report, compared as one string. Name and tracker are padded with spaces to the 20
// bytes of their header fields, and the count line reads "patterns" for 1 as well.
std::string Report(unsigned killed, const std::string& version = "1.4") {
    return "Songname : fixture song        \n"
           "Tracker  : KORVEN fixture      \n"
           "Version  : " + version + "\n" +
           std::to_string(killed) + " patterns killed\n";
}

// What the module should become: header with the new count, the new order
// table (and before 1.04 the instruments' headers), the kept patterns in
// stored order, then everything else.
Bytes Expected(const Bytes& before, const std::vector<unsigned>& kept, const std::vector<std::uint8_t>& table) {
    // All offsets come from the input's layout, so they stay valid while the output grows to a
    // different length.
    const xm::Layout layout = xm::LayoutOf(before);
    Bytes out(before.begin(), before.begin() + static_cast<long>(layout.firstPattern));
    fixture::Write16(out, xm::kPatternCount, static_cast<std::uint16_t>(kept.size()));
    // Overwrites only as many entries as the table argument holds; the rest of the stored order
    // table stays as copied. A test that wants the tail checked explicitly passes it along.
    std::copy(table.begin(), table.end(), out.begin() + static_cast<long>(layout.orderTable));
    for (unsigned p : kept) {
        // The stored range is copied as it is, so a pattern is never repacked and its header keeps
        // its length.
        out.insert(out.end(), before.begin() + static_cast<long>(layout.patterns[p].at),
                   before.begin() + static_cast<long>(layout.patterns[p].end));
    }
    out.insert(out.end(), before.begin() + static_cast<long>(layout.afterPatterns), before.end());
    return out;
}

TEST(Extended, KeepsThePlayedPatternsRenumberedInStoredOrder) {
    Song song = XmSong({2, 0, 2}, 4);
    song.orderTail = {3, 1, 2};  // behind the song: left as they are
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "SONG.XM");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(2));
    // Patterns 0 and 2 stay and become 0 and 1, so the orders 2, 0, 2 turn into 1, 0, 1. The last
    // three entries are the tail, unchanged although 3 and 2 now lie past the two patterns left.
    EXPECT_EQ(outcome.after, Expected(before, {0, 2}, {1, 0, 1, 3, 1, 2}));
    EXPECT_EQ(outcome.listing, "SONG.XM");
}

TEST(Extended, AllPlayedGivesTheSameBytes) {
    Bytes before = fixture::Build(XmSong({0, 1, 2, 1}, 3));
    auto outcome = RunOn(before, "all.xm");
    EXPECT_EQ(outcome.report, Report(0));
    EXPECT_EQ(outcome.after, before);
}

// Players disagree on what a song of no orders plays (libopenmpt plays
// pattern 0), so none of its patterns is known to be unused.
TEST(Extended, SongLengthZeroKeepsEveryPattern) {
    Song song = XmSong({}, 3);
    // These entries lie behind a song of length 0, so they are not orders; the patterns must be
    // kept without their help.
    song.orderTail = {0, 1, 2};
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "empty.xm");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(0));
    EXPECT_EQ(outcome.after, before);
    EXPECT_EQ(outcome.listing, "empty.xm");
}

// One removal case. The kept list uses the old pattern numbers, as Expected needs them to find the
// stored bytes, while ordersAfter uses the new ones.
struct Killed {
    const char* label;
    std::vector<std::uint8_t> orders;
    unsigned patterns;
    std::vector<unsigned> kept;
    std::vector<std::uint8_t> ordersAfter;
};
// GoogleTest finds this by argument-dependent lookup and shows the label in failures instead of a
// dump of the struct's bytes.
void PrintTo(const Killed& k, std::ostream* out) { *out << k.label; }

class ExtendedKilled : public ::testing::TestWithParam<Killed> {};

// The count is that of the stored patterns removed, whether the patterns
// after them were renumbered or not.
TEST_P(ExtendedKilled, CountsTheStoredPatternsRemoved) {
    const Killed& k = GetParam();
    Bytes before = fixture::Build(XmSong(k.orders, k.patterns));
    auto outcome = RunOn(before, "k.xm");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report, Report(k.patterns - static_cast<unsigned>(k.kept.size())));
    EXPECT_EQ(outcome.after, Expected(before, k.kept, k.ordersAfter));
}

// The cases kill 1, 2 and 4 patterns. In the first, removing pattern 1 moves 2 down to 1; in the
// second, 2 and 3 go from the end and no number changes; in the third, 3 becomes 1 and four
// patterns go. The labels become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExtendedKilled,
                         ::testing::Values(Killed{"renumbered_only", {2, 0}, 3, {0, 2}, {1, 0}},
                                           Killed{"removals_only", {0, 1}, 4, {0, 1}, {0, 1}},
                                           Killed{"renumbered_and_removals", {3, 0, 3}, 6, {0, 3}, {1, 0, 1}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Extended, NoStoredPatternsCopiesEverythingAsTheTail) {
    // With no pattern stored, entry 0 is already the first number past the patterns. It is so
    // after the run too, so the order table does not change.
    Bytes before = fixture::Build(XmSong({0, 0}, 0));
    auto outcome = RunOn(before, "none.xm");
    EXPECT_EQ(outcome.report, Report(0));
    EXPECT_EQ(outcome.after, before);
}

TEST(Extended, PackedSizesAroundTheCopyBuffer) {
    Song song = XmSong({1, 3, 4, 5}, 6);
    song.channels = 16;
    // Sizes of 0, exactly 4096, one more, and twice 4096. Patterns 0 and 2 are dropped, so a skip
    // of 4096 and one of 4097 bytes each come before a kept pattern, which would be read from the
    // wrong place if a skip were off by a byte.
    song.packedSizeOf = {{0, 4096}, {1, 0}, {2, 4097}, {3, 4096}, {4, 4097}, {5, 8192}};
    song.samples = 1;  // the tail: one instrument
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "sizes.xm");
    EXPECT_EQ(outcome.report, Report(2));
    EXPECT_EQ(outcome.after, Expected(before, {1, 3, 4, 5}, {0, 1, 2, 3}));
}

// Before 1.04 the instruments' headers lie between the order table and the
// patterns, and the sample data of all of them after the patterns; 1.02's
// pattern headers are a byte shorter. Three instruments, the second without
// samples, the third with two.
Song OldSong(std::uint16_t version, std::vector<std::uint8_t> orders, unsigned patterns) {
    Song song = XmSong(std::move(orders), patterns);
    song.xmVersion = version;
    song.samples = 3;
    // The keys count instruments from 0, so 1 is the second and 2 the third. Cases that assign
    // samplesIn again replace both entries.
    song.samplesIn = {{1, 0}, {2, 2}};
    return song;
}

// The version as the header stores it and as the report shows it: the minor number has no leading
// zero, so 0x0102 is shown as "1.2".
struct OldVersion {
    std::uint16_t version;
    const char* shown;
};
void PrintTo(const OldVersion& v, std::ostream* out) { *out << v.shown; }

class ExtendedOld : public ::testing::TestWithParam<OldVersion> {};

TEST_P(ExtendedOld, KeepsThePlayedPatternsBetweenTheInstrumentsAndTheSampleData) {
    Song song = OldSong(GetParam().version, {3, 0, 3}, 5);
    // Entry 4 names a stored pattern that goes away, but it stands behind the song: it neither
    // saves the pattern nor gets renumbered.
    song.orderTail = {4, 1};
    const Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "old.xm");
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.output;
    EXPECT_EQ(outcome.report, Report(3, GetParam().shown));
    EXPECT_EQ(outcome.after, Expected(before, {0, 3}, {1, 0, 1, 4, 1}));
    EXPECT_EQ(outcome.listing, "old.xm");
    // The byte comparison relies on the fixture's own idea of the layout; the players judge the
    // result independently of it.
    oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
    // A second run finds nothing more to remove.
    auto again = RunOn(outcome.after, "old.xm");
    EXPECT_EQ(again.report, Report(0, GetParam().shown));
    EXPECT_EQ(again.after, outcome.after);
}

TEST_P(ExtendedOld, AllPlayedGivesTheSameBytes) {
    const Bytes before = fixture::Build(OldSong(GetParam().version, {2, 0, 1}, 3));
    auto outcome = RunOn(before, "old.xm");
    EXPECT_EQ(outcome.report, Report(0, GetParam().shown));
    EXPECT_EQ(outcome.after, before);
}

// A dry run says what a run would remove and leaves the module as it was.
TEST_P(ExtendedOld, DryRunWritesNothing) {
    // Only pattern 1 of three is played, hence the 2 in the report below.
    const Bytes before = fixture::Build(OldSong(GetParam().version, {1}, 3));
    tempdir::TempDir dir;
    fixture::Save(dir / "old.xm", before);
    run::Options options;
    options.directory = dir.Path().string();
    const run::Result result = run::Plain({"--dry-run", "old.xm"}, options);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("2 patterns killed\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Dry run: nothing was written"), std::string::npos) << result.output;
    EXPECT_EQ(fixture::Load(dir / "old.xm"), before);
    EXPECT_EQ(dir.Listing(), "old.xm");
}

// The shown version cannot serve as the test name, because GoogleTest allows no dot in it.
INSTANTIATE_TEST_SUITE_P(Versions, ExtendedOld,
                         ::testing::Values(OldVersion{0x0102, "1.2"}, OldVersion{0x0103, "1.3"}),
                         [](const auto& info) { return std::string(info.param.version == 0x0102 ? "v1_02" : "v1_03"); });

// A module of 4 GiB whose last sample is nearly all a hole keeps the hole:
// the rewrite copies only the data, and its size on disk stays as small.
TEST(Extended, ASparseModuleStaysSparse) {
    // The 64-bit type has to be there before the shift: 4 << 30 does not fit a 32-bit int.
    constexpr std::uint64_t kSize = std::uint64_t{4} << 30;
    Song song = XmSong({0, 2}, 4);
    // Gives the file real sample data before the hole, so the rewrite has both to deal with.
    song.firstSampleLength = 100000;
    Bytes before = fixture::Build(song);
    const xm::Layout layout = xm::LayoutOf(before);
    // The last instrument's header takes 263 bytes and its first sample header 40 more; the sample
    // data starts right after that.
    const std::size_t sampleHeader = layout.instruments.back() + 263;
    const std::uint64_t dataAt = sampleHeader + 40;
    // Stretches the sample to the end of the 4 GiB file. The length fits 32 bits only because the
    // data starts after byte 0; a full 4 GiB would wrap to zero.
    fixture::Write32(before, sampleHeader, static_cast<std::uint32_t>(kSize - dataAt));      // length
    fixture::Write32(before, sampleHeader + 8, static_cast<std::uint32_t>(kSize - dataAt));  // loop length
    // Computed after the two lengths are patched, since Expected copies them from the input. Only
    // the bytes before the hole are held in memory.
    const Bytes expected = Expected(before, {0, 2}, {0, 1});

    tempdir::TempDir dir;
    const std::string path = dir / "sparse.xm";
    fixture::Save(path, before);
    // Growing a file with truncate writes no data, so the added range is a hole where the file
    // system supports holes.
    if (::truncate(path.c_str(), static_cast<off_t>(kSize)) != 0) {
        GTEST_SKIP() << "this file system takes no 4 GiB file: " << std::strerror(errno);
    }
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes on Linux, whatever the file system's block size.
    const std::uint64_t onDiskBefore = static_cast<std::uint64_t>(status.st_blocks) * 512;
    // Without hole support the file would take about 4 GiB here, and the comparison of disk usage
    // below would prove nothing.
    if (onDiskBefore > (64u << 20)) GTEST_SKIP() << "this file system keeps no holes";

    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"sparse.xm"}, options);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, shelltest::OpeningFor("sparse.xm") + Report(2));
    EXPECT_EQ(dir.Listing(), "sparse.xm");

    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The file gets shorter by exactly the two removed patterns; the hole moves forward with the
    // data and keeps its length.
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), kSize - (before.size() - expected.size()));
    // The 1 MiB of slack allows for the data falling differently on the file system's blocks once
    // the patterns before it are gone.
    EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, onDiskBefore + (1u << 20));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Reads only the part that was data, as loading the whole file would take 4 GiB of memory.
    Bytes head(expected.size());
    EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(head, expected);
    // Nothing but the hole after the bytes that were data.
    const off_t pastData = static_cast<off_t>((expected.size() + 0xFFFF) & ~std::size_t{0xFFFF});
    // Cleared so that the ENXIO checked below can only come from this lseek.
    errno = 0;
    // SEEK_DATA fails with ENXIO when no data follows the offset. The offset is rounded up to 64
    // KiB, since the block holding the last data byte counts as data to its end: 100,500 would
    // become 131,072.
    EXPECT_EQ(::lseek(fd, pastData, SEEK_DATA), -1);
    EXPECT_EQ(errno, ENXIO);
    ::close(fd);
}

TEST(Extended, NoTailAfterTheLastPattern) {
    Song song = XmSong({1}, 2);
    // With no instruments the file ends with the last pattern, so the copy must stop there without
    // expecting more bytes.
    song.samples = 0;
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "notail.xm");
    EXPECT_EQ(outcome.after, Expected(before, {1}, {0}));
}

// Entries naming the first number past the stored patterns keep naming the
// first number past the patterns that remain; higher ones stay as they are.
TEST(Extended, EntriesPastTheStoredPatterns) {
    Bytes before = fixture::Build(XmSong({3, 1, 4, 9, 3}, 4));
    auto outcome = RunOn(before, "past.xm");
    // Patterns 1 and 3 stay as 0 and 1. Entry 4, the old count, becomes 2, the new count, while 9
    // is left alone; so 3, 1, 4, 9, 3 turns into 1, 0, 2, 9, 1.
    EXPECT_EQ(outcome.after, Expected(before, {1, 3}, {1, 0, 2, 9, 1}));
}

TEST(Extended, TheTemporaryNameStaysInTheModulesFolder) {
    struct Case {
        const char* argument;
        const char* temp;
    };
    // Only a dot in the file name counts: a search over the whole path would cut
    // "C:/MY.DIR/SONG.XM" to "C:/MY.XM_", outside the module's folder. "a.b.xm" shows that the
    // first dot decides, not the last.
    for (Case c : {Case{"SONG.XM", "SONG.XM_"}, Case{"C:/TUNES/SONG.XM", "C:/TUNES/SONG.XM_"},
                   Case{"SONG.", "SONG.XM_"}, Case{"SONG", "XM_"}, Case{"C:/MY.DIR/SONG.XM", "C:/MY.DIR/SONG.XM_"},
                   Case{"tunes/SONG", "tunes/XM_"}, Case{"a.b.xm", "a.XM_"}, Case{"/abs/x.xm", "/abs/x.XM_"}}) {
        EXPECT_EQ(korven::TempName(c.argument), c.temp) << c.argument;
    }
}

TEST(Extended, RunsOnAModuleInAnotherFolder) {
    tempdir::TempDir dir;
    std::filesystem::create_directory(dir.Path() / "my.dir");
    Bytes before = fixture::Build(XmSong({1}, 3));
    fixture::Save(dir / "my.dir/SONG", before);
    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"my.dir/SONG"}, options);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(fixture::Load(dir / "my.dir/SONG"), Expected(before, {1}, {0}));
    EXPECT_EQ(dir.Listing(), "my.dir");
    // The listing names only the top folder's entries, so a file left inside my.dir needs its own
    // check. The module has no dot in its name, hence plain "XM_".
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "my.dir/XM_"));
}

TEST(Extended, FollowsOtherHeaderSizesAndPatternHeaderLengths) {
    // Order tables of 128 and 272 bytes, one shorter and one longer than the usual 256.
    for (std::uint32_t headerSize : {20u + 128u, 276u + 16u}) {
        Song song = XmSong({2, 0, 2}, 4);
        song.headerSize = headerSize;
        Bytes before = fixture::Build(song);
        auto outcome = RunOn(before, "hs.xm");
        ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
        // At most 256 entries belong to the table. For the header size 292 the remaining 16 bytes
        // are not part of it, and Expected copies them with the rest of the header.
        std::vector<std::uint8_t> table(std::min<std::size_t>(256, headerSize - 20), 0);
        table[0] = 1;
        table[2] = 1;
        EXPECT_EQ(outcome.after, Expected(before, {0, 2}, table)) << headerSize;
        oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
        EXPECT_TRUE(verdict.equivalent) << headerSize << "\n" << verdict.report;
    }
    Song song = XmSong({2, 0, 2}, 4);
    // Four bytes more than the nine of the header's known fields; they must travel with each kept
    // pattern.
    song.patternHeaderLength = 13;
    Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "ph.xm");
    std::vector<std::uint8_t> table(256, 0);
    table[0] = table[2] = 1;
    EXPECT_EQ(outcome.after, Expected(before, {0, 2}, table));
    oracle::Verdict verdict = oracle::Equivalent(before, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
}

// The module's own name is taken like any other: the copy goes to a new
// name beside it, and the module is never emptied.
TEST(Extended, AModuleNamedLikeItsTemporaryFile) {
    // Replacing what follows the first dot of "SONG.XM_" with "XM_" gives the same name back, so
    // the usual temporary name is the module itself.
    Bytes module = fixture::Build(XmSong({1}, 2));
    auto outcome = RunOn(module, "SONG.XM_");
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.output;
    EXPECT_EQ(outcome.after, Expected(module, {1}, {0}));
    EXPECT_EQ(outcome.listing, "SONG.XM_");
}

// Only when no file at all can be made beside the module (here: its name
// leaves no room for a longer one, whoever runs the test).
TEST(Extended, TemporaryFileThatCannotBeCreated) {
    tempdir::TempDir dir;
    Bytes module = fixture::Build(XmSong({1}, 2));
    const std::string name = std::string(252, 's') + ".xm";  // 255 bytes; the temporary name needs 256
    fixture::Save(dir / name, module);
    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({name}, options);
    EXPECT_EQ(result.status, 1);
    // The message names the file TempName asks for: 252 letters and ".XM_", 256 bytes in all.
    EXPECT_EQ(result.output, shelltest::OpeningFor(name) + "Can't write temporary file " + std::string(252, 's') + ".XM_\n");
    EXPECT_EQ(fixture::Load(dir / name), module);
    EXPECT_EQ(dir.Listing(), name);
}

TEST(Extended, WriteFailureLeavesTheModuleAndNoTemporaryFile) {
    Song song = XmSong({1, 2}, 3);
    // More samples make the tail longer, so that the copy outgrows the limit set below and a write
    // fails partway.
    song.samples = 6;
    Bytes module = fixture::Build(song);
    run::Options options;
    options.fileSizeLimit = 600;
    auto outcome = RunOn(module, "limit.xm", options);
    // The exit status is the runtime error's number. What the report says after "at " is not
    // compared.
    EXPECT_EQ(outcome.result.status, 101) << outcome.result.output;
    EXPECT_NE(outcome.report.find("Runtime error 101 at "), std::string::npos);
    // The copy is written completely before the rename, so a failure until then cannot touch the
    // module.
    EXPECT_EQ(outcome.after, module);
    EXPECT_EQ(outcome.listing, "limit.xm");
}

TEST(Extended, RenameFailureLeavesTheModuleAndNoTemporaryFile) {
    Bytes module = fixture::Build(XmSong({1}, 2));
    run::Options options;
    options.env["LD_PRELOAD"] = KORVEN_FAIL_RENAME_LIBRARY;
    // The preloaded library comes before the AddressSanitizer runtime, which in a sanitized build
    // would refuse to start; this turns its order check off.
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    auto outcome = RunOn(module, "stuck.xm", options);
    EXPECT_EQ(outcome.result.status, 1);
    // The message with its newline is 40 characters long. A report shorter than that makes the
    // subtraction wrap, and substr then throws, which fails the test as well.
    EXPECT_EQ(outcome.report.substr(outcome.report.size() - 40), "Can't rename temporary file to stuck.xm\n");
    EXPECT_EQ(outcome.after, module);
    EXPECT_EQ(outcome.listing, "stuck.xm");
}

TEST(Extended, PermissionBitsAreKept) {
    // 0664 and 0606 include write bits that a umask of 022 takes from a new file (0664 would
    // become 0644), so the mode must be set on the copy explicitly.
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}, mode_t{0606}}) {
        tempdir::TempDir dir;
        fixture::Save(dir / "p.xm", fixture::Build(XmSong({1}, 2)));
        ::chmod((dir / "p.xm").c_str(), mode);
        run::Options options;
        options.directory = dir.Path().string();
        run::Result result = run::Plain({"p.xm"}, options);
        ASSERT_EQ(result.status, 0) << result.output;
        struct stat status{};
        ::stat((dir / "p.xm").c_str(), &status);
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
        EXPECT_EQ(status.st_mode & 07777, mode);
    }
}

TEST(Extended, OwnerAndGroupAreKeptWherePermitted) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    tempdir::TempDir dir;
    fixture::Save(dir / "owned.xm", fixture::Build(XmSong({1}, 2)));
    // A copy made by root would belong to root, so these ids survive the rename only if the
    // handler hands the copy over first.
    ASSERT_EQ(::chown((dir / "owned.xm").c_str(), 65534, 65534), 0);
    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"owned.xm"}, options);
    ASSERT_EQ(result.status, 0) << result.output;
    struct stat status{};
    ::stat((dir / "owned.xm").c_str(), &status);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
}

struct Named {
    const char* label;
    Song song;
};
void PrintTo(const Named& named, std::ostream* out) { *out << named.label; }

class ExtendedPlayback : public ::testing::TestWithParam<Named> {};

TEST_P(ExtendedPlayback, PlaysAsBefore) { handlertest::ExpectPlaysTheSame(fixture::Build(GetParam().song), "song.xm"); }

std::vector<Named> PlaybackCases() {
    // Makes the basic song first and then lets the case change it. Changes that call OldSong
    // replace the whole song, built from the orders and count already in it, so any other setting
    // has to come after that call or it is lost.
    auto with = [](const char* label, std::vector<std::uint8_t> orders, unsigned patterns, auto change) {
        Song song = XmSong(std::move(orders), patterns);
        change(song);
        return Named{label, song};
    };
    auto none = [](Song&) {};
    return {
        with("example", {2, 0, 2}, 4, none),
        with("all_played", {0, 1, 2}, 3, none),
        with("reversed", {5, 3, 1}, 6, none),
        with("repeats", {4, 4, 1, 4}, 5, none),
        with("first_past_stored", {3, 1, 4, 1}, 4, none),
        with("far_past_stored", {3, 1, 9, 1}, 4, none),
        with("packed_sizes", {1, 3, 4, 5}, 6,
             [](Song& s) {
                 s.channels = 16;
                 s.packedSizeOf = {{0, 4096}, {1, 0}, {2, 4097}, {3, 4096}, {4, 4097}, {5, 8192}};
             }),
        with("short_header", {2, 0}, 3, [](Song& s) { s.headerSize = 20 + 64; }),
        with("pattern_header_13", {2, 0}, 3, [](Song& s) { s.patternHeaderLength = 13; }),
        with("trailing_bytes", {2, 0}, 3, [](Song& s) { s.trailing = Bytes(77, 0xAA); }),
        with("many_patterns", {250, 3, 100}, 255, none),
        // Before 1.04: the instruments' headers first, the sample data last.
        with("v1_02", {2, 0, 2}, 4, [](Song& s) { s = OldSong(0x0102, s.orders, s.patternCount); }),
        with("v1_03", {2, 0, 2}, 4, [](Song& s) { s = OldSong(0x0103, s.orders, s.patternCount); }),
        with("v1_02_one_instrument", {1}, 3, [](Song& s) { s.xmVersion = 0x0102; s.samples = 1; }),
        with("v1_02_no_instruments", {0, 2}, 3, [](Song& s) { s.xmVersion = 0x0102; s.samples = 0; }),
        with("v1_02_only_empty_instruments", {2}, 3,
             [](Song& s) {
                 s.xmVersion = 0x0102;
                 s.samples = 2;
                 // Neither instrument has samples, so their headers stand before the patterns and
                 // no sample data follows them.
                 s.samplesIn = {{0, 0}, {1, 0}};
             }),
        with("v1_03_last_played", {3}, 4, [](Song& s) { s = OldSong(0x0103, s.orders, s.patternCount); }),
        with("v1_02_first_past_stored", {3, 1, 4, 1}, 4,
             [](Song& s) { s = OldSong(0x0102, s.orders, s.patternCount); }),
        with("v1_02_packed_sizes", {1, 3}, 4,
             [](Song& s) {
                 s = OldSong(0x0102, s.orders, s.patternCount);
                 s.channels = 16;
                 // Patterns 0 and 2, of 4097 and 4096 bytes, are dropped; pattern 1, kept between
                 // them, has no packed data at all.
                 s.packedSizeOf = {{0, 4097}, {1, 0}, {2, 4096}};
             }),
        with("v1_02_rows", {0, 2}, 3,
             [](Song& s) {
                 s = OldSong(0x0102, s.orders, s.patternCount);
                 // Version 1.02 stores the row count in one byte as the count less one: 256 rows
                 // are 255 there and one row is 0. The single-row pattern is the one removed.
                 s.rowsOf = {{0, 256}, {1, 1}, {2, 7}};
             }),
        with("v1_03_pattern_header_13", {2, 0}, 3,
             [](Song& s) {
                 s = OldSong(0x0103, s.orders, s.patternCount);
                 s.patternHeaderLength = 13;
             }),
        with("v1_02_sample_header_size_0", {2, 0}, 3,
             [](Song& s) {
                 s = OldSong(0x0102, s.orders, s.patternCount);
                 s.sampleHeaderSize = 0;
             }),
        // libxmp loads no instrument of more than 32 samples, before or
        // after: libopenmpt's walk is the one to follow.
        with("v1_02_33_samples_libxmp_refuses", {2, 0}, 3,
             [](Song& s) {
                 s = OldSong(0x0102, s.orders, s.patternCount);
                 // Replaces the entries OldSong set: the second instrument now has 33 samples, and
                 // the third goes back to the fixture's default.
                 s.samplesIn = {{1, 33}};
             }),
        with("v1_03_trailing_bytes", {2, 0}, 3,
             [](Song& s) {
                 s = OldSong(0x0103, s.orders, s.patternCount);
                 s.trailing = Bytes(77, 0xAA);
             }),
    };
}

// The labels become test names, so each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, ExtendedPlayback, ::testing::ValuesIn(PlaybackCases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
