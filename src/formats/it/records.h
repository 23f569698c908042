// On-disk records of Impulse Tracker modules. Every multi-byte field is
// little-endian and has a little-endian field type, so the struct is the
// file's layout on any host. The comments give the field names of the
// format's own document.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/le.h"

namespace korven {


// Impulse Tracker module header, file bytes 0 to 191.
// The signature that opens an Impulse Tracker module.
constexpr std::string_view kImpulseSignature = "IMPM";

struct ImpulseHeader {
    std::uint8_t signature[4];      // IMPM
    std::uint8_t songName[26];      // SongName
    le::U16 highlight;      // PHiligt
    le::U16 orderCount;     // OrdNum
    le::U16 instrumentCount;  // InsNum
    le::U16 sampleCount;    // SmpNum
    le::U16 patternCount;   // PatNum
    le::U16 createdWith;    // Cwt/v: tracker version that wrote the file
    le::U16 compatibleWith; // Cmwt: lowest version that plays it
    le::U16 flags;          // Flags
    le::U16 special;        // Special
    std::uint8_t globalVolume;      // GV
    std::uint8_t mixVolume;         // MV
    std::uint8_t initialSpeed;      // IS
    std::uint8_t initialTempo;      // IT
    std::uint8_t separation;        // Sep
    std::uint8_t pitchWheelDepth;   // PWD
    le::U16 messageLength;  // MsgLgth
    le::U32 messageOffset;  // Message Offset
    std::uint8_t reserved[4];       // Reserved
    std::uint8_t channelPan[64];    // Chnl Pan
    std::uint8_t channelVolume[64]; // Chnl Vol
};
static_assert(sizeof(ImpulseHeader) == 192);

// Bits of ImpulseHeader::special and ::flags.
constexpr std::uint16_t kImpulseSpecialMessage = 0x0001;
constexpr std::uint16_t kImpulseSpecialEditHistory = 0x0002;
constexpr std::uint16_t kImpulseSpecialMidiConfig = 0x0008;
constexpr std::uint16_t kImpulseFlagMidiConfig = 0x0080;

// Impulse Tracker sample header, where a sample offset points.
struct ImpulseSampleHeader {
    std::uint8_t signature[4];      // IMPS
    std::uint8_t fileName[12];      // DOS FileName
    std::uint8_t zero;              // 00h
    std::uint8_t globalVolume;      // GvL
    std::uint8_t flags;             // Flg
    std::uint8_t volume;            // Vol
    std::uint8_t sampleName[26];    // Sample Name
    std::uint8_t convert;           // Cvt
    std::uint8_t defaultPan;        // DfP
    le::U32 length;         // Length, in samples
    le::U32 loopBegin;      // Loop Begin
    le::U32 loopEnd;        // Loop End
    le::U32 c5Speed;        // C5Speed
    le::U32 sustainBegin;   // SusLoop Begin
    le::U32 sustainEnd;     // SusLoop End
    le::U32 samplePointer;  // SamplePointer: file offset of the data
    std::uint8_t vibratoSpeed;      // ViS
    std::uint8_t vibratoDepth;      // ViD
    std::uint8_t vibratoRate;       // ViR
    std::uint8_t vibratoType;       // ViT
};
static_assert(sizeof(ImpulseSampleHeader) == 80);

// Bit of ImpulseSampleHeader::flags.
constexpr std::uint8_t kImpulseSampleDataPresent = 0x01;

}  // namespace korven
