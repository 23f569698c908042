// Writes small, valid tracker modules from a short description, for tests.
// Every stored pattern gets note content of its own, so two patterns never
// sound alike and a pattern that went missing or changed places shows.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

enum class Format { Impulse, Scream, Extended };

struct Song {
    Format format = Format::Impulse;
    std::string title = "fixture song";
    // IT/S3M: the stored order list, markers 254 and 255 included.
    // XM: the song's order entries; the table is padded to 256 with
    // `orderTail` and then zeros.
    Bytes orders;
    unsigned patternCount = 0;
    unsigned channels = 4;
    unsigned samples = 2;
    unsigned rows = 32;  // rows of each pattern (S3M always has 64)
    std::size_t firstSampleLength = 64;  // raise for modules of a large size
    std::map<unsigned, unsigned> rowsOf;  // per-pattern exceptions

    // IT
    unsigned instruments = 0;           // IMPI headers; 0 means sample mode
    bool editHistory = false;           // special bit 1
    unsigned editHistoryEntries = 2;
    bool midiConfig = false;            // special bit 3, with a Zxx filter macro in use
    bool patternNames = false;          // "PNAM"
    bool channelNames = false;          // "CNAM"
    std::string message;                // special bit 0 when not empty
    std::set<unsigned> emptyPatterns;   // IT/S3M slots stored with offset 0
    std::uint16_t createdWith = 0x0214;
    std::uint16_t compatibleWith = 0x0214;

    // S3M
    bool defaultPanning = false;
    std::uint16_t screamVersion = 0x1320;

    // XM
    std::string trackerName = "KORVEN fixture";
    std::uint16_t xmVersion = 0x0104;
    std::uint32_t headerSize = 276;
    std::uint32_t patternHeaderLength = 9;
    std::map<unsigned, unsigned> packedSizeOf;  // exact packed data sizes
    Bytes orderTail;                            // table entries after the song
    Bytes trailing;                             // bytes after the last instrument
};

Bytes Build(const Song& song);

// Offsets of the tables of a built module, for tests that check bytes.
struct ImpulseLayout {
    std::size_t orders = 192;
    std::size_t instrumentOffsets = 0;
    std::size_t sampleOffsets = 0;
    std::size_t patternOffsets = 0;
    std::size_t afterTable = 0;
};
ImpulseLayout LayoutOf(const Bytes& impulseModule);

std::uint16_t Read16(const Bytes& bytes, std::size_t at);
std::uint32_t Read32(const Bytes& bytes, std::size_t at);
void Write16(Bytes& bytes, std::size_t at, std::uint16_t value);
void Write32(Bytes& bytes, std::size_t at, std::uint32_t value);

void Save(const std::string& path, const Bytes& bytes);
Bytes Load(const std::string& path);

}  // namespace fixture
