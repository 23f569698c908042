/*
 * Starts a child process, gathers what it prints and turns its wait status into a Result. Plain
 * gives the child three pipes and keeps its two output streams apart until both close or the time
 * runs out. Pty gives it a pseudo-terminal instead, and Pump gathers everything shown there into
 * one transcript, on which WaitFor and Finish build. Both ways end in ExecKorven in the forked
 * child, so changes to environment, folder and limits never reach the test process. In Pty, ended_
 * means the child has been reaped, and Finish and the destructor check it before they kill or
 * wait.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace run {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ExecKorven(const std::vector<std::string>& args, const Options& options) {
    // Removal comes first, so a name listed in both unset and env ends up set.
    for (const auto& name : options.unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    // A test can tell a bad folder, status 126, from a program that could not be started, status
    // 127.
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(126);
    // An ignored signal stays ignored across exec, so a write past the limit fails with an error
    // the program can handle instead of ending it.
    if (options.fileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit), static_cast<rlim_t>(*options.fileSizeLimit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Looked up after the environment changes, so a test can choose another binary by putting
    // KORVEN_BINARY in options.env.
    std::string binary = KorvenBinary();
    std::vector<char*> argv;
    // With a program given, args is not used: the vector holds the program's own name and
    // arguments, and the binary is reachable only through $KORVEN.
    if (!options.program.empty()) {
        ::setenv("KORVEN", binary.c_str(), 1);
        for (const auto& arg : options.program) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    argv.push_back(binary.data());
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
}

// An exit with code 3 gives status 3 and signal 0; a death by SIGKILL leaves status at -1 and sets
// signal to 9.
Result Decode(int rawStatus, std::string output) {
    Result result;
    result.output = std::move(output);
    if (WIFEXITED(rawStatus)) result.status = WEXITSTATUS(rawStatus);
    if (WIFSIGNALED(rawStatus)) result.signal = WTERMSIG(rawStatus);
    return result;
}

}  // namespace

std::vector<std::string> Shell(const std::string& line) { return {"/bin/sh", "-c", line}; }

std::string KorvenBinary() {
    const char* path = std::getenv("KORVEN_BINARY");
    return path != nullptr ? path : KORVEN_BINARY_PATH;
}

Result Plain(const std::vector<std::string>& args, const Options& options) {
    int out[2];
    int err[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Without input the child reads end of file at once, rather than sharing the test's own
        // standard input.
        if (options.input) {
            ::dup2(in[0], STDIN_FILENO);
        } else {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
        }
        ::close(out[0]);
        ::close(err[0]);
        ::close(in[1]);
        ExecKorven(args, options);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    // A child that exits without reading would raise SIGPIPE and end the test process; ignored, it
    // only makes the write fail. Closing the pipe afterwards, with or without input, is what lets
    // the child see end of file.
    if (options.input) {
        std::string data = *options.input;
        ::signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = ::write(in[1], data.data(), data.size());
        (void)ignored;
    }
    ::close(in[1]);
    std::string output;
    std::string errors;
    char buffer[4096];
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&output, &errors};
    int open = 2;
    // Runs until both streams report end of file, which can happen only because the parent has
    // closed its own copies of the write ends.
    while (open > 0) {
        // Recomputed each round, so timeoutMs bounds the whole run and not each silence. At the
        // deadline the child is killed, and the Result shows signal 9 with the output read so far.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(streams, 2, left) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            // poll skips an entry whose descriptor is -1, so a finished stream stays in the array
            // while the other is still read.
            if (streams[k].fd < 0 || streams[k].revents == 0) continue;
            ssize_t got = ::read(streams[k].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[k]->append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            ::close(streams[k].fd);
            streams[k].fd = -1;
            --open;
        }
    }
    // Only a run stopped at the deadline still has streams open here.
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) ::close(stream.fd);
    }
    int rawStatus = 0;
    ::waitpid(pid, &rawStatus, 0);
    Result result = Decode(rawStatus, std::move(output));
    result.errors = std::move(errors);
    return result;
}

Pty::Pty(const std::vector<std::string>& args, const Options& options, int rows, int columns,
         const termios* startMode) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // A null startMode leaves the terminal in the system's default mode. The child gets the
    // terminal as its standard input, output and error, so the two output streams cannot be told
    // apart later.
    pid_ = ::forkpty(&master_, nullptr, const_cast<termios*>(startMode), &size);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
        // A terminal of the usual kind unless the test names another.
        ::setenv("TERM", "xterm-256color", 1);
        ::unsetenv("NO_COLOR");
        // Applies options.env after the defaults above, so a test's own TERM or NO_COLOR wins.
        ExecKorven(args, options);
    }
}

Pty::~Pty() {
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

bool Pty::Pump(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{master_, POLLIN, 0};
        // Once the time is up this becomes a poll that does not wait, so output already there is
        // still read; Pump(0) drains what is waiting.
        int ready = ::poll(&p, 1, std::max(0, left));
        if (ready > 0) {
            ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got > 0) {
                transcript_.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // EIO: the last holder of the terminal has gone.
            if (!ended_) {
                ::waitpid(pid_, &rawStatus_, 0);
                ended_ = true;
            }
            return false;
        }
        // Can be false even on a quiet terminal, when Finish has already reaped the child.
        if (left <= 0) return !ended_;
    }
}

bool Pty::WaitFor(const std::string& text, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (transcript_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        // The last Pump may have read the text and then met the end, so the transcript is searched
        // once more before giving up.
        if (!Pump(20) && transcript_.find(text) == std::string::npos) return false;
    }
    return true;
}

void Pty::Send(const std::string& bytes) {
    ssize_t ignored = ::write(master_, bytes.data(), bytes.size());
    (void)ignored;
}

void Pty::Signal(int signo) { ::kill(pid_, signo); }

void Pty::Resize(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_, TIOCSWINSZ, &size);
}

Result Pty::Finish(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!ended_ && Clock::now() < deadline) {
        Pump(50);
        int rawStatus = 0;
        // The terminal stays open while any other process holds it, so the end of output alone is
        // not enough to notice that the child has exited. The extra Pump then collects its last
        // output.
        if (!ended_ && ::waitpid(pid_, &rawStatus, WNOHANG) == pid_) {
            rawStatus_ = rawStatus;
            ended_ = true;
            Pump(50);
        }
    }
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &rawStatus_, 0);
        ended_ = true;
    }
    // The transcript is copied, so Transcript() still holds it after Finish.
    return Decode(rawStatus_, transcript_);
}

// The master side stays open until the destructor, so the mode can be asked for after the program
// has gone.
termios Pty::Mode() const {
    termios mode{};
    ::tcgetattr(master_, &mode);
    return mode;
}

}  // namespace run
