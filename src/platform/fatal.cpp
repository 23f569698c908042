/*
 * Ends a run: held console output is written, a file registered for removal is deleted, the
 * terminal is restored, and then ProgramEnded is thrown or, in Finish, the status returned. In
 * Finish and UserBreak the output goes first because a write that fails there enters Fail, which
 * does the cleaning up itself. The registration and the failing flag are shared state, reset on
 * the way out so that the same process can start another run.
 */
#include "platform/fatal.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/terminal.h"

namespace korven::fatal {
namespace {

// Source files by number, for the first group of a fatal report's location.
// Numbers are stable: add new files at the end, never reuse a number; a
// file that moves to another folder keeps its number.
constexpr std::string_view kSourceFiles[] = {
    "platform/fatal.cpp",      // 0001
    "platform/files.cpp",      // 0002
    "platform/console.cpp",    // 0003
    "platform/keyboard.cpp",   // 0004
    "platform/retrace.cpp",    // 0005
    "platform/terminal.cpp",   // 0006
    "shell/driver.cpp",        // 0007
    "shell/texts.cpp",         // 0008
    "shell/prompt.cpp",        // 0009
    "formats/compact.cpp",     // 000A
    "formats/it/impulse.cpp",  // 000B
    "formats/s3m/scream.cpp",  // 000C
    "formats/xm/extended.cpp", // 000D
    "shell/main.cpp",          // 000E
    "platform/cp437.cpp",      // 000F
    "formats/outline.cpp",     // 0010
    "core/refusal.cpp",        // 0011
    "core/hex.cpp",            // 0012
    "core/replace.cpp",        // 0013
    "formats/table.cpp",       // 0014
    "platform/usertext.cpp",   // 0015
    "platform/tree.cpp",       // 0016
    "platform/processes.cpp",  // 0017
    "survey/main.cpp",         // 0018
    "survey/survey.cpp",       // 0019
    "survey/check.cpp",        // 001A
    "survey/record.cpp",       // 001B
    "formats/rewrite.cpp",     // 001C
    "core/run.cpp",            // 001D
    "shell/options.cpp",       // 001E
    "formats/shrink.cpp",      // 001F
    "formats/mod/protracker.cpp", // 0020
    "formats/mod/signature.cpp",  // 0021
    "formats/mod/guesses.cpp",    // 0022
    "survey/settings.cpp",     // 0023
    "survey/output.cpp",       // 0024
    "survey/summary.cpp",      // 0025
    "survey/walk.cpp",         // 0026
    "formats/it/players.cpp",  // 0027
    "formats/s3m/players.cpp", // 0028
};

// Borrowed, not owned: the Folder must stay alive at the same address until Keep or
// RemoveAbandoned clears this.
const files::Folder* abandonedFolder = nullptr;
std::string abandoned;
files::Identity abandonedIdentity;
bool failing = false;

}  // namespace

// Compares the end of the path, and only at a folder boundary: /x/src/platform/fatal.cpp gives 1,
// while myplatform/fatal.cpp matches nothing and gives 0xFFFF.
unsigned SourceFileNumber(std::string_view path) {
    for (std::size_t i = 0; i < std::size(kSourceFiles); ++i) {
        std::string_view name = kSourceFiles[i];
        if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name &&
            (path.size() == name.size() || path[path.size() - name.size() - 1] == '/')) {
            return static_cast<unsigned>(i + 1);
        }
    }
    return 0xFFFF;
}

namespace {

void LeaveCleanly() {
    RemoveAbandoned();
    terminal::Restore();
}

[[noreturn]] void LeaveProcess(int status, std::string_view why = {}) {
    // Whoever catches the exception may start another run, whose first failure must not be taken
    // for a second one.
    failing = false;
    throw ProgramEnded{status, std::string(why)};
}

}  // namespace

std::string LocationOf(const Where& where) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", SourceFileNumber(where.file) & 0xFFFFu,
                  where.line & 0xFFFFu);
    return text;
}

void Fail(int code, Where where) {
    if (failing) std::_Exit(code);  // a failure while reporting one
    failing = true;
    char why[48];
    std::snprintf(why, sizeof why, "Runtime error %03d at %s", code, LocationOf(where).c_str());
    char report[64];
    int length = std::snprintf(report, sizeof report, "%s.%s", why, console::LineEndText());
    // What the run wrote so far and the report go out together.
    if (!console::TryFlushWith(std::string_view(report, static_cast<std::size_t>(length)))) {
        // The held output is lost by now, as TryFlush empties its buffer before writing; only the
        // report goes to standard error.
        ssize_t ignored = ::write(STDERR_FILENO, report, static_cast<std::size_t>(length));
        (void)ignored;
    }
    LeaveCleanly();
    LeaveProcess(code, why);
}

int Finish(int status) {
    console::Flush();
    LeaveCleanly();
    failing = false;
    return status;
}

void EndProgram(int status, std::string_view why) { LeaveProcess(Finish(status), why); }

void UserBreak() {
    // Comes first: the console calls below check for a pending break themselves and would enter
    // this function again.
    terminal::ClearBreak();
    keyboard::DiscardWaiting();
    console::Write("^C");
    console::LineEnd();
    // LineEnd flushes only on a terminal; a pipe or log needs this call.
    console::Flush();
    LeaveCleanly();
    LeaveProcess(kUserBreak);
}

// Holds one file at a time: a second registration replaces the first, which is then no longer
// removed.
void RemoveOnFailure(const files::Folder& folder, const std::string& name, const files::Identity& identity) {
    abandonedFolder = &folder;
    abandoned = name;
    abandonedIdentity = identity;
    terminal::SetAbandonedPath(folder.fd, abandoned.c_str(), identity.device, identity.inode);
}

void Keep() {
    abandoned.clear();
    abandonedFolder = nullptr;
    terminal::SetAbandonedPath(-1, nullptr);
}

void RemoveAbandoned() {
    if (abandoned.empty() || abandonedFolder == nullptr) return;
    terminal::SetAbandonedPath(-1, nullptr);
    // Device and inode decide, not size or time, so a file written to since it was registered is
    // still removed, while another file that took the name stays.
    files::RemoveIfSame(*abandonedFolder, abandoned, abandonedIdentity);
    abandoned.clear();
    abandonedFolder = nullptr;
}

}  // namespace korven::fatal
