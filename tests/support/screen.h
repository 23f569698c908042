// A terminal emulator (libvterm) that reads a transcript back as a screen.
#pragma once

#include <string>

struct VTerm;
struct VTermScreen;

namespace screen {

class Screen {
public:
    Screen(int rows = 25, int columns = 80);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void Feed(const std::string& bytes);
    // As a terminal window is resized: nothing is re-wrapped.
    void Resize(int rows, int columns);
    // Rows that scrolled off the top so far.
    int ScrolledOff() const { return scrolledOff_; }

    // Row text (1-based row), UTF-8, trailing blanks kept.
    std::string Row(int row) const;
    // The glyph at a cell, UTF-8.
    std::string At(int row, int column) const;
    // Palette index of a cell's colours; -1 for the terminal's default.
    int Foreground(int row, int column) const;
    int Background(int row, int column) const;
    int CursorRow() const;     // 1-based
    int CursorColumn() const;  // 1-based
    bool CursorVisible() const { return cursorVisible_; }
    bool AttributesReset() const;  // the pen is back to the defaults

    void SetCursorVisible(bool visible) { cursorVisible_ = visible; }
    void NoteScrolledOff() { ++scrolledOff_; }

private:
    VTerm* vt_;
    VTermScreen* screen_;
    int columns_;
    bool cursorVisible_ = true;
    int scrolledOff_ = 0;
};

}  // namespace screen
