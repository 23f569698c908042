/*
 * Runs programs as child processes, with or without strace in front, and watches them through
 * /proc. Record and StartInjected build a strace command line and hand it to Spawn, which does the
 * forking. Record waits for the end and parses the trace, so a test can pick a call by name and
 * occurrence. StartInjected returns strace's own pid; TraceeOf turns that into the traced process,
 * which HeldIn samples.
 */
#include "support/held.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace held {

bool StraceWorks() {
    // The static is set on the first call, so strace is tried once per test process and the answer
    // is kept.
    static const bool works = std::system("strace -f -o /dev/null true >/dev/null 2>&1") == 0;
    return works;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& folder, const std::string& output,
            const std::string& errors) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        // The output files are opened before the chdir below, so relative paths are taken from the
        // caller's folder, not from `folder`.
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = errors.empty() ? out : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak check cannot run under a tracer
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitUntil(const std::function<bool()>& condition, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so one that already holds succeeds even with `ms`
    // at 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<Call> Record(const std::vector<std::string>& args, const std::string& folder, const std::string& calls) {
    char pattern[] = "/tmp/korven-trace-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    // Without -f, strace writes no pid in front of a line, so the text up to '(' is the bare call
    // name.
    std::vector<std::string> traced = {"strace", "-o", pattern, "-e", "trace=" + calls};
    traced.insert(traced.end(), args.begin(), args.end());
    Wait(Spawn(traced, folder, "/dev/null"));
    std::vector<Call> recorded;
    std::map<std::string, int> seen;
    std::ifstream trace(pattern);
    for (std::string line; std::getline(trace, line);) {
        const std::string::size_type open = line.find('(');
        if (open == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) continue;
        Call call;
        call.name = line.substr(0, open);
        // Counted per name from 1: after two openat lines and one read, the next openat gets 3.
        call.occurrence = ++seen[call.name];
        call.line = line;
        recorded.push_back(call);
    }
    ::unlink(pattern);
    return recorded;
}

std::size_t Find(const std::vector<Call>& calls, const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i].line.find(text) != std::string::npos) return i;
    }
    return calls.size();
}

pid_t StartInjected(const std::vector<std::string>& args, const std::string& folder, const std::string& inject,
                    const std::string& output, const std::string& errors, const std::vector<std::string>& more) {
    // The trace goes to /dev/null because strace would otherwise write it to standard error, into
    // the file meant for `errors`.
    std::vector<std::string> traced = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + inject};
    for (const std::string& also : more) {
        traced.push_back("-e");
        traced.push_back("inject=" + also);
    }
    traced.insert(traced.end(), args.begin(), args.end());
    return Spawn(traced, folder, output, errors);
}

namespace {

// Gives the call number first, then the arguments, stack pointer and program counter. Base 0 lets
// stoull read the decimal call number as well as the 0x values. The result is empty when the file
// cannot be read or its first word does not start with a digit.
std::vector<unsigned long long> SyscallOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<unsigned long long> numbers;
    // "running" while it runs.
    for (std::string word; in >> word && std::isdigit(static_cast<unsigned char>(word[0]));) {
        numbers.push_back(std::stoull(word, nullptr, 0));
    }
    return numbers;
}

}  // namespace

pid_t TraceeOf(pid_t strace) {
    pid_t tracee = 0;
    // The child bears the name korven only after its exec, so /proc is scanned again until then; 0
    // is returned when WaitUntil gives up.
    WaitUntil([&] {
        for (auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (!std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.find("(korven)") == std::string::npos) continue;
            // "pid (comm) state ppid ..."
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            char state = 0;
            pid_t parent = 0;
            // For "812 (korven) S 800 ..." the text after the last ')' and its space is "S 800
            // ...", so the parent is 800.
            if (rest >> state >> parent && parent == strace) tracee = std::stoi(pid);
        }
        return tracee > 0;
    });
    return tracee;
}

bool HeldIn(pid_t pid, long call) {
    // Two samples 50 ms apart must agree in every number, so a process that moved on to a call
    // with other arguments does not count as held. An injected delay has to outlast both samples.
    const auto now = SyscallOf(pid);
    if (now.empty() || static_cast<long>(now[0]) != call) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return SyscallOf(pid) == now;
}

long NumberOf(const std::string& name) {
    static const std::map<std::string, long> numbers = {
        {"openat", SYS_openat},       {"read", SYS_read},
        {"pread64", SYS_pread64},     {"write", SYS_write},
        {"pwrite64", SYS_pwrite64},   {"flock", SYS_flock},
        {"fsync", SYS_fsync},         {"fdatasync", SYS_fdatasync},
        {"newfstatat", SYS_newfstatat}, {"getdents64", SYS_getdents64},
        {"linkat", SYS_linkat},       {"renameat", SYS_renameat},
        {"renameat2", SYS_renameat2}, {"copy_file_range", SYS_copy_file_range},
        {"fchown", SYS_fchown},       {"fchmod", SYS_fchmod},
        {"lseek", SYS_lseek},         {"close", SYS_close},
        {"unlinkat", SYS_unlinkat},   {"flistxattr", SYS_flistxattr},
        {"fcntl", SYS_fcntl},         {"faccessat2", SYS_faccessat2},
        {"faccessat", SYS_faccessat}, {"fstatfs", SYS_fstatfs},
        {"access", SYS_access},
    };
    const auto found = numbers.find(name);
    return found == numbers.end() ? -1 : found->second;
}

}  // namespace held
