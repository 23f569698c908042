// Damaged and hostile input across all three handlers: modules cut short at
// every byte, failing writes, odd files and names. Nothing may crash, and the
// module is either left as it was or becomes one that plays as before.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "handlers/handler_support.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;

Song Small(Format format) {
    Song song;
    song.format = format;
    song.rows = 8;
    song.patternCount = 4;
    song.orders = {3, 0, 2};
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    song.samples = 1;
    if (format == Format::Impulse) song.editHistory = song.patternNames = song.channelNames = true;
    return song;
}

std::string NameFor(Format format) {
    return "cut." + fixture::NameOf(format);
}

// The bytes each handler reads before it writes anything: a cut inside them
// is a short read; past them the handler may well succeed.
std::size_t ReadEnd(const Bytes& module, Format format) {
    switch (format) {
        case Format::Impulse: return fixture::it::LayoutOf(module).afterTable;
        case Format::Scream: return fixture::s3m::LayoutOf(module).afterTable;
        case Format::Extended: return fixture::xm::LayoutOf(module).afterPatterns;
        case Format::ProTracker: return fixture::mod::LayoutOf(module).samples;
    }
    return 0;
}

// The driver reads up to this much of any file before it hands it on.
constexpr std::size_t kDetection = 192;

// Tables that end past the bytes the driver reads first, so that some cuts
// are short reads of the handler's own.
Song ReachingPastDetection(Format format) {
    Song song = Small(format);
    if (format == Format::Scream) song.orders.insert(song.orders.begin() + 3, 100, 254);
    // A MOD is long before anything is cut (its header alone is 1084 bytes):
    // two channels and three patterns keep the cuts few enough.
    if (format == Format::ProTracker) {
        song.channels = 2;
        song.patternCount = 3;
        song.orders = {2, 0};
    }
    return song;
}

// The bytes detection needs to see the signature: a file cut shorter is no
// module at all.
std::size_t SignatureEnd(Format format) {
    switch (format) {
        case Format::Impulse: return 4;
        case Format::Scream: return 48;
        case Format::Extended: return 17;
        case Format::ProTracker: return fixture::mod::kPatterns;
    }
    return 0;
}

class CutAtEveryByte : public ::testing::TestWithParam<Format> {};

