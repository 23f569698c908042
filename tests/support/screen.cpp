/*
 * Feeds terminal output through libvterm and answers questions about the resulting screen. Feed
 * drives the emulator, which calls back into the Screen for cursor visibility and scrolled rows;
 * the other answers are read from libvterm when asked. Rows and columns are 1-based for callers
 * and shifted by one at each libvterm call.
 */
#include "support/screen.h"

#include "support/utf8.h"

extern "C" {
#include <vterm.h>
}

namespace screen {
namespace {

int SetTermProp(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Screen*>(user)->SetCursorVisible(value->boolean != 0);
    return 1;
}

int PushLine(int, const VTermScreenCell*, void* user) {
    static_cast<Screen*>(user)->NoteScrolledOff();
    return 1;
}

// One table serves every Screen, since the user pointer says which one is meant. libvterm keeps
// the table's address, so it must outlive them all.
VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.settermprop = SetTermProp;
    c.sb_pushline = PushLine;
    return c;
}();

// The default is tested first because libvterm marks it with a flag beside an ordinary colour
// value. A direct RGB colour has no palette index and gives -2.
int IndexOf(const VTermColor& colour, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
    return -2;
}

}  // namespace

Screen::Screen(int rows, int columns) : columns_(columns) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm holds this pointer from here on, so a Screen must stay at its address. The reset
    // comes after, so that the properties it sets reach the callbacks.
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_reset(screen_, 1);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::Feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void Screen::Resize(int rows, int columns) {
    vterm_set_size(vt_, rows, columns);
    // Row reads up to columns_, so it has to follow the emulator's width.
    columns_ = columns;
}

std::string Screen::At(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    std::string out;
    // A cell never written to counts as a blank, which keeps later glyphs in Row in their places.
    if (cell.chars[0] == 0) return " ";
    // A cell can hold a base character and combining marks, such as e followed by U+0301; all go
    // into the one glyph.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) utf8::Append(out, cell.chars[i]);
    return out;
}

std::string Screen::Row(int row) const {
    std::string out;
    for (int column = 1; column <= columns_; ++column) out += At(row, column);
    return out;
}

int Screen::Foreground(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    return IndexOf(cell.fg, true);
}

int Screen::Background(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    return IndexOf(cell.bg, false);
}

int Screen::CursorRow() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row + 1;
}

int Screen::CursorColumn() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col + 1;
}

// Looks at the pen, which later text would be drawn with, and not at any cell already on the
// screen.
bool Screen::AttributesReset() const {
    VTermState* state = vterm_obtain_state(vt_);
    VTermValue fg{}, bg{}, blink{}, bold{};
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &fg);
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &bg);
    vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &blink);
    vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &bold);
    return VTERM_COLOR_IS_DEFAULT_FG(&fg.color) && VTERM_COLOR_IS_DEFAULT_BG(&bg.color) && !blink.boolean &&
           !bold.boolean;
}

}  // namespace screen
