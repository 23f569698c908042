/*
 * Both functions index one shared digit table.
 */
#include "core/hex.h"

#include <string_view>

namespace korven {
namespace {

constexpr std::string_view kHexDigitChars = "0123456789ABCDEF";

}  // namespace

char HexDigit(std::uint8_t value) { return kHexDigitChars[value % 16]; }

// 0x2F splits into 2 and 15, giving "2F"; low values keep their leading zero.
std::string HexByte(std::uint8_t value) {
    return std::string{kHexDigitChars[value / 16], kHexDigitChars[value % 16]};
}

}  // namespace korven
