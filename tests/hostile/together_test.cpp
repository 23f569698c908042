// Runs that meet other runs and other programs: modules whose temporary
// names agree, two runs on one module, one of them held (by strace) at
// chosen moments or killed there, and a program that rewrites the module
// while a run is held between its reads and its write. A song is never
// lost: every module ends as its own complete result, or as the newer file
// another program put there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "handlers/handler_support.h"
#include "support/held.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;
namespace fs = std::filesystem;

// Long enough for the test to act while a run is held, even on a busy
// machine; a run that is killed where it is held is held far longer.
constexpr int kHoldMicroseconds = 2000000;
constexpr int kHoldUntilKilled = 60000000;

Song WithUnused(Format format, unsigned variant = 0) {
    Song song;
    song.format = format;
    song.rows = 8;
    song.patternCount = 6;
    song.orders = {static_cast<std::uint8_t>(5 - variant % 3), 0, static_cast<std::uint8_t>(2 + variant % 2)};
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    song.title = "song " + std::to_string(variant);
    song.samples = 1;
    if (format == Format::Impulse) song.editHistory = song.patternNames = true;
    return song;
}

std::string NameFor(Format format) {
    return "song." + fixture::NameOf(format);
}

// The temporary file a killed run may leave beside the module: "song.IT_"
// and the like, or a name that starts so.
std::string StaleName(Format format) {
    std::string tag = fixture::NameOf(format);
    for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "song." + tag + "_";
}

std::string Label(Format format) {
    return fixture::NameOf(format);
}

using held::Slurp;
using held::Spawn;
using held::StraceWorks;
using held::TraceeOf;
using held::Wait;
using held::WaitUntil;

Bytes CleanResult(const Bytes& module, const std::string& name) {
    auto outcome = RunOn(module, name);
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.output;
    return outcome.after;
}

// The lines of /proc/locks about the file's inode: one that holds a lock,
// and those that wait for it ("->").
int LockLines(const std::string& path, bool waiting) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return 0;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    int count = 0;
    for (std::string line; std::getline(locks, line);) {
        if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos &&
            (line.find("->") != std::string::npos) == waiting) {
            ++count;
        }
    }
    return count;
}

// The system call a process is stopped in, with its arguments.
std::vector<unsigned long long> SyscallOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<unsigned long long> numbers;
    // "running" while it runs.
    for (std::string word; in >> word && std::isdigit(static_cast<unsigned char>(word[0]));) {
        numbers.push_back(std::stoull(word, nullptr, 0));
    }
    return numbers;
}

