#include "shell/driver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "core/exit_status.h"
#include "core/run.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "formats/table.h"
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
        fatal::EndProgram(status::kFileProblem);
    }
    // A signature in a file too short for its header is a module cut short.
    if (detection.cutShort) fatal::Fail(fatal::kShortRead);
    return *detection.format;
}

// Locks the open module for this run alone, so that two runs on one file
// (a name given twice, a hard link, a second terminal) take turns. A run
// that waited may find the name holding a new file, as a replacement
// leaves it: that one is opened and locked instead.
void LockModule(Run& run) {
    constexpr int kMostTries = 64;
    for (int tries = 0; tries < kMostTries; ++tries) {
        while (files::LockExclusive(run.module) == files::Locking::Interrupted) {
            if (terminal::BreakRequested()) fatal::UserBreak();
        }
        if (files::SameFile(run.module, run.argument)) {
            run.found = files::IdentityOf(run.module);
            return;
        }
        if (!files::OpenExisting(run.module, run.argument)) break;
    }
    files::LastResult();
    ReportCantOpen(run);
    fatal::EndProgram(status::kFileProblem);
}

// The prompt waits for a key, so it runs only where a key can come and be
// seen: with a terminal on both sides. Anywhere else it would read the
// caller's input, or wait for nothing.
[[noreturn]] void Ending() {
    if (terminal::Caps().outputIsTerminal && terminal::Caps().inputIsTerminal) {
        console::HideCursor();
        ClosingPrompt();
        console::ShowCursor();
        console::SetForeground(7);
        console::LineEnd();
    }
    fatal::EndProgram(status::kDone);
}

enum class Asked { kModule, kHelp, kVersion };

Asked WhatIsAsked(std::string_view argument) {
    if (argument == "--help" || argument == "-h") return Asked::kHelp;
    if (argument == "--version" || argument == "-V") return Asked::kVersion;
    return Asked::kModule;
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

}  // namespace

void ReportCantOpen(const Run& run) {
    console::Write("Can't open ");
    console::WriteUserText(run.argument);
    console::LineEnd();
}

void RunDriver(int argc, char** argv) {
    files::HoldStandardStreams();
    terminal::Start();
    console::Start();
    Run run;
    // "--shrink MODULE": the module's name comes after it.
    if (argc == 3 && std::string_view(argv[1]) == "--shrink") {
        run.options.shrink = true;
        --argc;
        ++argv;
    }
    bool opened = false;
    if (argc == 2) {
        // An option is only an option when no file bears its name.
        run.argument = argv[1];
        opened = files::OpenExisting(run.module, run.argument);
        const int openError = opened ? 0 : files::LastResult();
        const Asked asked = WhatIsAsked(run.argument);
        if (asked != Asked::kModule && openError == ENOENT) Answer(asked);
    }
    console::ClearScreen();
    SetBlink(1);
    ShowBanner();
    console::LineEnd();
    if (argc != 2) {
        ShowHelp();
        fatal::EndProgram(status::kUsage);
    }
    if (!opened) {
        ReportCantOpen(run);
        fatal::EndProgram(status::kFileProblem);
    }
    LockModule(run);
    DetectFormat(run).handler(run);
    Ending();
}

}  // namespace korven
