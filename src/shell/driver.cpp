#include "shell/driver.h"

#include <algorithm>
#include <array>

#include "core/exit_status.h"
#include "core/run.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "shell/formats.h"
#include "shell/prompt.h"
#include "shell/texts.h"

namespace korven {
namespace {

// The row of the format table that takes the module; the first bytes are
// all the driver ever reads of it. Probes look at the bytes the file has,
// so a short file that is no module is told apart from a module cut short.
const formats::Format& DetectFormat(Run& run) {
    std::array<std::uint8_t, formats::kProbeSize> first;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(files::Size(run.module), first.size()));
    files::Read(run.module, first.data(), length);
    const formats::Format* format = formats::Detect({first.data(), length});
    if (format == nullptr) {
        console::Write("Can't recognize format");
        console::LineEnd();
        fatal::EndProgram(status::kFileProblem);
    }
    // A signature in a file too short for its header is a module cut short.
    if (length < format->headerSize) fatal::Fail(fatal::kShortRead);
    return *format;
}

// The prompt row only exists on a terminal; in a log it would be noise.
[[noreturn]] void Ending() {
    if (terminal::Caps().outputIsTerminal) {
        console::HideCursor();
        ClosingPrompt();
        console::ShowCursor();
        console::SetForeground(7);
        console::LineEnd();
    }
    fatal::EndProgram(status::kDone);
}

}  // namespace

void ReportCantOpen(const Run& run) {
    console::Write("Can't open ");
    console::Write(run.argument);
    console::LineEnd();
}

void RunDriver(int argc, char** argv) {
    terminal::Start();
    console::Start();
    console::ClearScreen();
    SetBlink(1);
    ShowBanner();
    console::LineEnd();
    if (argc != 2) {
        ShowHelp();
        fatal::EndProgram(status::kUsage);
    }
    Run run;
    run.argument = argv[1];
    if (!files::OpenExisting(run.module, run.argument)) {
        files::LastResult();
        ReportCantOpen(run);
        fatal::EndProgram(status::kFileProblem);
    }
    DetectFormat(run).handler(run);
    Ending();
}

}  // namespace korven