// Whether the process is held in one of these system calls: strace stops
// it briefly at every call, a delay keeps it in the same call for long.
bool HeldIn(pid_t pid, const std::vector<long>& calls) {
    const auto call = SyscallOf(pid);
    if (call.empty() || std::find(calls.begin(), calls.end(), static_cast<long>(call[0])) == calls.end()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return SyscallOf(pid) == call;
}

// Which pread64 of a run (counted from 1) reads the header and tables back
// just before the write-back: the first one at offset 0.
int CheckingRead(const Bytes& module, const std::string& name) {
    tempdir::TempDir dir, logs;
    fixture::Save(dir / name, module);
    const pid_t pid = Spawn({"strace", "-f", "-o", logs / "trace", "-e", "trace=pread64", run::KorvenBinary(), name},
                            dir.Path().string(), logs / "out");
    EXPECT_EQ(Wait(pid), 0);
    std::ifstream trace(logs / "trace");
    int index = 0;
    for (std::string line; std::getline(trace, line);) {
        // "pid pread64(fd, "...", count, offset)   = got"
        std::string::size_type end = line.rfind(" = ");
        if (line.find("pread64(") == std::string::npos || end == std::string::npos) continue;
        while (end > 0 && line[end - 1] == ' ') --end;
        ++index;
        if (end >= 4 && line.compare(end - 4, 4, ", 0)") == 0) return index;
    }
    return 0;
}

// A moment to hold a run at: strace's injection, and the system call the
// run is then stopped in (for a test that acts while it is held there).
struct Moment {
    std::string label;
    std::string inject;  // the syscall set and when; the delay is added
    std::vector<long> stoppedIn;
};

std::vector<Moment> MomentsOf(Format format, const Bytes& module) {
    std::vector<Moment> moments = {{"locked", "flock:when=1:delay_exit", {SYS_flock}}};
    if (format == Format::Impulse || format == Format::Scream) {
        const int check = CheckingRead(module, NameFor(format));
        EXPECT_GT(check, 0);
        moments.push_back({"checking", "pread64:when=" + std::to_string(check) + ":delay_enter", {SYS_pread64}});
    }
    // The first write of the run is the first into the temporary file (the
    // report goes out at the end); small copies make no copy_file_range.
    moments.push_back({"copying", "pwrite64:when=1:delay_enter", {SYS_pwrite64}});
    moments.push_back({"flushing", "fsync:when=1:delay_enter", {SYS_fsync}});
    moments.push_back(
        {"renaming", "rename,renameat,renameat2:when=1:delay_enter", {SYS_rename, SYS_renameat, SYS_renameat2}});
    return moments;
}

// A run held at a moment for `holdMicroseconds`.
pid_t StartHeld(const Moment& moment, const tempdir::TempDir& dir, const std::string& name, const std::string& output,
                int holdMicroseconds = kHoldMicroseconds) {
    const std::string inject = "inject=" + moment.inject + "=" + std::to_string(holdMicroseconds);
    return Spawn({"strace", "-f", "-o", "/dev/null", "-e", inject, run::KorvenBinary(), name}, dir.Path().string(),
                 output);
}

// What may be in the folder besides the module: a temporary file that a
// killed run had no chance to remove.
bool OnlyTheModule(const tempdir::TempDir& dir, const std::string& name, const std::string& stale) {
    for (auto& entry : fs::directory_iterator(dir.Path())) {
        const std::string file = entry.path().filename().string();
        if (file == name) continue;
        if (!stale.empty() && file.rfind(stale, 0) == 0) continue;
        return false;
    }
    return true;
}

TEST(Together, EightXmModulesWithOneTemporaryNameSideBySide) {
    constexpr unsigned kModules = 8;
    std::vector<Bytes> modules, expected;
    for (unsigned i = 0; i < kModules; ++i) {
        Song song = WithUnused(Format::Extended, i);
        song.firstSampleLength = 1 << 20;
        modules.push_back(fixture::Build(song));
        expected.push_back(CleanResult(modules.back(), "song.xm"));
    }
    tempdir::TempDir logs;
    for (int trial = 0; trial < 5; ++trial) {
        tempdir::TempDir dir;
        std::string listing;
        for (unsigned i = 0; i < kModules; ++i) {
            const std::string name = "song.v" + std::to_string(i + 1) + ".xm";
            fixture::Save(dir / name, modules[i]);
            listing += (i ? " " : "") + name;
        }
        std::vector<pid_t> runs;
        for (unsigned i = 0; i < kModules; ++i) {
            runs.push_back(Spawn({run::KorvenBinary(), "song.v" + std::to_string(i + 1) + ".xm"}, dir.Path().string(),
                                 logs / ("out" + std::to_string(i))));
        }
        for (unsigned i = 0; i < kModules; ++i) EXPECT_EQ(Wait(runs[i]), 0) << "trial " << trial << ", module " << i;
        for (unsigned i = 0; i < kModules; ++i) {
            EXPECT_EQ(fixture::Load(dir / ("song.v" + std::to_string(i + 1) + ".xm")), expected[i])
                << "trial " << trial << ": module " << i + 1 << " is not its own song";
        }
        EXPECT_EQ(dir.Listing(), listing) << "trial " << trial;
    }
}

class TwoRunsOnOneModule : public ::testing::TestWithParam<Format> {};

// The second run waits for the first, held at each moment in turn, and then
// finds the first one's result: nothing left to remove.
TEST_P(TwoRunsOnOneModule, TakeTurns) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Format format = GetParam();
    const std::string name = NameFor(format);
    const Bytes module = fixture::Build(WithUnused(format));
    const Bytes expected = CleanResult(module, name);
    for (const Moment& moment : MomentsOf(format, module)) {
        tempdir::TempDir dir, logs;
        fixture::Save(dir / name, module);
        const pid_t first = StartHeld(moment, dir, name, logs / "first");
        ASSERT_TRUE(WaitUntil([&] { return LockLines(dir / name, false) == 1; })) << moment.label;
        const pid_t second = Spawn({run::KorvenBinary(), name}, dir.Path().string(), logs / "second");
        EXPECT_TRUE(WaitUntil([&] { return LockLines(dir / name, true) == 1; })) << moment.label;
        EXPECT_EQ(Wait(first), 0) << moment.label << "\n" << Slurp(logs / "first");
        EXPECT_EQ(Wait(second), 0) << moment.label << "\n" << Slurp(logs / "second");
        EXPECT_EQ(fixture::Load(dir / name), expected) << moment.label;
        EXPECT_EQ(dir.Listing(), name) << moment.label;
        const std::string report = Slurp(logs / "second");
        EXPECT_TRUE(report.find("\n0 patterns killed") != std::string::npos ||
                    report.find("they are all used!") != std::string::npos)
            << moment.label << "\n" << report;
    }
}

