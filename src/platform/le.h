// Little-endian fields for on-disk records. Module formats store every
// multi-byte field little-endian; a record holds them as these types, which
// are bytes in file order (size and alignment of the bytes, so a struct of
// them is the file's layout on any host) and read and write as numbers.
#pragma once

#include <cstdint>

namespace korven::le {

inline constexpr std::uint16_t Read16At(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline constexpr std::uint32_t Read32At(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline constexpr void Store16At(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline constexpr void Store32At(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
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

struct U32 {
    std::uint8_t bytes[4];
    constexpr operator std::uint32_t() const { return Read32At(bytes); }
    constexpr U32& operator=(std::uint32_t value) {
        Store32At(bytes, value);
        return *this;
    }
};
static_assert(sizeof(U32) == 4 && alignof(U32) == 1);

}  // namespace korven::le
