// Faults of the system under a run, injected by strace: a file system that
// keeps no locks, and a disk that fails a read or a write. The module is
// never damaged, and the run says what happened.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "handlers/handler_support.h"
#include "support/held.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;

constexpr int kHoldMicroseconds = 700000;
constexpr int kEveryNthRead = 8;  // reads are many: only some are held
constexpr const char* kNoLocks = "flock:error=ENOLCK";

Song WithUnused(Format format) {
    Song song;
    song.format = format;
    song.rows = 8;
    song.patternCount = 6;
    song.orders = {5, 0, 2};
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    song.samples = 2;
    if (format == Format::Impulse) song.editHistory = song.patternNames = true;
    return song;
}

std::string NameFor(Format format) { return "song." + fixture::NameOf(format); }

Bytes CleanResult(const Bytes& module, const std::string& name) {
    auto outcome = handlertest::RunOn(module, name);
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.output;
    return outcome.after;
}

std::vector<held::Call> RecordRun(const Bytes& module, const std::string& name, const std::string& calls) {
    tempdir::TempDir dir;
    fixture::Save(dir / name, module);
    return held::Record({run::KorvenBinary(), name}, dir.Path().string(), calls);
}

// Whether the run replaces its module by a rename (rather than writing it
// in place): only then can two runs without a lock never damage it.
bool Renames(const std::vector<held::Call>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const held::Call& c) { return c.name.rfind("rename", 0) == 0; });
}

class NoLock : public ::testing::TestWithParam<Format> {};

// Two runs where flock fails: the first is held at one moment after another
// while the second does the whole work. Each says that it has no lock; the
// module ends as the one complete result.
TEST_P(NoLock, TwoRunsHeldAtChosenMomentsDoNoDamage) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Format format = GetParam();
    const std::string name = NameFor(format);
    const Bytes module = fixture::Build(WithUnused(format));
    const Bytes expected = CleanResult(module, name);
    const auto calls = RecordRun(module, name, "flock,read,pread64,pwrite64,copy_file_range,fsync,linkat,renameat");
    std::vector<held::Call> moments;
    const std::size_t locked = held::Find(calls, "flock(");
    ASSERT_LT(locked, calls.size());
    moments.push_back(calls[locked]);
    // A run that writes in place cannot be made safe without a lock once it
    // has looked at the module for the last time (its read at offset 0
    // before the first write): there only the moments up to that look are
    // held.
    const bool renames = Renames(calls);
    std::size_t last = calls.size();
    if (!renames) {
        last = held::Find(calls, "pwrite64(");
        while (last > locked && !(calls[last - 1].name == "pread64" && calls[last - 1].line.find(", 0) ") != std::string::npos)) {
            --last;
        }
        std::cout << "[ NOTE     ] " << name << " is written in place: held only up to its last look before the writes\n";
    }
    int reads = 0;
    for (std::size_t i = locked + 1; i < last; ++i) {
        const std::string& call = calls[i].name;
        const bool read = call == "pread64" || call == "read";
        if (read && i + 1 != last && reads++ % kEveryNthRead != 0) continue;
        if (read || call == "copy_file_range" || call == "fsync" || call.rfind("rename", 0) == 0 || call == "linkat") {
            moments.push_back(calls[i]);
        }
    }
    const std::string warning = "korven: " + name + ": could not lock the module (No locks available); going on without a lock\n";
    for (const held::Call& moment : moments) {
        const std::string label = moment.name + " #" + std::to_string(moment.occurrence);
        tempdir::TempDir dir, logs;
        fixture::Save(dir / name, module);
        const std::string hold = "delay_enter=" + std::to_string(kHoldMicroseconds) +
                                 ":when=" + std::to_string(moment.occurrence);
        const std::vector<std::string> args = {run::KorvenBinary(), name};
        // strace takes one injection per call: the held flock fails as well.
        const pid_t first =
            moment.name == "flock"
                ? held::StartInjected(args, dir.Path().string(), std::string(kNoLocks) + ":" + hold, logs / "first",
                                      logs / "first.err")
                : held::StartInjected(args, dir.Path().string(), kNoLocks, logs / "first", logs / "first.err",
                                      {moment.name + ":" + hold});
        const pid_t tracee = held::TraceeOf(first);
        if (moment.name == "flock") {
            // A failed call is no call of that number any more while held.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
            EXPECT_TRUE(held::WaitUntil([&] { return held::HeldIn(tracee, held::NumberOf(moment.name)); })) << label;
        }
        const pid_t second = held::StartInjected(args, dir.Path().string(), kNoLocks, logs / "second", logs / "second.err");
        EXPECT_EQ(held::Wait(second), 0) << label << "\n" << held::Slurp(logs / "second");
        const int firstStatus = held::Wait(first);
        EXPECT_TRUE(firstStatus == 0 || firstStatus == 3) << label << "\n" << held::Slurp(logs / "first");
        EXPECT_EQ(fixture::Load(dir / name), expected) << label << "\n" << held::Slurp(logs / "first");
        EXPECT_EQ(dir.Listing(), name) << label;
        // The warning first, once; a refused run says why after it.
        EXPECT_EQ(held::Slurp(logs / "first.err").rfind(warning, 0), 0u) << label << "\n" << held::Slurp(logs / "first.err");
        EXPECT_EQ(held::Slurp(logs / "second.err"), warning) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, NoLock, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return fixture::NameOf(info.param); });

