/*
 * Starts children with fork or posix_spawn, moves bytes over their pipes and collects how they
 * ended; it also answers a few questions about the host. A caller gets a filled Child from
 * StartWorker or StartProgram, watches its output with WaitReadable and takes bytes with ReadSome
 * until that gives 0. Release then closes the descriptors and Reap collects the process; neither
 * does the other's work. Pipe ends are close-on-exec, so a program started later does not hold
 * them open, but a forked worker does inherit them and has to close them by hand. CatchBreak
 * installs a handler that only raises a flag, which BreakRequested reads.
 */
#include "platform/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korven::processes {
namespace {

volatile sig_atomic_t breakRequested = 0;

void OnBreak(int) { breakRequested = 1; }

bool MakePipe(int (&ends)[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

void CloseBoth(int (&ends)[2]) {
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace

// Both pipes exist before the fork, and each failure closes what was opened so far and leaves
// `child` untouched.
bool StartWorker(Child& child, int (*body)(int requests, int answers), const std::vector<int>& inherited) {
    int requests[2];
    int answers[2];
    if (!MakePipe(requests)) return false;
    if (!MakePipe(answers)) {
        CloseBoth(requests);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        CloseBoth(requests);
        CloseBoth(answers);
        return false;
    }
    if (pid == 0) {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        // Close-on-exec does nothing here, as a worker never calls exec. If it kept the write end
        // of another worker's requests, that worker would see no end of input after the parent
        // closed its own copy.
        for (int fd : inherited) ::close(fd);
        ::close(requests[1]);
        ::close(answers[0]);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        ::_exit(body(requests[0], answers[1]));
    }
    ::close(requests[0]);
    ::close(answers[1]);
    child.pid = pid;
    child.input = requests[1];
    child.output = answers[0];
    return true;
}

bool StartProgram(Child& child, const std::string& program, const std::vector<std::string>& arguments) {
    int output[2];
    if (!MakePipe(output)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Descriptors made by dup2 do not carry the pipe's close-on-exec flag, so they stay open in
    // the program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    // The program handles Ctrl-C itself; it must not inherit an ignored one.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    // The pointers borrow from `arguments`, which outlives the spawn call; the list must end with
    // a null pointer.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    // posix_spawn returns an error number instead of setting errno. The parent's write end is
    // closed by now in either case; left open, it would keep ReadSome from ever reporting the end.
    if (result != 0) {
        ::close(output[0]);
        return false;
    }
    child.pid = pid;
    child.input = -1;
    child.output = output[0];
    return true;
}

// Blocks until the child ends. If waitpid fails for a reason other than an interruption, the
// Ending keeps its defaults: not exited, signal 0.
Ending Reap(pid_t pid) {
    Ending ending;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return ending;
    }
    if (WIFEXITED(raw)) {
        ending.exited = true;
        ending.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        ending.signal = WTERMSIG(raw);
    }
    return ending;
}

void Release(Child& child) {
    if (child.input >= 0) ::close(child.input);
    if (child.output >= 0) ::close(child.output);
    child.input = child.output = -1;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

long ReadSome(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

bool WaitReadable(const std::vector<int>& fds, int timeoutMs, std::vector<bool>& ready) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    ready.assign(fds.size(), false);
    const int count = ::poll(polled.data(), polled.size(), timeoutMs);
    if (count < 0) return false;
    // Hang-up and error events count as well as data, so the read that follows can report the end.
    // A timeout returns true with every entry false.
    for (std::size_t i = 0; i < polled.size(); ++i) ready[i] = polled[i].revents != 0;
    return true;
}

void EndAfter(unsigned seconds) { ::alarm(seconds); }

unsigned ProcessorCount() {
    cpu_set_t set;
    // Respects CPU affinity: a process pinned to 2 of 8 processors gets 2. The online count is
    // used only if the affinity call fails, and 1 if that fails too.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string OwnFolder() {
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    // "/opt/tool/run" gives "/opt/tool", "/run" gives "/", and a failed lookup gives ".".
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string own(path, static_cast<std::size_t>(length));
    const std::string::size_type slash = own.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : own.substr(0, slash);
}

bool IsRunnable(const std::string& path) {
    struct stat status{};
    // The regular-file test is needed because a directory with search permission also passes X_OK.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsTerminal(int fd) {
    const char* term = std::getenv("TERM");
    return ::isatty(fd) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

unsigned TerminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

void CatchBreak() {
    // Without SA_RESTART a Ctrl-C interrupts the poll in WaitReadable, which then returns false.
    // ReadSome, WriteAll and Reap retry instead, so the flag has to be checked between calls.
    struct sigaction action{};
    action.sa_handler = OnBreak;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

bool BreakRequested() { return breakRequested != 0; }

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace korven::processes
