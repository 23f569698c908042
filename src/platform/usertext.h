// Text the user gave (a file name as typed on the command line), as opposed
// to bytes from a module: shown as the UTF-8 it is, except that anything a
// terminal would act on or could not show is spelled out as \xHH, one escape
// per byte, the way the name would be typed in $'...'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korven::usertext {

// One thing shown: a character as typed, or the escape of one byte.
struct Unit {
    std::string text;
    int cells;  // screen cells it takes: 0 (a combining mark), 1 or 2 (a wide character)
};

// Shown as typed: valid UTF-8 characters other than the C0 and C1 controls,
// DEL and the bidirectional formatting marks (which would reorder what
// follows them). Everything else, and every byte of a malformed, overlong or
// surrogate sequence, becomes an escape.
std::vector<Unit> Units(std::string_view text);

// The units' texts joined.
std::string Visible(std::string_view text);

}  // namespace korven::usertext