// The first run is killed where it is held; the second then does the whole
// work on the module as the first left it.
TEST_P(TwoRunsOnOneModule, OneKilledWhileHeld) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Format format = GetParam();
    const std::string name = NameFor(format);
    const Bytes module = fixture::Build(WithUnused(format));
    const Bytes expected = CleanResult(module, name);
    for (const Moment& moment : MomentsOf(format, module)) {
        tempdir::TempDir dir, logs;
        fixture::Save(dir / name, module);
        const pid_t first = StartHeld(moment, dir, name, logs / "first", kHoldUntilKilled);
        const pid_t tracee = TraceeOf(first);
        EXPECT_TRUE(WaitUntil([&] { return LockLines(dir / name, false) == 1; })) << moment.label;
        const pid_t second = Spawn({run::KorvenBinary(), name}, dir.Path().string(), logs / "second");
        EXPECT_TRUE(WaitUntil([&] { return LockLines(dir / name, true) == 1; })) << moment.label;
        EXPECT_TRUE(WaitUntil([&] { return HeldIn(tracee, moment.stoppedIn); })) << moment.label;
        // Then strace, which would sit out the hold; were korven not found,
        // it then goes on untraced.
        if (tracee > 0) ::kill(tracee, SIGKILL);
        ::kill(first, SIGKILL);
        Wait(first);
        EXPECT_EQ(Wait(second), 0) << moment.label << "\n" << Slurp(logs / "second");
        EXPECT_EQ(fixture::Load(dir / name), expected) << moment.label;
        EXPECT_TRUE(OnlyTheModule(dir, name, StaleName(format))) << moment.label << ": " << dir.Listing();
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TwoRunsOnOneModule, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return Label(info.param); });

// A run that waits for another still ends at Ctrl-C, touching nothing.
TEST(Together, AWaitingRunEndsAtABreak) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Bytes module = fixture::Build(WithUnused(Format::Impulse));
    const Bytes expected = CleanResult(module, "song.it");
    tempdir::TempDir dir, logs;
    fixture::Save(dir / "song.it", module);
    const Moment locked{"locked", "flock:when=1:delay_exit", {SYS_flock}};
    const pid_t first = StartHeld(locked, dir, "song.it", logs / "first");
    ASSERT_TRUE(WaitUntil([&] { return LockLines(dir / "song.it", false) == 1; }));
    const pid_t second = Spawn({run::KorvenBinary(), "song.it"}, dir.Path().string(), logs / "second");
    ASSERT_TRUE(WaitUntil([&] { return LockLines(dir / "song.it", true) == 1; }));
    ::kill(second, SIGINT);
    int ended = 0;
    ::waitpid(second, &ended, 0);
    EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGINT) << ended;
    const std::string report = Slurp(logs / "second");
    EXPECT_EQ(report.substr(report.size() - 3), "^C\n") << report;
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(fixture::Load(dir / "song.it"), expected);
}

