// The text console, in the way the PC text screen behaves: a cursor that
// moves as text is written, a wrap at the right edge that moves to the next
// row at once, 16 palette colours. On a terminal it speaks ECMA-48; anywhere
// else it writes plain text, one line per row, and no escape sequences.
#pragma once

#include <cstdint>
#include <string_view>

namespace korven::console {

// Reads the screen size; call after terminal::Start.
void Start();
// Takes the terminal back after the end of a run restored it, for the next
// run in the same process: keyboard mode again, and colours sent afresh.
void Resume();

// The 16-colour palette by name (the ones the program uses).
constexpr std::uint8_t kBlack = 0;
constexpr std::uint8_t kLightGrey = 7;
constexpr std::uint8_t kLightBlue = 9;
constexpr std::uint8_t kLightCyan = 11;
constexpr std::uint8_t kLightRed = 12;
constexpr std::uint8_t kYellow = 14;
constexpr std::uint8_t kWhite = 15;

// Palette colours 0-15. Setting the foreground leaves the background and
// turns blinking off; backgrounds are 0-7. A colour already in effect is
// not written again.
void SetForeground(std::uint8_t colour);
void SetBackground(std::uint8_t colour);

// Text in code page 437, byte by byte; each byte takes one cell.
void Write(std::string_view text);
void WriteChar(std::uint8_t byte);
void WriteNumber(long long value);
// Text the user typed (a file name), shown as typed where it is UTF-8 and
// with every control character or malformed byte spelled out as \xHH.
void WriteUserText(std::string_view text);
void LineEnd();

// One line on standard error, with a line end after, in one write, at once; a failure to write it is ignored (there is nowhere left
// to tell). User text in it should come through usertext::Visible.
void ReportError(std::string_view line);

void ClearScreen();
// 1-based; a place off the screen is ignored. A move within the current row
// goes by column alone once the row's number is no longer known.
void GoToColumnRow(int column, int row);
int CurrentRow();
// Blanks the whole row the cursor is on and goes to its column 1.
void EraseRow();

// The screen's width in cells, as last reported.
int Columns();

// True once after the terminal was resized or the program was continued
// after a stop: whatever is drawn in place must be drawn again, on the row
// the cursor is on now. From then on the row's number is no longer known
// (the terminal, or others while the program was stopped, may have moved
// the cursor) until the screen is cleared.
bool Disturbed();

void HideCursor();
void ShowCursor();

// On a terminal, output is written out at every line end and before every
// wait; anywhere else it is held, so that a run's whole output reaches a log
// or pipe in one write, and goes out when the program ends.
void Flush();

// For the fatal-error path, which must not fail again: writes what is held
// and then `tail` in one write; false when the output would not take them.
bool TryFlushWith(std::string_view tail);
const char* LineEndText();

// Drops what is held, unwritten, and from here on holds and writes
// nothing: for a process that runs the handlers many times without a screen
// (the survey's workers), whose reports nobody reads.
void Silence();

}  // namespace korven::console
