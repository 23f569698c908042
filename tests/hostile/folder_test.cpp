// Root runs korven on a module in a folder another user owns, and that user
// swaps a folder of the path for a symbolic link to a folder only root may
// enter while the run is held at one system call after another. The run
// opened one folder and works in it alone: root's own module there never
// changes and nothing appears beside it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/fixture.h"
#include "support/held.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace {

using fixture::Bytes;
using fixture::Format;
namespace fs = std::filesystem;

constexpr int kHoldMicroseconds = 500000;
// Calls of a run that a swap may come before; reads and status calls are
// many, so only some of them are taken.
constexpr const char* kCalls =
    "openat,newfstatat,flock,getdents64,read,pread64,pwrite64,copy_file_range,fsync,linkat,renameat,renameat2,"
    "fchown,fchmod,unlinkat";
constexpr int kEveryNthRead = 6;

Bytes SongOf(Format format, unsigned variant) {
    fixture::Song song;
    song.format = format;
    song.rows = 8;
    song.patternCount = 5;
    song.orders = {static_cast<std::uint8_t>(4 - variant), 0};
    if (format != Format::Extended) song.orders.push_back(255);
    song.title = variant == 0 ? "the other user's" : "root's own";
    song.samples = 1;
    return fixture::Build(song);
}

bool Sh(const std::string& line) { return std::system(line.c_str()) == 0; }

struct Tree {
    tempdir::TempDir base;
    std::string name;      // the module as root names it, from base
    std::string rootOnly;  // root's folder, mode 700
    std::string rootsModule;
};

bool MakeTree(Tree& tree, Format format, const Bytes& theirs, const Bytes& roots, uid_t nobody) {
    const std::string file = "victim." + fixture::NameOf(format);
    const fs::path& base = tree.base.Path();
    fs::create_directories(base / "share/evil/sub");
    fs::create_directory(base / "rootonly");
    fixture::Save((base / "share/evil/sub" / file).string(), theirs);
    fixture::Save((base / "rootonly" / file).string(), roots);
    if (::chmod(base.c_str(), 0755) != 0 || ::chmod((base / "rootonly").c_str(), 0700) != 0) return false;
    for (const char* owned : {"share/evil", "share/evil/sub"}) {
        if (::chown((base / owned).c_str(), nobody, static_cast<gid_t>(-1)) != 0) return false;
    }
    if (::chown((base / "share/evil/sub" / file).c_str(), nobody, static_cast<gid_t>(-1)) != 0) return false;
    tree.name = "share/evil/sub/" + file;
    tree.rootOnly = (base / "rootonly").string();
    tree.rootsModule = (base / "rootonly" / file).string();
    return true;
}

// The other user's move: the folder goes, a link to root's folder takes its name.
std::string SwapLine(const Tree& tree) {
    return "runuser -u nobody -- /bin/sh -c 'cd \"" + (tree.base.Path() / "share/evil").string() +
           "\" && mv sub sub.old && ln -s \"" + tree.rootOnly + "\" sub'";
}

class SwappedFolder : public ::testing::TestWithParam<Format> {};

TEST_P(SwappedFolder, RootsFilesNeverChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root beside another user";
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr || !Sh("runuser -u nobody -- true 2>/dev/null")) GTEST_SKIP() << "cannot run as nobody";
    const Format format = GetParam();
    const Bytes theirs = SongOf(format, 0), roots = SongOf(format, 1);

    // Every moment after the run has opened the module's folder.
    std::vector<held::Call> moments;
    {
        Tree tree;
        ASSERT_TRUE(MakeTree(tree, format, theirs, roots, user->pw_uid));
        const auto calls = held::Record({run::KorvenBinary(), tree.name}, tree.base.Path().string(), kCalls);
        // From the first look at the path on (the folder's open, or the
        // module's for a run that opens no folder).
        std::size_t opened = held::Find(calls, "openat(AT_FDCWD, \"share/evil/sub/\", O_RDONLY");
        if (opened == calls.size()) opened = held::Find(calls, "openat(AT_FDCWD, \"share/evil/sub/victim");
        ASSERT_LT(opened, calls.size()) << "the run never opened the module";
        int reads = 0;
        for (std::size_t i = opened + 1; i < calls.size(); ++i) {
            const bool many = calls[i].name == "pread64" || calls[i].name == "read" || calls[i].name == "newfstatat";
            if (many && reads++ % kEveryNthRead != 0) continue;
            if (held::NumberOf(calls[i].name) >= 0) moments.push_back(calls[i]);
        }
        ASSERT_FALSE(moments.empty());
    }
    for (const held::Call& moment : moments) {
        const std::string label = moment.name + " #" + std::to_string(moment.occurrence) + ": " + moment.line;
        Tree tree;
        ASSERT_TRUE(MakeTree(tree, format, theirs, roots, user->pw_uid));
        struct stat before{};
        ASSERT_EQ(::stat(tree.rootsModule.c_str(), &before), 0);
        tempdir::TempDir logs;
        const std::string inject = moment.name + ":delay_enter=" + std::to_string(kHoldMicroseconds) +
                                   ":when=" + std::to_string(moment.occurrence);
        const pid_t strace = held::StartInjected({run::KorvenBinary(), tree.name}, tree.base.Path().string(),
                                                 inject, logs / "out");
        const pid_t tracee = held::TraceeOf(strace);
        const bool isHeld = held::WaitUntil([&] { return held::HeldIn(tracee, held::NumberOf(moment.name)); });
        EXPECT_TRUE(isHeld) << label;
        EXPECT_TRUE(Sh(SwapLine(tree))) << label;
        held::Wait(strace);
        struct stat after{};
        ASSERT_EQ(::stat(tree.rootsModule.c_str(), &after), 0) << label;
        EXPECT_EQ(after.st_ino, before.st_ino) << label;
        EXPECT_EQ(after.st_uid, before.st_uid) << label;
        EXPECT_EQ(fixture::Load(tree.rootsModule), roots) << label << "\n" << held::Slurp(logs / "out");
        std::string listing;
        for (const auto& entry : fs::directory_iterator(tree.rootOnly)) listing += entry.path().filename().string() + " ";
        EXPECT_EQ(listing, fs::path(tree.rootsModule).filename().string() + " ") << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SwappedFolder, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return fixture::NameOf(info.param); });

}  // namespace
