// Big-endian fields for on-disk records, the counterpart of le.h: the
// Amiga's formats (ProTracker MOD) store their multi-byte fields high byte
// first. A record holds them as these types, bytes in file order, read and
// written as numbers.
#pragma once

#include <cstdint>

namespace korven::be {

inline constexpr std::uint16_t Read16At(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

inline constexpr void Store16At(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 8);
    bytes[1] = static_cast<std::uint8_t>(value);
}

struct U16 {
    std::uint8_t bytes[2];
    constexpr operator std::uint16_t() const { return Read16At(bytes); }
    constexpr U16& operator=(std::uint16_t value) {
        Store16At(bytes, value);
        return *this;
    }
};
static_assert(sizeof(U16) == 2 && alignof(U16) == 1);

}  // namespace korven::be
