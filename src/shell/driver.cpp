#include "shell/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/exit_status.h"
#include "core/run.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/usertext.h"
#include "formats/table.h"
#include "shell/options.h"
#include "shell/prompt.h"
#include "shell/texts.h"

namespace korven {
namespace {

// The row of the format table that takes the module; the first bytes are
// all the driver ever reads of it. Probes look at the bytes the file has,
// so a short file that is no module is told apart from a module cut short.
const formats::Format& DetectFormat(Run& run) {
    std::vector<std::uint8_t> first(formats::ProbeWindow());
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(files::Size(run.module), first.size()));
    files::Read(run.module, first.data(), length);
    const formats::Detection detection = formats::Detect({first.data(), length});
    if (detection.format == nullptr) {
        console::Write("Can't recognize format");
        console::LineEnd();
        fatal::EndProgram(status::kFileProblem, "Can't recognize format");
    }
    // A signature in a file too short for its header is a module cut short.
    if (detection.cutShort) fatal::Fail(fatal::kShortRead);
    return *detection.format;
}

// The module's folder is opened once, at the first open, and every open
// of the module is of its name in that folder. A dry run changes nothing,
// so it needs no more than reading.
bool OpenModule(Run& run) {
    std::string leaf = run.module.name;
    if (run.folder.fd < 0 && !files::OpenFolderOf(run.folder, run.argument, leaf)) return false;
    return run.options.dryRun ? files::OpenForReading(run.module, run.folder, leaf)
                              : files::OpenExisting(run.module, run.folder, leaf);
}

[[noreturn]] void CantOpen(const Run& run, int error) {
    ReportCantOpen(run);
    std::string why = "Can't open";
    // The open turns down anything but a regular file with EINVAL.
    if (error != 0) why += std::string(": ") + (error == EINVAL ? "not a regular file" : std::strerror(error));
    fatal::EndProgram(status::kFileProblem, why);
}

// Locks the open module for this run alone, so that two runs on one file
// (a name given twice, a hard link, a second terminal) take turns. A run
// that waited may find the name holding a new file, as a replacement
// leaves it: that one is opened and locked instead. Where the file system
// keeps no locks the run goes on, and says so: its result still replaces
// the module in one step.
void LockModule(Run& run) {
    constexpr int kMostTries = 64;
    bool warned = false;
    for (int tries = 0; tries < kMostTries; ++tries) {
        files::Locking locking;
        int error = 0;
        while ((locking = files::LockExclusive(run.module, &error)) == files::Locking::Interrupted) {
            if (terminal::BreakRequested()) fatal::UserBreak();
        }
        if (locking == files::Locking::NotKept && !warned) {
            console::ReportError("korven: " + usertext::Visible(run.argument) + ": could not lock the module (" +
                                 std::strerror(error) + "); going on without a lock");
            warned = true;
        }
        if (files::SameFile(run.module, run.folder, run.module.name)) {
            run.found = files::IdentityOf(run.module);
            return;
        }
        if (!OpenModule(run)) break;
    }
    CantOpen(run, files::LastResult());
}

// The line on standard error that says what became of a module that did
// not end well, from what its end carried.
std::string WhatHappened(const fatal::ProgramEnded& ended) {
    switch (ended.status) {
        case status::kRefused:
            return "Can't handle this module: " + ended.why + "; it is left as it was";
        case fatal::kShortRead:
            return ended.why + ": the module is cut short (a read came up short)";
        case fatal::kShortWrite:
            return ended.why + ": a write came up short (disk full or file-size limit)";
        case status::kFileProblem:
        case status::kUsage:
            return ended.why.empty() ? "ended with status " + std::to_string(ended.status) : ended.why;
        default:
            // A runtime error carries the system's error number as its code.
            if (ended.why.starts_with("Runtime error")) return ended.why + ": " + std::strerror(ended.status);
            return ended.why.empty() ? "ended with status " + std::to_string(ended.status) : ended.why;
    }
}

// A report in a log, or among others, says whose it is.
void WriteHeading(const std::string& argument, bool first) {
    if (!first) console::LineEnd();
    console::SetForeground(console::kWhite);
    console::Write("==> ");
    console::WriteUserText(argument);
    console::Write(" <==");
    console::SetForeground(console::kLightGrey);
    console::LineEnd();
}

// One module, exactly as a run on it alone: its own open, lock, checks and
// report. Whatever ends it is caught here, once the module's file, lock and
// temporary file are let go, so the next module goes on. Ctrl-C ends the
// whole program instead.
int HandleModule(const std::string& argument, const Options& options) {
    try {
        Run run;
        run.argument = argument;
        run.options = options;
        if (!OpenModule(run)) CantOpen(run, files::LastResult());
        LockModule(run);
        run.times = files::TimesOf(run.module);
        DetectFormat(run).handler(run);
        // One that came after the last look at it still ends the run by
        // SIGINT, the module complete.
        if (terminal::BreakRequested()) fatal::UserBreak();
        if (options.dryRun) {
            console::SetForeground(console::kLightGrey);
            console::Write("Dry run: nothing was written");
            console::LineEnd();
        }
        console::Flush();
        return status::kDone;
    } catch (const fatal::ProgramEnded& ended) {
        if (ended.status == fatal::kUserBreak) throw;
        // On the terminal that shows the report, the report has said it.
        if (!terminal::Caps().errorsOnScreen) {
            console::ReportError("korven: " + usertext::Visible(argument) + ": " + WhatHappened(ended));
        }
        return ended.status;
    }
}

// The prompt waits for a key, so it runs only where a key can come and be
// seen: with a terminal on both sides. Anywhere else it would read the
// caller's input, or wait for nothing.
void ClosingPromptIfSeen() {
    if (terminal::Caps().outputIsTerminal && terminal::Caps().inputIsTerminal) {
        console::HideCursor();
        ClosingPrompt();
        console::ShowCursor();
        console::SetForeground(console::kLightGrey);
        console::LineEnd();
    }
}

// The help and the version answer a question: the screen is not cleared.
[[noreturn]] void Answer(Asked asked) {
    if (asked == Asked::kVersion) {
        ShowVersion();
    } else {
        ShowBanner();
        console::LineEnd();
        ShowHelp();
    }
    fatal::EndProgram(status::kDone);
}

[[noreturn]] void RefuseOption(const std::string& option) {
    console::ReportError("korven: unknown option '" + usertext::Visible(option) + "'");
    console::ReportError("Try 'korven --help'.");
    fatal::EndProgram(status::kUsage);
}

bool SomethingHasName(const std::string& name) {
    files::Identity ignored;
    return files::IdentityAt(name, ignored, true);
}

}  // namespace

