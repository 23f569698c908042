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

namespace korven::console {
namespace {

std::string pending;
std::string_view lineEnd = "\n";
int column = 1;
int row = 1;
terminal::Size screen;

bool Ansi() { return terminal::Caps().outputIsTerminal; }
bool Colours() { return terminal::Caps().colours; }

// PC palette index to the ECMA-48 colour number of the same hue.
constexpr int kAnsiHue[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Every console operation is a place where a pending Ctrl-C takes effect.
void CheckBreak() {
    if (terminal::BreakRequested()) fatal::UserBreak();
    if (terminal::SizeChanged()) {
        screen = terminal::QuerySize();
        row = std::min(row, screen.rows);
        column = std::min(column, screen.columns);
    }
}

void NextRow() {
    column = 1;
    if (row < screen.rows) ++row;  // at the bottom the screen scrolls
}

bool WriteOut(std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        ssize_t done = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

void PutGlyph(std::uint8_t byte) {
    pending += cp437::Glyph(byte);
    if (!Ansi()) return;
    if (++column > screen.columns) {
        // The PC screen moves to the next row as soon as the last column is
        // written; a terminal would wait for the next character.
        pending += lineEnd;
        NextRow();
    }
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

void SetForeground(std::uint8_t colour) {
    CheckBreak();
    if (!Colours()) return;
    colour &= 0x0F;
    int code = colour < 8 ? 30 + kAnsiHue[colour] : 90 + kAnsiHue[colour - 8];
    pending += "\x1b[25;" + std::to_string(code) + "m";
}

void SetBackground(std::uint8_t colour) {
    CheckBreak();
    if (!Colours()) return;
    pending += "\x1b[" + std::to_string(40 + kAnsiHue[colour & 0x07]) + "m";
}

void Write(std::string_view text) {
    CheckBreak();
    for (char c : text) PutGlyph(static_cast<std::uint8_t>(c));
}

void WriteChar(std::uint8_t byte) {
    CheckBreak();
    PutGlyph(byte);
}

void WriteNumber(long long value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    Write(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void LineEnd() {
    CheckBreak();
    pending += lineEnd;
    NextRow();
    Flush();
}

void ClearScreen() {
    CheckBreak();
    column = 1;
    row = 1;
    if (Ansi()) pending += "\x1b[H\x1b[2J";
}

void GoToColumnRow(int newColumn, int newRow) {
    CheckBreak();
    if (newColumn < 1 || newColumn > screen.columns || newRow < 1 || newRow > screen.rows) return;
    column = newColumn;
    row = newRow;
    if (Ansi()) pending += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

int CurrentRow() {
    CheckBreak();
    return row;
}

void HideCursor() {
    CheckBreak();
    if (!Ansi()) return;
    pending += "\x1b[?25l";
    terminal::NoteCursorHidden(true);
}

void ShowCursor() {
    CheckBreak();
    if (!Ansi()) return;
    pending += "\x1b[?25h";
    terminal::NoteCursorHidden(false);
}

void Flush() {
    int error = 0;
    if (!TryFlush()) {
        error = errno != 0 ? errno : fatal::kShortWrite;
        fatal::Fail(error);
    }
}

bool TryFlush() {
    int error = 0;
    std::string bytes;
    bytes.swap(pending);
    if (WriteOut(bytes, error)) return true;
    errno = error;
    return false;
}

const char* LineEndText() { return lineEnd.data(); }

bool TryWriteRaw(std::string_view bytes) {
    int error = 0;
    return WriteOut(bytes, error);
}

}  // namespace korven::console
