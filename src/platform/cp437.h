// Code page 437 as UTF-8: every byte a module or the program writes is shown
// as the glyph the PC text screen would show, so no byte ever reaches the
// terminal as a control character.
#pragma once

#include <cstdint>
#include <string_view>

namespace korven::cp437 {

// The UTF-8 text of the glyph for one byte. Byte 0 is a blank cell.
std::string_view Glyph(std::uint8_t byte);

}  // namespace korven::cp437