void ReportCantOpen(const Run& run) {
    console::Write("Can't open ");
    console::WriteUserText(run.argument);
    console::LineEnd();
}

int RunDriver(int argc, char** argv) {
    files::HoldStandardStreams();
    terminal::Start();
    console::Start();
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const Settings settings = ReadCommandLine(arguments, SomethingHasName);
    if (settings.asked == Asked::kUnknownOption) RefuseOption(settings.unknownOption);
    if (settings.asked != Asked::kModules) Answer(settings.asked);

    console::ClearScreen();
    SetBlink(1);
    ShowBanner();
    console::LineEnd();
    if (settings.modules.empty()) {
        ShowHelp();
        fatal::EndProgram(status::kUsage);
    }
    // The screen of one module on a terminal is the program's own look;
    // anywhere else, or among several, each report names its module.
    const bool headed = !terminal::Caps().outputIsTerminal || settings.modules.size() > 1;
    int firstFailure = status::kDone;
    bool anyDone = false;
    for (std::size_t k = 0; k < settings.modules.size(); ++k) {
        if (k > 0) console::Resume();  // the end of the one before gave the terminal back
        if (headed) WriteHeading(settings.modules[k], k == 0);
        const int status = HandleModule(settings.modules[k], settings.options);
        anyDone = anyDone || status == status::kDone;
        if (firstFailure == status::kDone) firstFailure = status;
    }
    if (settings.modules.size() > 1) console::Resume();
    // A single module that failed ends on its message, as it always did.
    if (anyDone) ClosingPromptIfSeen();
    return fatal::Finish(firstFailure);
}

}  // namespace korven
