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

// The pattern header of version 1.02: one byte holds the row count less one.
struct OldPatternHeader {
    le::U32 headerLength;
    std::uint8_t packingType;
    std::uint8_t rowsLessOne;
    le::U16 packedSize;
};
static_assert(sizeof(OldPatternHeader) == 8);

// The start of an instrument header, up to the sample header size; an
// instrument stores up to 263 bytes.
struct InstrumentHead {
    le::U32 headerSize;
    std::uint8_t name[22];
    std::uint8_t type;
    le::U16 sampleCount;
    le::U32 sampleHeaderSize;
};
static_assert(sizeof(InstrumentHead) == 33);

// The start of a sample header, up to its reserved byte; players read 40
// bytes a sample, whatever size the instrument stores.
struct SampleHead {
    le::U32 length;     // of the data, in bytes
    le::U32 loopStart;
    le::U32 loopLength;
    std::uint8_t volume;
    std::uint8_t finetune;
    std::uint8_t flags;     // 0x10: 16-bit, 0x20: stereo
    std::uint8_t panning;
    std::uint8_t relativeNote;
    std::uint8_t reserved;  // 0xAD: ModPlug's ADPCM
};
static_assert(sizeof(SampleHead) == 18);

}  // namespace korven