class DiskErrors : public ::testing::TestWithParam<Format> {};

// EIO at every read and write of a run, one call at a time, and (for a run
// that replaces its module by a rename) from that call on: until the module
// is replaced it stays as it was, and the report names the I/O error.
TEST_P(DiskErrors, EveryCallOfARun) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Format format = GetParam();
    const std::string name = NameFor(format);
    Song song = WithUnused(format);
    song.firstSampleLength = 300000;  // reads and copies in more than one part
    const Bytes module = fixture::Build(song);
    const Bytes expected = CleanResult(module, name);
    const auto calls =
        RecordRun(module, name, "openat,read,pread64,write,pwrite64,copy_file_range,fsync,fdatasync,renameat");
    const std::size_t opened = held::Find(calls, "\"" + name + "\", O_RDWR");
    ASSERT_LT(opened, calls.size());
    const bool renames = Renames(calls);
    std::size_t committed = calls.size();  // the rename, or the report after an in-place write
    for (std::size_t i = opened; i < calls.size() && committed == calls.size(); ++i) {
        if (calls[i].name.rfind("rename", 0) == 0 || calls[i].line.rfind("write(1,", 0) == 0) committed = i;
    }
    int runs = 0;
    for (std::size_t i = opened + 1; i < calls.size(); ++i) {
        const held::Call& call = calls[i];
        if (call.name == "openat" || call.name.rfind("rename", 0) == 0) continue;
        for (const char* from : {"", "+"}) {
            if (*from == '+' && !renames) continue;
            const std::string label = call.name + " #" + std::to_string(call.occurrence) + from + ": " + call.line;
            tempdir::TempDir dir, logs;
            fixture::Save(dir / name, module);
            const std::string inject = call.name + ":error=EIO:when=" + std::to_string(call.occurrence) + from;
            const int status = held::Wait(
                held::StartInjected({run::KorvenBinary(), name}, dir.Path().string(), inject, logs / "out"));
            const std::string output = held::Slurp(logs / "out");
            const Bytes after = fixture::Load(dir / name);
            ++runs;
            if (i < committed) {
                EXPECT_EQ(after, module) << label << "\n" << output;
                EXPECT_EQ(status, EIO) << label << "\n" << output;
                // Once every write fails, so does the report's.
                if (*from == '\0') {
                    EXPECT_NE(output.find("Runtime error 005 at "), std::string::npos) << label << "\n" << output;
                }
            } else {
                EXPECT_EQ(after, expected) << label << "\n" << output;
            }
            EXPECT_EQ(dir.Listing(), name) << label;
        }
    }
    EXPECT_GT(runs, 3);
}

// EIO on the flush of the folder after the rename: the module already
// bears the result, but the rename may not be on the disk, so the run does
// not say it succeeded.
TEST_P(DiskErrors, FolderFlushAfterTheRename) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Format format = GetParam();
    const std::string name = NameFor(format);
    const Bytes module = fixture::Build(WithUnused(format));
    const Bytes expected = CleanResult(module, name);
    const auto calls = RecordRun(module, name, "fsync,renameat");
    const std::size_t renamed = held::Find(calls, "renameat(");
    ASSERT_LT(renamed, calls.size());
    std::size_t flush = renamed + 1;
    while (flush < calls.size() && calls[flush].name != "fsync") ++flush;
    ASSERT_LT(flush, calls.size()) << "no flush after the rename";
    tempdir::TempDir dir, logs;
    fixture::Save(dir / name, module);
    const std::string inject = "fsync:error=EIO:when=" + std::to_string(calls[flush].occurrence);
    const int status =
        held::Wait(held::StartInjected({run::KorvenBinary(), name}, dir.Path().string(), inject, logs / "out"));
    const std::string output = held::Slurp(logs / "out");
    EXPECT_EQ(status, EIO) << output;
    EXPECT_NE(output.find("Runtime error 005 at "), std::string::npos) << output;
    EXPECT_EQ(fixture::Load(dir / name), expected) << output;
    EXPECT_EQ(dir.Listing(), name);
}

INSTANTIATE_TEST_SUITE_P(Formats, DiskErrors, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return fixture::NameOf(info.param); });

}  // namespace
