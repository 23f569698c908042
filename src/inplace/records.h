// On-disk records of the two formats that are changed in place. Every field
// is a byte array, so the struct is the file's layout on any host; multi-byte
// fields are little-endian and read through korven::le. The comments give
// the field names of the formats' own documents.
#pragma once

#include <cstdint>

namespace korven {

// Impulse Tracker module header, file bytes 0 to 191.
struct ImpulseHeader {
    std::uint8_t signature[4];      // IMPM
    std::uint8_t songName[26];      // SongName
    std::uint8_t highlight[2];      // PHiligt
    std::uint8_t orderCount[2];     // OrdNum
    std::uint8_t instrumentCount[2];  // InsNum
    std::uint8_t sampleCount[2];    // SmpNum
    std::uint8_t patternCount[2];   // PatNum
    std::uint8_t createdWith[2];    // Cwt/v: tracker version that wrote the file
    std::uint8_t compatibleWith[2]; // Cmwt: lowest version that plays it
    std::uint8_t flags[2];          // Flags
    std::uint8_t special[2];        // Special
    std::uint8_t globalVolume;      // GV
    std::uint8_t mixVolume;         // MV
    std::uint8_t initialSpeed;      // IS
    std::uint8_t initialTempo;      // IT
    std::uint8_t separation;        // Sep
    std::uint8_t pitchWheelDepth;   // PWD
    std::uint8_t messageLength[2];  // MsgLgth
    std::uint8_t messageOffset[4];  // Message Offset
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
    std::uint8_t length[4];         // Length, in samples
    std::uint8_t loopBegin[4];      // Loop Begin
    std::uint8_t loopEnd[4];        // Loop End
    std::uint8_t c5Speed[4];        // C5Speed
    std::uint8_t sustainBegin[4];   // SusLoop Begin
    std::uint8_t sustainEnd[4];     // SusLoop End
    std::uint8_t samplePointer[4];  // SamplePointer: file offset of the data
    std::uint8_t vibratoSpeed;      // ViS
    std::uint8_t vibratoDepth;      // ViD
    std::uint8_t vibratoRate;       // ViR
    std::uint8_t vibratoType;       // ViT
};
static_assert(sizeof(ImpulseSampleHeader) == 80);

// Bit of ImpulseSampleHeader::flags.
constexpr std::uint8_t kImpulseSampleDataPresent = 0x01;

// Scream Tracker 3 module header, file bytes 0 to 95.
struct ScreamHeader {
    std::uint8_t songName[28];      // Song name
    std::uint8_t endOfText;         // 1Ah
    std::uint8_t fileType;          // Typ: 16 for a module
    std::uint8_t unused1[2];        // x
    std::uint8_t orderCount[2];     // OrdNum
    std::uint8_t instrumentCount[2];  // InsNum
    std::uint8_t patternCount[2];   // PatNum
    std::uint8_t flags[2];          // Flags
    std::uint8_t trackerVersion[2]; // Cwt/v
    std::uint8_t sampleFormat[2];   // Ffi
    std::uint8_t signature[4];      // SCRM
    std::uint8_t globalVolume;      // g.v
    std::uint8_t initialSpeed;      // i.s
    std::uint8_t initialTempo;      // i.t
    std::uint8_t masterVolume;      // m.v
    std::uint8_t ultraClickRemoval; // u.c
    std::uint8_t defaultPanning;    // d.p: 252 when a panning table follows the parapointers
    std::uint8_t unused2[8];        // x
    std::uint8_t special[2];        // Special
    std::uint8_t channelSettings[32];  // Channel settings
};
static_assert(sizeof(ScreamHeader) == 96);

// Scream Tracker 3 instrument header, where an instrument parapointer
// points (paragraphs of 16 bytes).
struct ScreamInstrumentHeader {
    std::uint8_t type;              // type: 1 sample, 2-7 AdLib
    std::uint8_t fileName[12];      // DOS filename
    std::uint8_t memSegHigh;        // MemSeg: high byte of the data's paragraph
    std::uint8_t memSeg[2];         // MemSeg: its low word
    std::uint8_t length[4];         // Length
    std::uint8_t loopBegin[4];      // LoopBeg
    std::uint8_t loopEnd[4];        // LoopEnd
    std::uint8_t volume;            // Vol
    std::uint8_t reserved;          // x
    std::uint8_t pack;              // P
    std::uint8_t flags;             // [F]
    std::uint8_t c2Speed[4];        // C2Spd
    std::uint8_t internal[12];      // x
    std::uint8_t sampleName[28];    // Sample name
    std::uint8_t signature[4];      // SCRS
};
static_assert(sizeof(ScreamInstrumentHeader) == 80);

}  // namespace korven
