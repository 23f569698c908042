// The program's ways out. Every failed file operation or console write ends
// here, with the failure's code and the call site that saw it.
#pragma once

#include "platform/where.h"
#include <string>
#include <string_view>

namespace korven::fatal {

constexpr int kShortRead = 100;
constexpr int kShortWrite = 101;
constexpr int kUserBreak = 255;

// "Runtime error NNN at FFFF:LLLL." and exit status NNN. FFFF is the number
// of the source file in the table in fatal.cpp, LLLL the line, both in hex.
[[noreturn]] void Fail(int code, Where where = Where::Here());

// The location text of a call site, "FFFF:LLLL".
unsigned SourceFileNumber(std::string_view path);
std::string LocationOf(const Where& where);

// Orderly end with the given status: console flushed, terminal restored.
[[noreturn]] void EndProgram(int status);

// Ctrl-C: waiting keys discarded, "^C" and a line end written, status 255.
[[noreturn]] void UserBreak();

// A file that must not survive a failure: removed on every way out until
// Keep is called (fatal error, user break, SIGTERM, SIGHUP, SIGQUIT).
void RemoveOnFailure(const std::string& path);
void Keep();
// Removes the registered file now, as a refusal does before it ends.
void RemoveAbandoned();

// Built for fuzzing, the program does not leave the process at its end but
// throws this, so that one process can run the program many times.
struct ProgramEnded {
    int status;
};

}  // namespace korven::fatal
