// Runs killed (SIGKILL, which nothing can catch) at any moment leave no
// file that a later run on the module does not remove: the temporary file
// has no name until it is complete, and a named one that no run holds any
// more is removed by the next run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <random>
#include <thread>

#include "handlers/handler_support.h"
#include "support/held.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using Clock = std::chrono::steady_clock;

constexpr int kHoldUntilKilled = 60000000;

Bytes WithUnused(Format format, std::size_t sampleBytes) {
    Song song;
    song.format = format;
    song.rows = 8;
    song.patternCount = 6;
    song.orders = {5, 0, 2};
    if (format != Format::Extended) song.orders.push_back(255);
    song.samples = 1;
    song.firstSampleLength = sampleBytes;
    if (format == Format::Impulse) song.editHistory = song.patternNames = true;
    return fixture::Build(song);
}

std::string NameFor(Format format) { return "song." + fixture::NameOf(format); }

Bytes CleanResult(const Bytes& module, const std::string& name) {
    auto outcome = handlertest::RunOn(module, name);
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.output;
    return outcome.after;
}

// korven, or korven in a folder that makes no unnamed files.
std::vector<std::string> Korven(const std::string& name, bool named) {
    if (!named) return {run::KorvenBinary(), name};
    // Under AddressSanitizer the preloaded library would come before its
    // runtime, which then refuses to start.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                                    "verify_asan_link_order=0";
    return {"env", std::string("LD_PRELOAD=") + KORVEN_NO_TMPFILE_LIBRARY, "ASAN_OPTIONS=" + asanOptions,
            run::KorvenBinary(), name};
}

// A later run, in a folder of the same kind: a folder's file system either
// makes unnamed files or does not.
int RunKorven(const tempdir::TempDir& dir, const std::string& name, bool named = false) {
    tempdir::TempDir logs;
    return held::Wait(held::Spawn(Korven(name, named), dir.Path().string(), logs / "out"));
}

// A run held at `inject` (with more injections in `more`) and killed there.
void KillHeld(const tempdir::TempDir& dir, const std::string& name, const held::Call& at,
              const std::vector<std::string>& more = {}) {
    tempdir::TempDir logs;
    const std::string inject =
        at.name + ":delay_enter=" + std::to_string(kHoldUntilKilled) + ":when=" + std::to_string(at.occurrence);
    const pid_t strace =
        held::StartInjected({run::KorvenBinary(), name}, dir.Path().string(), inject, logs / "out", "", more);
    const pid_t tracee = held::TraceeOf(strace);
    EXPECT_TRUE(held::WaitUntil([&] { return held::HeldIn(tracee, held::NumberOf(at.name)); })) << at.line;
    // Then strace, which would sit out the hold.
    if (tracee > 0) ::kill(tracee, SIGKILL);
    ::kill(strace, SIGKILL);
    held::Wait(strace);
}

std::vector<held::Call> RecordRun(const Bytes& module, const std::string& name) {
    tempdir::TempDir dir;
    fixture::Save(dir / name, module);
    return held::Record({run::KorvenBinary(), name}, dir.Path().string(), "openat,fsync,linkat,renameat");
}

// A run on song.xm in `dir`, held after its complete temporary file got its
// name and killed before the rename.
void KillAtTheRename(const tempdir::TempDir& dir, const Bytes& module) {
    const auto calls = RecordRun(module, "song.xm");
    const std::size_t rename = held::Find(calls, "renameat(");
    ASSERT_LT(rename, calls.size());
    ASSERT_LT(held::Find(calls, "O_TMPFILE"), calls.size()) << "this file system makes no unnamed files";
    fixture::Save(dir / "song.xm", module);
    KillHeld(dir, "song.xm", calls[rename]);
}

// Killed after the complete file got its name and before the rename: the
// next run on the module finds the module as it was, does the work and
// removes the name.
TEST(Killed, BetweenTheTemporaryNameAndTheRename) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Bytes module = WithUnused(Format::Extended, 1000);
    const Bytes expected = CleanResult(module, "song.xm");
    tempdir::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(KillAtTheRename(dir, module));
    EXPECT_EQ(fixture::Load(dir / "song.xm"), module);
    const std::string left = dir.Listing();
    EXPECT_EQ(left.rfind("song.XM_.", 0), 0u) << left;  // the complete file under its temporary name
    EXPECT_EQ(RunKorven(dir, "song.xm"), 0);
    EXPECT_EQ(fixture::Load(dir / "song.xm"), expected);
    EXPECT_EQ(dir.Listing(), "song.xm");
}

