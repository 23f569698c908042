// Holding korven at chosen moments: its system calls recorded by strace,
// a run started under strace with a fault or a delay injected at one call,
// and the process watched while it is held there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace held {

bool StraceWorks();

// Starts a program in `folder` (input /dev/null), its standard output into
// `output` and its standard error into `errors` (the same file when empty).
pid_t Spawn(const std::vector<std::string>& args, const std::string& folder, const std::string& output,
            const std::string& errors = "");
// The exit status, or -1 for a process ended by a signal.
int Wait(pid_t pid);
std::string Slurp(const std::string& path);
bool WaitUntil(const std::function<bool()>& condition, int ms = 10000);

// One system call of a recorded run, in order.
struct Call {
    std::string name;    // "openat", "pread64", ...
    int occurrence = 0;  // of this name, counted from 1 from the start of the process (strace's "when")
    std::string line;    // as strace wrote it
};
// Runs `args` (korven and its argument) in `folder` under strace and gives
// every call of the process; `calls` is strace's trace= list.
std::vector<Call> Record(const std::vector<std::string>& args, const std::string& folder, const std::string& calls);
// The index of the first call whose line contains `text`, or calls.size().
std::size_t Find(const std::vector<Call>& calls, const std::string& text, std::size_t from = 0);

// `args` under strace with `inject` (strace's inject= value), and any
// further injections in `more`.
pid_t StartInjected(const std::vector<std::string>& args, const std::string& folder, const std::string& inject,
                    const std::string& output, const std::string& errors = "",
                    const std::vector<std::string>& more = {});

// The process strace started (the child that runs korven), once it exists.
pid_t TraceeOf(pid_t strace);
// Whether the process is held in the system call numbered `call`: strace
// stops it briefly at every call, a delay keeps it in the same one.
bool HeldIn(pid_t pid, long call);
// The system call number of a name strace uses, -1 when unknown here.
long NumberOf(const std::string& name);

}  // namespace held