TEST_P(CutAtEveryByte, ShortReadsLeaveTheModuleAndNothingElse) {
    const Format format = GetParam();
    const Bytes module = fixture::Build(ReachingPastDetection(format));
    const std::size_t readEnd = ReadEnd(module, format);
    ASSERT_GT(readEnd, kDetection);
    tempdir::TempDir dir;
    const std::string name = NameFor(format);
    run::Options options;
    options.directory = dir.Path().string();
    for (std::size_t length = 0; length < module.size(); ++length) {
        const Bytes cut(module.begin(), module.begin() + static_cast<long>(length));
        fixture::Save(dir / name, cut);
        run::Result result = run::Plain({name}, options);
        const Bytes after = fixture::Load(dir / name);
        ASSERT_EQ(dir.Listing(), name) << "cut at " << length;
        ASSERT_EQ(result.signal, 0) << "cut at " << length;
        if (length < SignatureEnd(format)) {
            ASSERT_EQ(result.status, 1) << "cut at " << length << "\n" << result.output;
            ASSERT_EQ(result.output, shelltest::OpeningFor(name) + "Can't recognize format\n") << "cut at " << length;
            ASSERT_EQ(after, cut) << "cut at " << length;
        } else if (length < readEnd) {
            ASSERT_EQ(result.status, 100) << "cut at " << length << "\n" << result.output;
            ASSERT_EQ(after, cut) << "cut at " << length;
        } else {
            ASSERT_TRUE(result.status == 0 || result.status == 3) << "cut at " << length << "\n" << result.output;
            if (result.status == 3) {
                ASSERT_EQ(after, cut) << "cut at " << length;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CutAtEveryByte,
                         ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return fixture::NameOf(info.param); });

// A file-size limit makes the write-back fail part way; the bytes already
// written are put back, so the module stays as it was.
TEST(Damage, WriteFailuresLeaveEveryFormatIntact) {
    for (Format format : fixture::kAllFormats) {
        const Bytes module = fixture::Build(Small(format));
        run::Options options;
        options.fileSizeLimit = 100;
        auto outcome = RunOn(module, NameFor(format), options);
        EXPECT_EQ(outcome.result.status, 101) << outcome.result.output;
        EXPECT_EQ(outcome.after, module);
        EXPECT_EQ(outcome.listing, NameFor(format));
    }
}

// Each write of an IT rewrite whose block moves fails in turn (strace makes
// it a full disk): whichever it hits, the module is as it was and no
// temporary file is left.
TEST(Damage, EveryFailingWriteOfAMovingBlockLeavesTheModule) {
    if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
    Song song = Small(Format::Impulse);
    song.editHistoryEntries = 40000;  // a block of three buffers and more
    const Bytes module = fixture::Build(song);
    tempdir::TempDir dir, logs;
    // The leak check cannot run under a tracer.
    const std::string command =
        "cd '" + dir.Path().string() + "' && ASAN_OPTIONS=detect_leaks=0 strace -f -o '" + (logs / "trace") + "' ";
    const std::string korven = " '" + run::KorvenBinary() + "' cut.it >'" + (logs / "out") + "' 2>&1";
    fixture::Save(dir / "cut.it", module);
    // Each call that writes the result, counted as strace counts it: by
    // system call, whatever file it is for.
    const std::vector<std::string> calls = {"write", "pwrite64", "copy_file_range"};
    ASSERT_EQ(std::system((command + "-y -e trace=write,pwrite64,copy_file_range" + korven).c_str()), 0);
    std::vector<std::pair<std::string, int>> writes;
    std::map<std::string, int> seen;
    std::ifstream trace(logs / "trace");
    for (std::string line; std::getline(trace, line);) {
        for (const std::string& call : calls) {
            if (line.find(" " + call + "(") == std::string::npos) continue;
            const int index = ++seen[call];
            // The temporary file: named from "cut.IT_", or unnamed ("#inode").
            const std::string::size_type to = line.rfind('<');
            if (to == std::string::npos) continue;
            const std::string target = line.substr(to);
            const bool temporary = target.find("cut.IT_") != std::string::npos || target.find("/#") != std::string::npos;
            if (temporary) writes.push_back({call, index});
        }
    }
    ASSERT_GE(writes.size(), 2u);  // the tables, the block and the data after it
    for (const auto& [call, index] : writes) {
        fixture::Save(dir / "cut.it", module);
        const std::string inject = "-e inject=" + call + ":error=ENOSPC:when=" + std::to_string(index);
        const int status = std::system((command + inject + korven).c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << call << " " << index;
        EXPECT_EQ(fixture::Load(dir / "cut.it"), module) << call << " " << index;
        EXPECT_EQ(dir.Listing(), "cut.it");
    }
}

// Where a small file system can be made (root, and mounts allowed), a full
// disk is a short write for the XM copy, and the module stays.
TEST(Damage, FullFileSystem) {
    tempdir::TempDir dir;
    const std::string mountPoint = dir / "small";
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    Song song = Small(Format::Extended);
    song.firstSampleLength = 150 * 1024;
    const Bytes module = fixture::Build(song);
    fixture::Save(mountPoint + "/full.xm", module);
    run::Options options;
    options.directory = mountPoint;
    run::Result result = run::Plain({"full.xm"}, options);
    const Bytes after = fixture::Load(mountPoint + "/full.xm");
    const bool onlyModule = std::distance(std::filesystem::directory_iterator(mountPoint),
                                          std::filesystem::directory_iterator()) == 1;
    ::umount(mountPoint.c_str());
    EXPECT_EQ(result.status, 101) << result.output;
    EXPECT_EQ(after, module);
    EXPECT_TRUE(onlyModule);
}

// A link stays a link in every format; the file it names is the module.
TEST(Damage, SymbolicLinks) {
    for (Format format : {Format::Impulse, Format::Scream, Format::Extended}) {
        tempdir::TempDir dir;
        const Bytes module = fixture::Build(Small(format));
        fixture::Save(dir / "target", module);
        std::filesystem::create_symlink("target", dir.Path() / "link");
        run::Options options;
        options.directory = dir.Path().string();
        run::Result result = run::Plain({"link"}, options);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "link"));
        EXPECT_EQ(std::filesystem::read_symlink(dir.Path() / "link"), "target");
        EXPECT_NE(fixture::Load(dir / "target"), module);
        EXPECT_TRUE(oracle::Equivalent(module, fixture::Load(dir / "target")).equivalent);
        EXPECT_EQ(dir.Listing(), "link target");
    }
}

TEST(Damage, NamesWithBlanksNonAsciiBytesAndALeadingDash) {
    for (const std::string name : {"my song.it", "\xe9t\xe9 \x1b[2J.s3m", "-x.xm", "--help"}) {
        const Format format = name.ends_with(".s3m") ? Format::Scream
                              : name.ends_with(".xm") ? Format::Extended
                                                      : Format::Impulse;
        const Bytes module = fixture::Build(Small(format));
        auto outcome = RunOn(module, name);
        EXPECT_EQ(outcome.result.status, 0) << outcome.result.output;
        EXPECT_NE(outcome.after, module) << name;
        EXPECT_EQ(outcome.result.output.find('\x1b'), std::string::npos);
        EXPECT_EQ(outcome.listing, name);
    }
    // A name that does not exist is shown as typed, with its stray byte and
    // its control character spelled out, never sent as they are.
    run::Result missing = run::Plain({"\xe9\x1b[31m.it"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("Can't open \\xe9\\x1b[31m.it\n"), std::string::npos) << missing.output;
}

TEST(Damage, ReadOnlyFolderKeepsTheXmModule) {
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
    tempdir::TempDir dir;
    const Bytes module = fixture::Build(Small(Format::Extended));
    fixture::Save(dir / "ro.xm", module);
    ::chmod(dir.Path().c_str(), 0555);
    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"ro.xm"}, options);
    ::chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Can't write temporary file ro.XM_"), std::string::npos);
    EXPECT_EQ(fixture::Load(dir / "ro.xm"), module);
}

}  // namespace
