// Child processes for the survey: workers forked from the program itself,
// which take requests on one pipe and answer on another, and other programs
// started with their output collected. Every child's standard input is
// /dev/null, so none ever waits for a key.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korven::processes {

struct Child {
    pid_t pid = -1;
    int input = -1;   // the parent writes here (a worker's requests); -1 for a program
    int output = -1;  // the parent reads here: a worker's answers, a program's output
};

// Forks a worker that runs `body(requests, answers)` and exits with its
// value. Its standard output goes to /dev/null; it closes `inherited` (the
// parent's ends of other children) so that only it holds its own pipes, and
// ignores SIGINT, so that a Ctrl-C lets it finish what it is doing.
bool StartWorker(Child& child, int (*body)(int requests, int answers), const std::vector<int>& inherited);

// Starts `program` with `arguments` (argument 0 included); its standard
// output and error go to the child's output pipe.
bool StartProgram(Child& child, const std::string& program, const std::vector<std::string>& arguments);

// How a child ended.
struct Ending {
    bool exited = false;
    int status = 0;  // exit status when it exited
    int signal = 0;  // the signal that ended it otherwise
};
Ending Reap(pid_t pid);

// Closes the child's pipes.
void Release(Child& child);

// Writes every byte, retrying after interruptions. False on failure.
bool WriteAll(int fd, std::string_view bytes);
// Reads what is there, up to `size` bytes: the count, 0 at the end, -1 on
// failure.
long ReadSome(int fd, void* buffer, std::size_t size);

// Waits until one of `fds` can be read (or has ended) or `timeoutMs` has
// passed (-1: no limit); `ready[i]` says which. False when interrupted.
bool WaitReadable(const std::vector<int>& fds, int timeoutMs, std::vector<bool>& ready);

// Ends this process with SIGALRM after `seconds` (0: never).
void EndAfter(unsigned seconds);

// The processors this process may run on.
unsigned ProcessorCount();

// The folder of the running program's own file, without a trailing slash.
std::string OwnFolder();

// Whether `path` is a file this process may run.
bool IsRunnable(const std::string& path);

// Whether standard output or standard error is a terminal that takes
// escape sequences.
bool IsTerminal(int fd);
// The width of the terminal on `fd` in cells, as it is now; 80 when it
// does not say.
unsigned TerminalColumns(int fd);

// Ctrl-C: noted, not fatal; the caller checks and winds down.
void CatchBreak();
bool BreakRequested();

// A failed write to a closed pipe shows up as EPIPE instead of a signal.
void IgnoreBrokenPipes();

}  // namespace korven::processes