// Where the folder makes no unnamed files (simulated: that open fails), the
// temporary file is named from the start, locked by its run; killed while
// it is written, it is removed by the next run.
TEST(Killed, WhileANamedTemporaryFileIsWritten) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Bytes module = WithUnused(Format::Extended, 1000);
    const Bytes expected = CleanResult(module, "song.xm");
    const auto calls = RecordRun(module, "song.xm");
    const std::size_t unnamed = held::Find(calls, "O_TMPFILE");
    ASSERT_LT(unnamed, calls.size());
    const std::string noUnnamed = "openat:error=EOPNOTSUPP:when=" + std::to_string(calls[unnamed].occurrence);
    held::Call flush = calls[held::Find(calls, "fsync(", unnamed)];
    tempdir::TempDir dir;
    fixture::Save(dir / "song.xm", module);
    KillHeld(dir, "song.xm", flush, {noUnnamed});
    EXPECT_EQ(fixture::Load(dir / "song.xm"), module);
    EXPECT_EQ(dir.Listing().rfind("song.XM_.", 0), 0u) << dir.Listing();
    EXPECT_EQ(RunKorven(dir, "song.xm", true), 0);
    EXPECT_EQ(fixture::Load(dir / "song.xm"), expected);
    EXPECT_EQ(dir.Listing(), "song.xm");
}

// What a later run removes is only what no run holds, of the temporary
// names of that module: a file a live run holds, and files that only look
// alike, stay; the same whether the folder makes unnamed files or not.
class LaterRun : public ::testing::TestWithParam<bool> {};

TEST_P(LaterRun, RemovesOnlyUnheldTemporaryFiles) {
    const bool named = GetParam();
    const Bytes module = WithUnused(Format::Extended, 1000);
    const Bytes expected = CleanResult(module, "song.xm");
    tempdir::TempDir dir;
    fixture::Save(dir / "song.xm", module);
    const Bytes notes = {'n', 'o', 't', 'e', 's'};
    for (const char* name : {"song.XM_.stale1", "song.XM_.held22", "song.XM_", "song.XM_.Upper1", "song.XM_.toolong1",
                             "other.XM_.stale2", "song.XM_.linked"}) {
        fixture::Save(dir / name, notes);
    }
    std::filesystem::create_hard_link(dir / "song.XM_.linked", dir / "a hard link");
    const int held = ::open((dir / "song.XM_.held22").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(RunKorven(dir, "song.xm", named), 0);
    ::close(held);
    EXPECT_EQ(fixture::Load(dir / "song.xm"), expected);
    EXPECT_EQ(dir.Listing(),
              "a hard link other.XM_.stale2 song.XM_ song.XM_.Upper1 song.XM_.held22 song.XM_.linked "
              "song.XM_.toolong1 song.xm");
}

INSTANTIATE_TEST_SUITE_P(Folders, LaterRun, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "named" : "unnamed"); });

// Among thousands of files the folder is not listed: a later run looks at
// the one name a run killed between its link and its rename leaves (the
// same for every run on the module), so a module there is rewritten at the
// cost of a module alone. A leftover of another run under another name
// stays there.
TEST(Killed, InACrowdedFolderALaterRunLooksAtOneName) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Bytes module = WithUnused(Format::Extended, 1000);
    const Bytes expected = CleanResult(module, "song.xm");
    tempdir::TempDir dir;
    handlertest::Crowd(dir);
    const std::string crowd = dir.Listing();
    ASSERT_NO_FATAL_FAILURE(KillAtTheRename(dir, module));
    fixture::Save(dir / "song.XM_.stale1", {'n', 'o', 't', 'e', 's'});
    ASSERT_NE(dir.Listing(), crowd + " song.XM_.stale1 song.xm") << "the killed run left nothing";
    const auto later = held::Record({run::KorvenBinary(), "song.xm"}, dir.Path().string(), "getdents64,renameat");
    EXPECT_LT(held::Find(later, "renameat("), later.size());
    EXPECT_EQ(held::Find(later, "getdents64("), later.size()) << later[held::Find(later, "getdents64(")].line;
    EXPECT_EQ(fixture::Load(dir / "song.xm"), expected);
    EXPECT_EQ(dir.Listing(), crowd + " song.XM_.stale1 song.xm");
}

