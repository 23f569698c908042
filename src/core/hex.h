// Upper-case hexadecimal digits, as the reports show tracker versions.
#pragma once

#include <cstdint>
#include <string>

namespace korven {

// The digit of the low four bits; the high four are ignored.
char HexDigit(std::uint8_t value);
// Both digits of a byte, high first.
std::string HexByte(std::uint8_t value);

}  // namespace korven
