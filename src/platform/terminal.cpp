/*
 * Puts the terminal into keyboard mode, hides its state changes from the user's shell by undoing
 * them on exit or stop, and turns signals into flags that the program polls. Start fills `caps`,
 * saves the original mode and installs the handlers, so it has to run before the rest is of use.
 * Break, resize and continue handlers only set a flag; the termination and stop handlers act at
 * once, calling Restore before the signal takes its default effect. State shared with handlers
 * sits in sig_atomic_t flags, and the abandoned file's details are guarded by one of them.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace korven::terminal {
namespace {

Capabilities caps;
termios savedMode{};
volatile sig_atomic_t keyboardModeSet = 0;
volatile sig_atomic_t cursorHidden = 0;
volatile sig_atomic_t breakRequested = 0;
volatile sig_atomic_t sizeChanged = 0;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t eraseRowOnStop = 0;

// Removed by the signal handlers, if it is still the file it was;
// written only outside of them.
int abandonedFolder = -1;
char abandonedPath[PATH_MAX] = {};
dev_t abandonedDevice = 0;
ino_t abandonedInode = 0;
volatile sig_atomic_t haveAbandonedPath = 0;

// Device and inode are compared together because inode numbers are unique only within one file
// system. A different file that has since taken the name is left alone, and a symbolic link is
// examined itself, not its target.
void RemoveAbandonedFile() {
    struct stat status{};
    if (::fstatat(abandonedFolder, abandonedPath, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_dev == abandonedDevice && status.st_ino == abandonedInode) {
        ::unlinkat(abandonedFolder, abandonedPath, 0);
    }
}

// The signals that end the program through OnTermination.
sigset_t TerminationSignals() {
    // Has to match the signals Start installs OnTermination for, since DeferTermination and
    // AllowTermination block and unblock exactly this set.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

constexpr char kResetSequence[] = "\x1b[0m\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kEraseRow[] = "\r\x1b[2K";

// Runs inside signal handlers too, so it uses plain write and gives up quietly on an error it
// cannot report.
void WriteAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t done = ::write(fd, text, length);
        if (done < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += done;
        length -= static_cast<std::size_t>(done);
    }
}

void EnterKeyboardMode() {
    termios mode = savedMode;
    // Keys arrive one by one without Enter and are not echoed. ISIG is left as saved, so Ctrl-C
    // and Ctrl-Z can still raise signals.
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // A read returns as soon as one byte is there, with no timer.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) keyboardModeSet = 1;
}

void OnBreak(int) { breakRequested = 1; }
void OnResize(int) { sizeChanged = 1; }
void OnContinue(int) { continued = 1; }

// SIGTERM, SIGHUP, SIGQUIT: put the terminal back, drop the unfinished file,
// then die of the same signal so that the parent sees how we ended.
void OnTermination(int signo) {
    int savedErrno = errno;
    Restore();
    if (haveAbandonedPath) RemoveAbandonedFile();
    ::signal(signo, SIG_DFL);
    // The signal is blocked while its own handler runs, so it must be unblocked for the raise to
    // end the process here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    errno = savedErrno;
}

// Ctrl-Z: leave the terminal usable while stopped, take it back on continue.
void OnStop(int) {
    int savedErrno = errno;
    // Read before Restore, which clears these flags; afterwards there would be no record of what
    // to take back on continue.
    bool hadKeyboardMode = keyboardModeSet;
    bool wasHidden = cursorHidden;
    Restore();
    if (eraseRowOnStop && caps.outputIsTerminal) WriteAll(STDOUT_FILENO, kEraseRow, sizeof kEraseRow - 1);
    ::signal(SIGTSTP, SIG_DFL);
    // With the default action set and the signal unblocked, the raise stops the process right
    // there; it returns once the process is continued. The handler is then installed again for the
    // next Ctrl-Z.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);
    // Continued.
    struct sigaction action{};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTSTP, &action, nullptr);
    if (hadKeyboardMode) EnterKeyboardMode();
    if (wasHidden && caps.outputIsTerminal) {
        WriteAll(STDOUT_FILENO, kHideCursor, sizeof kHideCursor - 1);
        cursorHidden = 1;
    }
    errno = savedErrno;
}

void Install(int signo, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait must see a break at once
    ::sigaction(signo, &action, nullptr);
}

bool EnvironmentSays(const char* name, const char* value) {
    const char* text = std::getenv(name);
    return text != nullptr && std::strcmp(text, value) == 0;
}

}  // namespace

void Start() {
    bool dumb = EnvironmentSays("TERM", "dumb");
    const char* noColour = std::getenv("NO_COLOR");
    caps.outputIsTerminal = ::isatty(STDOUT_FILENO) == 1 && !dumb;
    // An empty NO_COLOR counts as unset.
    caps.colours = caps.outputIsTerminal && (noColour == nullptr || noColour[0] == '\0');
    caps.inputIsTerminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &savedMode) == 0;
    struct stat output{};
    struct stat error{};
    // Asks whether both streams reach the same terminal device, so an error message would land
    // among the drawn output. TERM plays no part, so this can hold on a dumb terminal.
    caps.errorsOnScreen = ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
                          ::fstat(STDOUT_FILENO, &output) == 0 && ::fstat(STDERR_FILENO, &error) == 0 &&
                          output.st_rdev == error.st_rdev;

    // A closed pipe on standard output must show up as a failed write, and
    // a file-size limit as a short write.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    // Handlers go in after `caps` and `savedMode` are filled, because Restore relies on both.
    Install(SIGINT, OnBreak);
    if (caps.outputIsTerminal) {
        Install(SIGWINCH, OnResize);
        Install(SIGCONT, OnContinue);
    }
    Install(SIGTERM, OnTermination);
    Install(SIGHUP, OnTermination);
    Install(SIGQUIT, OnTermination);
    if (caps.inputIsTerminal) {
        Install(SIGTSTP, OnStop);
        EnterKeyboardMode();
    }
}

const Capabilities& Caps() { return caps; }

Size QuerySize() {
    Size size;
    if (!caps.outputIsTerminal) return size;  // a file or a pipe has no size to ask about
    winsize window{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
        size.columns = window.ws_col;
        size.rows = window.ws_row;
    }
    return size;
}

bool SizeChanged() {
    if (!sizeChanged) return false;
    // Cleared before the caller asks for the size, so a resize arriving after this sets the flag
    // again and is not lost.
    sizeChanged = 0;
    return true;
}

bool Continued() {
    if (!continued) return false;
    continued = 0;
    return true;
}

// Can be called repeatedly: the reset sequence is just written again, and the saved mode is put
// back only while keyboard mode is on. Resume turns keyboard mode on again.
void Restore() {
    if (caps.outputIsTerminal) {
        WriteAll(STDOUT_FILENO, kResetSequence, sizeof kResetSequence - 1);
        cursorHidden = 0;
    }
    if (keyboardModeSet) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
        keyboardModeSet = 0;
    }
}

void Resume() {
    if (caps.inputIsTerminal && !keyboardModeSet) EnterKeyboardMode();
}

void EndByInterrupt() {
    ::signal(SIGINT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGINT);
    // Gives 130, the status shells use for a process ended by SIGINT.
    std::_Exit(128 + SIGINT);  // only if the signal could not end the process
}

void NoteCursorHidden(bool hidden) { cursorHidden = hidden ? 1 : 0; }

void EraseRowOnStop(bool erase) { eraseRowOnStop = erase ? 1 : 0; }

bool BreakRequested() { return breakRequested != 0; }
void ClearBreak() { breakRequested = 0; }

void SetAbandonedPath(int folder, const char* path, unsigned long long device, unsigned long long inode) {
    // The flag drops first and rises last, so OnTermination does not act on a half-copied path. A
    // null, empty or overlong path leaves nothing registered.
    haveAbandonedPath = 0;
    if (path == nullptr || path[0] == '\0') return;
    std::size_t length = std::strlen(path);
    if (length >= sizeof abandonedPath) return;
    abandonedFolder = folder;
    std::memcpy(abandonedPath, path, length + 1);
    abandonedDevice = static_cast<dev_t>(device);
    abandonedInode = static_cast<ino_t>(inode);
    haveAbandonedPath = 1;
}

// A termination signal that arrives while blocked stays pending and is delivered on
// AllowTermination. Calls do not nest: one AllowTermination undoes several deferrals. SIGINT is
// not held back, as its handler only sets a flag.
void DeferTermination() {
    const sigset_t set = TerminationSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void AllowTermination() {
    const sigset_t set = TerminationSignals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace korven::terminal
