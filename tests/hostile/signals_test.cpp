// Signals while a module is being processed: the module under its name is
// always either the original or the complete result, the terminal comes back
// as it was, and no unfinished temporary file stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "handlers/handler_support.h"
#include "hostile/commit_promises.h"
#include "support/held.h"
#include "support/screen.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using Clock = std::chrono::steady_clock;

Bytes LargeXm(std::size_t sampleBytes) {
    Song song;
    song.format = Format::Extended;
    song.patternCount = 6;
    song.orders = {5, 1, 3};
    song.firstSampleLength = sampleBytes;
    return fixture::Build(song);
}

pid_t Start(const std::string& folder, const std::string& name) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        std::string binary = run::KorvenBinary();
        ::execl(binary.c_str(), binary.c_str(), name.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

TEST(Signals, KilledAtAnyMomentTheModuleIsOriginalOrComplete) {
    const Bytes original = LargeXm(24 << 20);
    tempdir::TempDir dir;
    // The complete result, and how long it takes to make.
    fixture::Save(dir / "song.xm", original);
    const auto started = Clock::now();
    int status = 0;
    ::waitpid(Start(dir.Path().string(), "song.xm"), &status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    const Bytes result = fixture::Load(dir / "song.xm");
    ASSERT_NE(result, original);

    std::mt19937 random(12345);
    std::uniform_int_distribution<long> moment(0, took + took / 4);
    int originals = 0, results = 0;
    for (int run = 0; run < 30; ++run) {
        fixture::Save(dir / "song.xm", original);
        pid_t pid = Start(dir.Path().string(), "song.xm");
        ::usleep(static_cast<useconds_t>(moment(random)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        const Bytes now = fixture::Load(dir / "song.xm");
        ASSERT_TRUE(now == original || now == result) << "run " << run << ": the module is damaged";
        (now == original ? originals : results) += 1;
        std::filesystem::remove(dir.Path() / "song.XM_");  // a kill leaves no chance to clean up
    }
    RecordProperty("killed_before_replacing", originals);
    RecordProperty("killed_after_replacing", results);
}

// Runs korven to its end in `folder`; how long it took, in microseconds.
long TimedRun(const std::string& folder, const std::string& name) {
    const auto started = Clock::now();
    int status = 0;
    ::waitpid(Start(folder, name), &status, 0);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
}

// Thousands of runs per format killed at random moments (label long, see
// tests/CMakeLists.txt): each leaves the original or the final module, and
// whatever a killed run leaves beside it is gone after a later run.
struct KillCase {
    const char* label;
    Song song;
    int runs;
};
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.label; }

class KilledRuns : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledRuns, EachLeavesTheOriginalOrTheFinalModule) {
    const Song& song = GetParam().song;
    const std::string name = song.format == Format::Impulse ? "song.it" : song.format == Format::Scream ? "song.s3m" : "song.xm";
    const Bytes original = fixture::Build(song);
    tempdir::TempDir dir;
    const std::string folder = dir.Path().string();
    auto restore = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove_all(entry);
        fixture::Save(dir / name, original);
    };
    // The final module, and how long a whole run takes (the median of a few).
    std::vector<long> took;
    for (int i = 0; i < 9; ++i) {
        restore();
        took.push_back(TimedRun(folder, name));
    }
    std::nth_element(took.begin(), took.begin() + 4, took.end());
    const Bytes result = fixture::Load(dir / name);
    ASSERT_NE(result, original);
    ASSERT_EQ(dir.Listing(), name);

    std::mt19937 random(0x6b696c6c);
    std::uniform_int_distribution<long> moment(0, took[4] + took[4] / 4);
    int originals = 0, results = 0, damaged = 0, leftSomething = 0, leftAfterLaterRun = 0;
    std::string firstLeft;
    for (int run = 0; run < GetParam().runs; ++run) {
        restore();
        pid_t pid = Start(folder, name);
        ::usleep(static_cast<useconds_t>(moment(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const Bytes now = fixture::Load(dir / name);
        if (now == original) {
            ++originals;
        } else if (now == result) {
            ++results;
        } else {
            ++damaged;
        }
        if (dir.Listing() != name) {
            ++leftSomething;
            if (firstLeft.empty()) firstLeft = dir.Listing();
            // A later run may clean up what a killed one left.
            TimedRun(folder, name);
            if (dir.Listing() != name) ++leftAfterLaterRun;
        }
    }
    std::printf("[ killed   ] %s: %d runs killed within %ld us: %d original, %d final, %d damaged; %d left something "
                "beside the module (first: %s), %d still after a later run\n",
                GetParam().label, GetParam().runs, took[4] + took[4] / 4, originals, results, damaged, leftSomething,
                firstLeft.empty() ? "-" : firstLeft.c_str(), leftAfterLaterRun);
    RecordProperty("damaged", damaged);
    RecordProperty("left_after_later_run", leftAfterLaterRun);
    if (promises::kKilledRunLeavesNothing) {
        EXPECT_EQ(leftAfterLaterRun, 0) << "first left: " << firstLeft;
    }
    if (song.format != Format::Extended && !promises::kInPlaceWriteBackIsAtomic) {
        GTEST_SKIP() << "in-place write-back is not atomic yet: " << damaged << " of " << GetParam().runs
                     << " killed runs left a damaged module";
    }
    EXPECT_EQ(damaged, 0);
}

KillCase KillsOf(const char* label, Format format, Bytes orders, unsigned patterns, void (*extra)(Song&)) {
    Song song;
    song.format = format;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    extra(song);
    return {label, song, 3000};
}

// Modules whose block after the table moves, so that the write-back takes
// a while; the XM copies a sample of a few MB.
INSTANTIATE_TEST_SUITE_P(
    Long, KilledRuns,
    ::testing::Values(KillsOf("it", Format::Impulse, {0, 3, 5, 3, 255}, 7,
                              [](Song& s) {
                                  s.editHistory = s.midiConfig = s.patternNames = s.channelNames = true;
                                  s.editHistoryEntries = 40000;
                              }),
                      KillsOf("s3m", Format::Scream, {1, 3, 255}, 5,
                              [](Song& s) {
                                  s.defaultPanning = true;
                                  s.bytesBeforeData = 300;
                                  s.firstSampleLength = 1 << 20;
                              }),
                      KillsOf("xm", Format::Extended, {5, 1, 3}, 6,
                              [](Song& s) { s.firstSampleLength = 4 << 20; })),
    [](const auto& info) { return std::string(info.param.label); });

struct Interruption {
    const char* label;
    int signo;   // 0: Ctrl-C typed at the terminal
};
void PrintTo(const Interruption& i, std::ostream* out) { *out << i.label; }

class WhileProcessing : public ::testing::TestWithParam<Interruption> {};

TEST_P(WhileProcessing, TerminalBackModuleWholeNothingLeft) {
    const Bytes original = LargeXm(64 << 20);
    tempdir::TempDir dir;
    fixture::Save(dir / "big.xm", original);
    run::Options options;
    options.directory = dir.Path().string();
    options.env["KORVEN_RETRACE_HZ"] = "1400";
    run::Pty session({"big.xm"}, options);
    ASSERT_TRUE(session.WaitFor("Version", 10000));
    if (GetParam().signo == 0) {
        session.Send("\x03");
    } else {
        session.Signal(GetParam().signo);
    }
    if (!session.WaitFor("\x1b[?25h", 200)) session.Send(" ");  // it finished first: end the prompt
    run::Result result = session.Finish();
    const Bytes now = fixture::Load(dir / "big.xm");
    EXPECT_TRUE(now == original || oracle::Equivalent(original, now, false).equivalent);
    EXPECT_EQ(dir.Listing(), "big.xm");
    // Every way out ends by its signal; Ctrl-C by SIGINT, once the module is whole.
    EXPECT_EQ(result.signal, GetParam().signo != 0 ? GetParam().signo : SIGINT);
    termios mode = session.Mode();
    EXPECT_TRUE(mode.c_lflag & ECHO);
    EXPECT_TRUE(mode.c_lflag & ICANON);
    screen::Screen screen;
    screen.Feed(result.output);
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_TRUE(screen.AttributesReset());
}

INSTANTIATE_TEST_SUITE_P(Signals, WhileProcessing,
                         ::testing::Values(Interruption{"ctrl_c", 0}, Interruption{"sigint", SIGINT},
                                           Interruption{"sigterm", SIGTERM}, Interruption{"sighup", SIGHUP},
                                           Interruption{"sigquit", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.label); });

class InterruptedRewrite : public ::testing::TestWithParam<Format> {};

// SIGINT without a terminal while the result is being made (held in the
// temporary file's flush, before the rename): the run stops there, the
// module stays as it was, and korven ends by SIGINT, so that a shell
// stops the loop it runs in.
TEST_P(InterruptedRewrite, EndsBySigintAndLeavesTheModule) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Format format = GetParam();
    const std::string name = "song." + fixture::NameOf(format);
    Song song;
    song.format = format;
    song.patternCount = 6;
    song.orders = {5, 1, 3};
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    const Bytes original = fixture::Build(song);
    std::vector<held::Call> calls;
    {
        tempdir::TempDir dir;
        fixture::Save(dir / name, original);
        calls = held::Record({run::KorvenBinary(), name}, dir.Path().string(), "fsync,linkat,renameat");
    }
    const std::size_t flush = held::Find(calls, "fsync(");
    ASSERT_LT(flush, held::Find(calls, "renameat(")) << "the result is flushed before the rename";
    tempdir::TempDir dir, logs;
    fixture::Save(dir / name, original);
    const std::string hold = "fsync:delay_enter=700000:when=" + std::to_string(calls[flush].occurrence);
    const pid_t strace = held::StartInjected({run::KorvenBinary(), name}, dir.Path().string(), hold, logs / "out");
    const pid_t tracee = held::TraceeOf(strace);
    ASSERT_TRUE(held::WaitUntil([&] { return held::HeldIn(tracee, held::NumberOf("fsync")); }));
    ASSERT_EQ(::kill(tracee, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(strace, &status, 0), strace);
    const std::string output = held::Slurp(logs / "out");
    // strace ends as its tracee did.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << output;
    EXPECT_NE(output.find("^C"), std::string::npos) << output;
    EXPECT_EQ(fixture::Load(dir / name), original);
    EXPECT_EQ(dir.Listing(), name);
}

INSTANTIATE_TEST_SUITE_P(Formats, InterruptedRewrite, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return fixture::NameOf(info.param); });

}  // namespace
