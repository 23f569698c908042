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

// Palette colours 0-15. Setting the foreground leaves the background and
// turns blinking off; backgrounds are 0-7.
void SetForeground(std::uint8_t colour);
void SetBackground(std::uint8_t colour);

// Text in code page 437, byte by byte; each byte takes one cell.
void Write(std::string_view text);
void WriteChar(std::uint8_t byte);
void WriteNumber(long long value);
void LineEnd();

void ClearScreen();
// 1-based; a place off the screen is ignored.
void GoToColumnRow(int column, int row);
int CurrentRow();

void HideCursor();
void ShowCursor();

// Output is collected and written out at every line end, before every wait
// and before the program ends.
void Flush();

// For the fatal-error path, which must not fail again: false when the
// terminal would not take the bytes.
bool TryFlush();
bool TryWriteRaw(std::string_view bytes);
const char* LineEndText();

}  // namespace korven::console
