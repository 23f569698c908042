// On-disk headers of the Extended Module. Fields are byte arrays in file
// order; multi-byte fields are little-endian and read through korven::le.
#pragma once

#include <cstdint>

namespace korven {

// File bytes 0 to 79: everything before the order table.
struct ExtendedHeader {
    std::uint8_t idText[17];        // "Extended Module: "
    std::uint8_t moduleName[20];
    std::uint8_t endOfText;         // 0x1A
    std::uint8_t trackerName[20];
    std::uint8_t version[2];
    std::uint8_t headerSize[4];     // counted from offset 60
    std::uint8_t songLength[2];
    std::uint8_t restartPosition[2];
    std::uint8_t channelCount[2];
    std::uint8_t patternCount[2];
    std::uint8_t instrumentCount[2];
    std::uint8_t flags[2];
    std::uint8_t defaultTempo[2];
    std::uint8_t defaultBpm[2];
};
static_assert(sizeof(ExtendedHeader) == 80);

// The header in front of each stored pattern's packed data.
struct ExtendedPatternHeader {
    std::uint8_t headerLength[4];
    std::uint8_t packingType;
    std::uint8_t rowCount[2];
    std::uint8_t packedSize[2];
};
static_assert(sizeof(ExtendedPatternHeader) == 9);

}  // namespace korven
