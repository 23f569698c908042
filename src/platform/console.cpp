#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/cp437.h"
#include "platform/fatal.h"
#include "platform/terminal.h"
#include "platform/usertext.h"

namespace korven::console {
namespace {

std::string pending;
std::string_view lineEnd = "\n";
int column = 1;
int row = 1;
bool rowKnown = true;   // row is the cursor's row, counted since the screen was cleared
bool disturbed = false;
terminal::Size screen;
// The terminal's colours as last set, -1 when not known; blinking is known to
// be off once a foreground has been set, since nothing here turns it on.
int penForeground = -1;
int penBackground = -1;
bool blinkOff = false;
bool silent = false;  // nothing is held or written

bool Ansi() { return terminal::Caps().outputIsTerminal; }
bool Colours() { return terminal::Caps().colours; }

// PC palette index to the ECMA-48 colour number of the same hue.
constexpr int kAnsiHue[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void Append(std::string_view text) {
    if (!silent) pending.append(text);
}

void AppendNumber(int value) {
    char digits[12];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    pending.append(digits, result.ptr);
}

// Every console operation is a place where a pending Ctrl-C takes effect,
// and where a resize or a continue is noticed.
void CheckBreak() {
    if (terminal::BreakRequested()) fatal::UserBreak();
    if (terminal::SizeChanged()) {
        const terminal::Size now = terminal::QuerySize();
        if (now.columns != screen.columns || now.rows != screen.rows) {
            screen = now;
            row = std::min(row, screen.rows);
            column = std::min(column, screen.columns);
            rowKnown = false;
            disturbed = true;
        }
    }
    if (terminal::Continued()) {
        // Whatever ran while the program was stopped may have set colours.
        rowKnown = false;
        disturbed = true;
        penForeground = penBackground = -1;
        blinkOff = false;
    }
}

void NextRow() {
    column = 1;
    if (row < screen.rows) ++row;  // at the bottom the screen scrolls
}

bool WriteTo(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

// Text that takes `cells` cells. The PC screen moves to the next row as soon
// as the last column is written; a terminal would wait for the next
// character, so the line end is written here.
void PutCells(std::string_view text, int cells) {
    if (!Ansi()) {
        Append(text);
        return;
    }
    if (cells == 2 && column == screen.columns) {
        // A wide character does not fit in the last column: the terminal
        // would move it to the next row itself.
        Append(lineEnd);
        NextRow();
    }
    Append(text);
    column += cells;
    if (column > screen.columns) {
        Append(lineEnd);
        NextRow();
    }
}

void PutGlyph(std::uint8_t byte) { PutCells(cp437::Glyph(byte), 1); }

bool TryFlush(std::string_view tail) {
    int error = 0;
    std::string bytes;
    bytes.swap(pending);
    bytes.append(tail);
    if (WriteTo(STDOUT_FILENO, bytes, error)) return true;
    errno = error;
    return false;
}

}  // namespace

void Start() {
    screen = terminal::QuerySize();
    // A terminal that turns a line feed into a new line gets just the line
    // feed; one that does not also needs the carriage return.
    termios mode{};
    if (Ansi() && ::tcgetattr(STDOUT_FILENO, &mode) == 0 &&
        !((mode.c_oflag & OPOST) && (mode.c_oflag & ONLCR))) {
        lineEnd = "\r\n";
    }
}

void Resume() {
    terminal::Resume();
    penForeground = penBackground = -1;
    blinkOff = false;
}

void ReportError(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    int error = 0;
    (void)WriteTo(STDERR_FILENO, text, error);
}

// Colours that are in effect already are not written again.
void SetForeground(std::uint8_t colour) {
    CheckBreak();
    if (!Colours()) return;
    colour &= 0x0F;
    const int code = colour < 8 ? 30 + kAnsiHue[colour] : 90 + kAnsiHue[colour - 8];
    if (blinkOff && code == penForeground) return;
    Append(blinkOff ? "\x1b[" : "\x1b[25;");
    AppendNumber(code);
    Append("m");
    penForeground = code;
    blinkOff = true;
}

void SetBackground(std::uint8_t colour) {
    CheckBreak();
    if (!Colours()) return;
    const int code = 40 + kAnsiHue[colour & 0x07];
    if (code == penBackground) return;
    Append("\x1b[");
    AppendNumber(code);
    Append("m");
    penBackground = code;
}

void Write(std::string_view text) {
    CheckBreak();
    if (silent) return;
    for (char c : text) PutGlyph(static_cast<std::uint8_t>(c));
}

void WriteChar(std::uint8_t byte) {
    CheckBreak();
    if (silent) return;
    PutGlyph(byte);
}

void WriteNumber(long long value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    Write(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void WriteUserText(std::string_view text) {
    CheckBreak();
    if (silent) return;
    for (const usertext::Unit& unit : usertext::Units(text)) PutCells(unit.text, unit.cells);
}

void LineEnd() {
    CheckBreak();
    Append(lineEnd);
    NextRow();
    if (Ansi()) Flush();
}

void ClearScreen() {
    CheckBreak();
    column = 1;
    row = 1;
    rowKnown = true;
    if (Ansi()) Append("\x1b[H\x1b[2J");
}

void GoToColumnRow(int newColumn, int newRow) {
    CheckBreak();
    if (newColumn < 1 || newColumn > screen.columns || newRow < 1 || newRow > screen.rows) return;
    const bool sameRow = newRow == row;
    column = newColumn;
    row = newRow;
    if (!Ansi()) return;
    Append("\x1b[");
    if (sameRow && !rowKnown) {
        // Where the row is on the screen is not known, only that the cursor is on it.
        AppendNumber(column);
        Append("G");
        return;
    }
    AppendNumber(row);
    Append(";");
    AppendNumber(column);
    Append("H");
}

int CurrentRow() {
    CheckBreak();
    return row;
}

void EraseRow() {
    CheckBreak();
    column = 1;
    if (Ansi()) Append("\r\x1b[2K");
}

int Columns() {
    CheckBreak();
    return screen.columns;
}

bool Disturbed() {
    CheckBreak();
    const bool was = disturbed;
    disturbed = false;
    return was;
}

void HideCursor() {
    CheckBreak();
    if (!Ansi()) return;
    Append("\x1b[?25l");
    terminal::NoteCursorHidden(true);
}

void ShowCursor() {
    CheckBreak();
    if (!Ansi()) return;
    Append("\x1b[?25h");
    terminal::NoteCursorHidden(false);
}

void Flush() {
    if (!TryFlush({})) fatal::Fail(errno != 0 ? errno : fatal::kShortWrite);
}

bool TryFlushWith(std::string_view tail) { return TryFlush(tail); }

void Silence() {
    pending.clear();
    pending.shrink_to_fit();
    silent = true;
}

const char* LineEndText() { return lineEnd.data(); }

}  // namespace korven::console
