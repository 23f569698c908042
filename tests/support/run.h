// Runs the real korven binary, either with pipes (no terminal) or in a
// pseudo-terminal whose output a terminal emulator reads back.
#pragma once

#include <termios.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace run {

std::string KorvenBinary();

struct Options {
    std::optional<std::string> input;         // standard input; nullopt: /dev/null
    std::map<std::string, std::string> env;   // added to (or replacing) the environment
    std::vector<std::string> unset;           // removed from the environment
    std::string directory;                    // working directory; empty: unchanged
    std::optional<long> fileSizeLimit;        // RLIMIT_FSIZE, with SIGXFSZ ignored
    int timeoutMs = 20000;
    // Runs this program (looked up on PATH) instead of korven, with the
    // arguments given after it; $KORVEN names the binary, for shell lines.
    std::vector<std::string> program;
};

// A shell line for Options::program.
std::vector<std::string> Shell(const std::string& line);

struct Result {
    int status = -1;   // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string output;  // standard output; in a pseudo-terminal, everything shown
    std::string errors;  // standard error, apart (pipes only)
};

Result Plain(const std::vector<std::string>& args, const Options& options = {});

// A session in a pseudo-terminal of the given size.
class Pty {
public:
    Pty(const std::vector<std::string>& args, const Options& options = {}, int rows = 25, int columns = 80,
        const termios* startMode = nullptr);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Reads output for up to ms milliseconds; false once the program is gone.
    bool Pump(int ms);
    // Pumps until the transcript holds `text` or the time is up.
    bool WaitFor(const std::string& text, int ms);
    void Send(const std::string& bytes);
    void Signal(int signo);
    // Gives the terminal a new size, as a window resize does (SIGWINCH).
    void Resize(int rows, int columns);
    // Waits for the end; status as in Result.
    Result Finish(int ms = 20000);
    // The terminal's mode after the program ended.
    termios Mode() const;
    const std::string& Transcript() const { return transcript_; }
    int Pid() const { return pid_; }

private:
    int master_ = -1;
    int pid_ = -1;
    bool ended_ = false;
    int rawStatus_ = 0;
    std::string transcript_;
};

}  // namespace run
