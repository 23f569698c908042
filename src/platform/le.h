// Little-endian field access for on-disk records. Module formats store every
// multi-byte field little-endian; records keep them as byte arrays so that the
// struct layout is exactly the file layout on any host.
#pragma once

#include <cstdint>

namespace korven::le {

inline std::uint16_t Read16(const std::uint8_t (&field)[2]) {
    return static_cast<std::uint16_t>(field[0] | (field[1] << 8));
}

inline std::uint32_t Read32(const std::uint8_t (&field)[4]) {
    return static_cast<std::uint32_t>(field[0]) | (static_cast<std::uint32_t>(field[1]) << 8) |
           (static_cast<std::uint32_t>(field[2]) << 16) | (static_cast<std::uint32_t>(field[3]) << 24);
}

inline std::uint16_t Read16At(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t Read32At(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline void Store16(std::uint8_t (&field)[2], std::uint16_t value) {
    field[0] = static_cast<std::uint8_t>(value);
    field[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace korven::le
