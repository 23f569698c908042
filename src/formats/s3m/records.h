// On-disk records of Scream Tracker 3 modules. Every multi-byte field is
// little-endian and has a little-endian field type, so the struct is the
// file's layout on any host. The comments give the field names of the
// format's own document.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/le.h"

namespace korven {

// Scream Tracker 3 module header, file bytes 0 to 95.
// The signature at ScreamHeader::signature.
constexpr std::string_view kScreamSignature = "SCRM";

struct ScreamHeader {
    std::uint8_t songName[28];      // Song name
    std::uint8_t endOfText;         // 1Ah
    std::uint8_t fileType;          // Typ: 16 for a module
    le::U16 unused1;        // x
    le::U16 orderCount;     // OrdNum
    le::U16 instrumentCount;  // InsNum
    le::U16 patternCount;   // PatNum
    le::U16 flags;          // Flags
    le::U16 trackerVersion; // Cwt/v
    le::U16 sampleFormat;   // Ffi
    std::uint8_t signature[4];      // SCRM
    std::uint8_t globalVolume;      // g.v
    std::uint8_t initialSpeed;      // i.s
    std::uint8_t initialTempo;      // i.t
    std::uint8_t masterVolume;      // m.v
    std::uint8_t ultraClickRemoval; // u.c
    std::uint8_t defaultPanning;    // d.p: 252 when a panning table follows the parapointers
    std::uint8_t unused2[8];        // x
    le::U16 special;        // Special
    std::uint8_t channelSettings[32];  // Channel settings
};
static_assert(sizeof(ScreamHeader) == 96);

// Scream Tracker 3 instrument header, where an instrument parapointer
// points (paragraphs of 16 bytes).
struct ScreamInstrumentHeader {
    std::uint8_t type;              // type: 1 sample, 2-7 AdLib
    std::uint8_t fileName[12];      // DOS filename
    std::uint8_t memSegHigh;        // MemSeg: high byte of the data's paragraph
    le::U16 memSeg;         // MemSeg: its low word
    le::U32 length;         // Length
    le::U32 loopBegin;      // LoopBeg
    le::U32 loopEnd;        // LoopEnd
    std::uint8_t volume;            // Vol
    std::uint8_t reserved;          // x
    std::uint8_t pack;              // P
    std::uint8_t flags;             // [F]
    le::U32 c2Speed;        // C2Spd
    std::uint8_t internal[12];      // x
    std::uint8_t sampleName[28];    // Sample name
    std::uint8_t signature[4];      // SCRS
};
static_assert(sizeof(ScreamInstrumentHeader) == 80);

}  // namespace korven