// Once the report is out, a run waiting for a key at the closing prompt
// holds no lock: another run need not wait for that key.
TEST(Together, NoLockWhileThePromptWaits) {
    for (Format format : {Format::Impulse, Format::Extended}) {
        Song song = WithUnused(format);
        song.orders = {2, 0, 1};  // nothing to remove: the module stays the file that was locked
        song.patternCount = 3;
        if (fixture::HasMarkers(format)) song.orders.push_back(255);
        tempdir::TempDir dir;
        const std::string name = NameFor(format);
        fixture::Save(dir / name, fixture::Build(song));
        run::Options options;
        options.directory = dir.Path().string();
        run::Pty session({name}, options);
        EXPECT_TRUE(session.WaitFor(format == Format::Extended ? "patterns killed" : "all used!", 10000)) << Label(format);
        EXPECT_TRUE(WaitUntil([&] { return LockLines(dir / name, false) == 0; }, 3000)) << Label(format);
        EXPECT_TRUE(session.Pump(100)) << Label(format) << ": the prompt should still be waiting";
        session.Send(" ");
        EXPECT_EQ(session.Finish().status, 0) << Label(format);
    }
}

// Another program writes a newer module while a run is held after its
// reads: the run notices, says so, and leaves the newer module alone.
struct Rewrite {
    const char* label;
    Format format;
    bool inPlace;  // the same file rewritten, or a new file renamed over the name
};
void PrintTo(const Rewrite& rewrite, std::ostream* out) { *out << rewrite.label; }

class AnotherProgram : public ::testing::TestWithParam<Rewrite> {};

TEST_P(AnotherProgram, TheNewerModuleSurvives) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Rewrite& rewrite = GetParam();
    const std::string name = NameFor(rewrite.format);
    const Bytes module = fixture::Build(WithUnused(rewrite.format));
    Song newerSong = WithUnused(rewrite.format, 1);
    newerSong.orders.insert(newerSong.orders.begin(), 1);
    const Bytes newer = fixture::Build(newerSong);
    // The last moment before the run looks again at what it read.
    const bool rewritten = rewrite.format == Format::Extended || rewrite.format == Format::ProTracker;
    const std::string wanted = rewritten ? "flushing" : "checking";
    Moment held;
    for (const Moment& moment : MomentsOf(rewrite.format, module)) {
        if (moment.label == wanted) held = moment;
    }
    tempdir::TempDir dir, logs;
    fixture::Save(dir / name, module);
    const pid_t run = StartHeld(held, dir, name, logs / "run", 3 * kHoldMicroseconds / 2);
    const pid_t tracee = TraceeOf(run);
    ASSERT_TRUE(WaitUntil([&] { return HeldIn(tracee, held.stoppedIn); })) << held.label;
    if (rewrite.inPlace) {
        fixture::Save(dir / name, newer);
    } else {
        fixture::Save(dir / ".newer", newer);
        fs::rename(dir / ".newer", dir / name);
    }
    EXPECT_EQ(Wait(run), 3) << Slurp(logs / "run");
    EXPECT_NE(Slurp(logs / "run").find(
                  "Can't handle this module: it changed while KORVEN worked on it; it is left as it was\n"),
              std::string::npos)
        << Slurp(logs / "run");
    EXPECT_EQ(fixture::Load(dir / name), newer);
    EXPECT_EQ(dir.Listing(), name);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, AnotherProgram,
                         ::testing::Values(Rewrite{"it_in_place", Format::Impulse, true},
                                           Rewrite{"it_replaced", Format::Impulse, false},
                                           Rewrite{"s3m_in_place", Format::Scream, true},
                                           Rewrite{"s3m_replaced", Format::Scream, false},
                                           Rewrite{"xm_in_place", Format::Extended, true},
                                           Rewrite{"xm_replaced", Format::Extended, false},
                                           Rewrite{"mod_in_place", Format::ProTracker, true},
                                           Rewrite{"mod_replaced", Format::ProTracker, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
