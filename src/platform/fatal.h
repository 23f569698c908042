// The program's ways out. Every failed file operation or console write ends
// here, with the failure's code and the call site that saw it.
#pragma once

#include "platform/files.h"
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
// `why` says in a few words what ended it, for a caller that keeps records.
[[noreturn]] void EndProgram(int status, std::string_view why = {});
// As EndProgram where the program comes to its end by returning: the
// status to return.
int Finish(int status);

// Ctrl-C: waiting keys discarded, "^C" and a line end written, status 255.
[[noreturn]] void UserBreak();

// A file that must not survive a failure: removed on every way out until
// Keep is called (fatal error, user break, SIGTERM, SIGHUP, SIGQUIT), as
// long as the name still holds that very file. The folder stays open
// until then.
void RemoveOnFailure(const files::Folder& folder, const std::string& name, const files::Identity& identity);
void Keep();
// Removes the registered file now, as a refusal does before it ends.
void RemoveAbandoned();

// Every end of the program before its last step is thrown as this and
// caught at the top, in main, which returns the status; the fuzz targets
// and the survey catch it themselves, so that one process can run the
// program many times. A run that comes to its end returns instead (Finish):
// a throw's unwinding reads tables that a small run otherwise never needs.
struct ProgramEnded {
    int status;
    std::string why;  // the refusal's reason or the runtime error's text; empty otherwise
};

}  // namespace korven::fatal
