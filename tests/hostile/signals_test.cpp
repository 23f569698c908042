// Signals while a module is being processed: the module under its name is
// always either the original or the complete result, the terminal comes back
// as it was, and no unfinished temporary file stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "handlers/handler_support.h"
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

}  // namespace
