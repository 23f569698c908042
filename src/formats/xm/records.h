// On-disk headers of the Extended Module, in file order. Multi-byte fields
// are little-endian and have little-endian field types.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/le.h"

namespace korven {

// File bytes 0 to 79: everything before the order table.
// The text that opens an Extended Module.
constexpr std::string_view kExtendedSignature = "Extended Module: ";

struct ExtendedHeader {
    std::uint8_t idText[17];        // "Extended Module: "
    std::uint8_t moduleName[20];
    std::uint8_t endOfText;         // 0x1A
    std::uint8_t trackerName[20];
    le::U16 version;
    le::U32 headerSize;     // counted from offset 60
    le::U16 songLength;
    le::U16 restartPosition;
    le::U16 channelCount;
    le::U16 patternCount;
    le::U16 instrumentCount;
    le::U16 flags;
    le::U16 defaultTempo;
    le::U16 defaultBpm;
};
static_assert(sizeof(ExtendedHeader) == 80);

// The header in front of each stored pattern's packed data.
struct ExtendedPatternHeader {
    le::U32 headerLength;
    std::uint8_t packingType;
    le::U16 rowCount;
    le::U16 packedSize;
};
static_assert(sizeof(ExtendedPatternHeader) == 9);

}  // namespace korven
