#include "shell/driver.h"

#include <cstring>

#include "inplace/impulse.h"
#include "inplace/scream.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "shell/exit_status.h"
#include "shell/prompt.h"
#include "shell/state.h"
#include "shell/texts.h"
#include "xm/extended.h"

namespace korven {
namespace {

constexpr char kImpulseSignature[] = "IMPM";
constexpr char kScreamSignature[] = "SCRM";
constexpr char kExtendedSignature[] = "Extended Module: ";
constexpr std::size_t kScreamSignatureOffset = 44;

template <std::size_t N>
bool Matches(const std::uint8_t* bytes, const char (&signature)[N]) {
    return std::memcmp(bytes, signature, N - 1) == 0;
}

void RunHandlerFor() {
    using namespace state;
    files::Read(ModuleFile, &Impulse, sizeof Impulse);
    if (Matches(Impulse.signature, kImpulseSignature)) return ProcessImpulse();

    files::Seek(ModuleFile, 0);
    files::Read(ModuleFile, &Scream, sizeof Scream);
    if (Matches(reinterpret_cast<const std::uint8_t*>(&Scream) + kScreamSignatureOffset, kScreamSignature))
        return ProcessScream();

    files::Seek(ModuleFile, 0);
    files::Read(ModuleFile, &Extended, sizeof Extended);
    if (Matches(Extended.idText, kExtendedSignature)) return ProcessExtended();

    console::Write("Can't recognize format");
    console::LineEnd();
    fatal::EndProgram(status::kFileProblem);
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

void ReportCantOpen() {
    console::Write("Can't open ");
    console::Write(state::Argument);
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
    state::Argument = argv[1];
    state::UsedFlags.fill(0);
    if (!files::OpenExisting(state::ModuleFile, state::Argument)) {
        files::LastResult();
        ReportCantOpen();
        fatal::EndProgram(status::kFileProblem);
    }
    RunHandlerFor();
    Ending();
}

}  // namespace korven