// The rename moves the file the name holds. Should something take this
// run's file away from its temporary name and another file take the name
// (a user deleting what looks left over, another machine's run through a
// lock this one cannot see), the rename does not carry that file over the
// module: the run ends with "Can't rename temporary file to ", the module
// as it was and the other file where it was put.
TEST(Killed, ARenameMovesOnlyTheRunsOwnFile) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Bytes module = WithUnused(Format::Extended, 1000);
    tempdir::TempDir dir;
    fixture::Save(dir / "song.xm", module);
    tempdir::TempDir logs;
    const pid_t strace = held::StartInjected({run::KorvenBinary(), "song.xm"}, dir.Path().string(),
                                             "linkat:delay_exit=1500000", logs / "out", logs / "errors");
    std::string linked;
    EXPECT_TRUE(held::WaitUntil([&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            if (entry.path().filename().string().rfind("song.XM_.", 0) == 0) linked = entry.path().filename();
        }
        return !linked.empty();
    }));
    const Bytes other = {'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', 's', 'o', 'n', 'g'};
    std::filesystem::remove(dir / linked);
    fixture::Save(dir / linked, other);
    EXPECT_EQ(held::Wait(strace), 1);
    EXPECT_EQ(fixture::Load(dir / "song.xm"), module);
    EXPECT_EQ(fixture::Load(dir / linked), other);
    EXPECT_EQ(dir.Listing(), linked + " song.xm");
    const Bytes errors = fixture::Load(logs / "errors");
    EXPECT_NE(std::string(errors.begin(), errors.end()).find("Can't rename temporary file to "), std::string::npos) << std::string(errors.begin(), errors.end());
}

int KillRuns() {
    const char* runs = std::getenv("KORVEN_KILL_RUNS");
    return runs != nullptr ? std::atoi(runs) : 150;
}

struct Killing {
    Format format;
    bool named;  // the folder makes no unnamed files
};

class KilledAtRandom : public ::testing::TestWithParam<Killing> {};

// SIGKILL at random moments of a run, then a later run to the end: nothing
// is left beside the module. A run that replaces its module by a rename
// leaves the module as it was or the complete result, never anything else.
TEST_P(KilledAtRandom, NothingIsLeftAfterALaterRun) {
    const Format format = GetParam().format;
    const bool named = GetParam().named;
    const std::string name = NameFor(format);
    const Bytes module = WithUnused(format, 2 << 20);
    const Bytes expected = CleanResult(module, name);
    tempdir::TempDir timing;
    fixture::Save(timing / name, module);
    const auto started = Clock::now();
    held::Wait(held::Spawn(Korven(name, named), timing.Path().string(), timing / "out"));
    const long took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    // A run that replaces its module by a rename must leave the original
    // or the result; one that writes in place may be cut short.
    const auto calls = RecordRun(module, name);
    const bool renames = held::Find(calls, "renameat(") < calls.size();

    std::mt19937 random(20261224u + static_cast<unsigned>(format));
    std::uniform_int_distribution<long> moment(0, took + took / 4);
    tempdir::TempDir logs;
    int killed = 0, stale = 0;
    for (int round = 0; round < KillRuns(); ++round) {
        tempdir::TempDir dir;
        fixture::Save(dir / name, module);
        const pid_t pid = held::Spawn(Korven(name, named), dir.Path().string(), logs / "out");
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(pid, SIGKILL);
        killed += held::Wait(pid) == -1;
        stale += dir.Listing() != name;
        const Bytes left = fixture::Load(dir / name);
        if (renames) {
            EXPECT_TRUE(left == module || left == expected) << "round " << round;
        }
        const int status = RunKorven(dir, name, named);
        EXPECT_EQ(dir.Listing(), name) << "round " << round;
        if (renames || left == module) {
            EXPECT_EQ(status, 0) << "round " << round;
            EXPECT_EQ(fixture::Load(dir / name), expected) << "round " << round;
        }
    }
    std::cout << "[ NOTE     ] " << fixture::NameOf(format) << (named ? " (named temporary file)" : "") << ": " << killed << " of " << KillRuns()
              << " runs killed, " << stale << " left a file beside the module\n";
}

INSTANTIATE_TEST_SUITE_P(Formats, KilledAtRandom,
                         ::testing::Values(Killing{Format::Impulse, false}, Killing{Format::Scream, false},
                                           Killing{Format::Extended, false}, Killing{Format::Extended, true}),
                         [](const auto& info) {
                             return fixture::NameOf(info.param.format) + (info.param.named ? "_named" : "");
                         });

}  // namespace
