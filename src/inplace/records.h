// On-disk headers of the two formats that are changed in place. Every field
// is a byte array, so the struct is the file's layout on any host; multi-byte
// fields are little-endian and read through korven::le.
#pragma once

#include <cstdint>

namespace korven {

// Impulse Tracker module header, file bytes 0 to 191.
struct ImpulseHeader {
    std::uint8_t signature[4];      // "IMPM"
    std::uint8_t songName[26];
    std::uint8_t highlight[2];
    std::uint8_t orderCount[2];
    std::uint8_t instrumentCount[2];
    std::uint8_t sampleCount[2];
    std::uint8_t patternCount[2];
    std::uint8_t createdWith[2];    // tracker version that wrote the file
    std::uint8_t compatibleWith[2]; // lowest version that plays it
    std::uint8_t flags[2];
    std::uint8_t special[2];
    std::uint8_t globalVolume;
    std::uint8_t mixVolume;
    std::uint8_t initialSpeed;
    std::uint8_t initialTempo;
    std::uint8_t separation;
    std::uint8_t pitchWheelDepth;
    std::uint8_t messageLength[2];
    std::uint8_t messageOffset[4];
    std::uint8_t reserved[4];
    std::uint8_t channelPan[64];
    std::uint8_t channelVolume[64];
};
static_assert(sizeof(ImpulseHeader) == 192);

// Bits of ImpulseHeader::special and ::flags.
constexpr std::uint16_t kImpulseSpecialMessage = 0x0001;
constexpr std::uint16_t kImpulseSpecialEditHistory = 0x0002;
constexpr std::uint16_t kImpulseSpecialMidiConfig = 0x0008;
constexpr std::uint16_t kImpulseFlagMidiConfig = 0x0080;

// Scream Tracker 3 module header, file bytes 0 to 95.
struct ScreamHeader {
    std::uint8_t songName[28];
    std::uint8_t endOfText;         // 0x1A
    std::uint8_t fileType;
    std::uint8_t unused1[2];
    std::uint8_t orderCount[2];
    std::uint8_t instrumentCount[2];
    std::uint8_t patternCount[2];
    std::uint8_t flags[2];
    std::uint8_t trackerVersion[2];
    std::uint8_t sampleFormat[2];
    std::uint8_t signature[4];      // "SCRM"
    std::uint8_t globalVolume;
    std::uint8_t initialSpeed;
    std::uint8_t initialTempo;
    std::uint8_t masterVolume;
    std::uint8_t ultraClickRemoval;
    std::uint8_t defaultPanning;
    std::uint8_t unused2[8];
    std::uint8_t special[2];
    std::uint8_t channelSettings[32];
};
static_assert(sizeof(ScreamHeader) == 96);

}  // namespace korven
