// Writes small, valid tracker modules from a short description, for tests.
// Every stored pattern gets note content of its own, so two patterns never
// sound alike and a pattern that went missing or changed places shows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "formats/list.h"

namespace korven::formats {
// Test names and messages show a format by its name.
inline void PrintTo(FormatId format, std::ostream* out) { *out << NameOf(format); }
}  // namespace korven::formats

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

// The program's own list of formats: a fixture of every format it knows.
using Format = korven::formats::FormatId;
using korven::formats::kAllFormats;
// "it", "s3m", "xm": the format's name, and its files' usual extension.
std::string NameOf(Format format);
// Whether the format's order lists hold the markers 254 (skip) and 255
// (end of song): IT and S3M.
bool HasMarkers(Format format);

// IT/S3M: where a stored pattern lies among the sample data.
enum class Place { BeforeSamples, BetweenSamples, AfterSamples };
// IT: where the song message lies.
enum class MessageAt { AfterTables, BetweenBlocks, AtEnd };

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
    std::map<unsigned, std::size_t> sampleLengthOf;  // per-sample exceptions, in bytes (MOD: even)
    std::map<unsigned, unsigned> rowsOf;  // per-pattern exceptions
    std::map<unsigned, unsigned> channelsOf;  // patterns whose notes reach more (or fewer) channels
    std::map<unsigned, unsigned> zxxOf;   // IT/S3M: a Zxx command of this parameter on every channel of a row

    // IT
    unsigned instruments = 0;           // IMPI headers; 0 means sample mode
    bool editHistory = false;           // special bit 1
    unsigned editHistoryEntries = 2;
    bool midiConfig = false;            // special bit 3, with a Zxx filter macro in use
    bool patternNames = false;          // "PNAM"
    bool channelNames = false;          // "CNAM"
    std::string message;                // special bit 0 when not empty
    std::set<unsigned> emptyPatterns;   // IT/S3M slots stored with offset 0
    std::map<unsigned, Place> placeOf;  // IT/S3M: where patterns lie (before the sample data by default)
    std::map<unsigned, unsigned> sharedWith;  // IT/S3M: a slot pointing to another slot's pattern data
    std::set<unsigned> samplesWithoutData;    // IT/S3M: length 0, a data pointer to the file's end all the same
    MessageAt messageAt = MessageAt::AfterTables;
    Bytes extension;                    // IT: bytes right after the furthest block (extension chunks)
    bool trailingPointer = false;       // IT: the last 4 bytes hold the offset of `extension`
    std::uint16_t createdWith = 0x0214;
    std::uint16_t compatibleWith = 0x0214;

    // S3M
    bool defaultPanning = false;        // a panning table after the parapointers
    bool panningIntoData = false;       // the first instrument starts at the next paragraph, inside the panning table
    std::size_t bytesBeforeData = 0;    // filler between the tables and the first instrument
    std::uint16_t screamVersion = 0x1320;
    bool lengthCountsItself = true;     // the pattern's length word counts its own 2 bytes
    std::set<unsigned> adlibInstruments;  // AdLib melody instruments ("SCRI", no sample data, data pointer 0)

    // XM
    std::string trackerName = "KORVEN fixture";
    // Before 1.04 the instruments' headers come first, the patterns next
    // and all sample data last; 1.02's pattern header is 8 bytes, with a
    // one-byte row count (less one).
    std::uint16_t xmVersion = 0x0104;
    std::uint32_t headerSize = 276;
    std::uint32_t patternHeaderLength = 0;      // as stored; 0 for the version's own (8 or 9)
    std::uint32_t sampleHeaderSize = 40;        // as each instrument stores it; the headers are 40 bytes
    std::map<unsigned, unsigned> samplesIn;     // instruments that hold other than one sample
    std::map<unsigned, unsigned> packedSizeOf;  // exact packed data sizes
    Bytes orderTail;                            // table entries after the song (XM, MOD)
    Bytes trailing;                             // bytes after the last instrument or sample (XM, MOD)

    // MOD: `orders` are the song's entries; the table of 128 is padded
    // with `orderTail` and then zeros. `patternCount` patterns are stored,
    // whatever the table says. Notes stay in the Amiga's three octaves.
    std::string signature;              // "" for "M.K." (4 channels) or "6CHN", "16CH"
    std::uint8_t restart = 0x7F;        // as ProTracker writes it
    struct RawCell {
        unsigned pattern = 0;
        unsigned row = 0;
        unsigned channel = 0;
        std::array<std::uint8_t, 4> bytes{};  // period, sample and effect as stored
    };
    std::vector<RawCell> rawCells;      // written over the pattern's own content
};

// A MOD cell as stored: a period, a sample number, an effect and its parameter.
std::array<std::uint8_t, 4> ModCell(unsigned period, unsigned sample, unsigned effect, unsigned param);

Bytes Build(const Song& song);

// Where things lie in a module, for tests that check or damage bytes. The
// layouts are read from the bytes, so a test may change the song freely;
// read them before damaging the module.

namespace it {
// Header fields.
constexpr std::size_t kOrderCount = 0x20;
constexpr std::size_t kInstrumentCount = 0x22;
constexpr std::size_t kSampleCount = 0x24;
constexpr std::size_t kPatternCount = 0x26;
constexpr std::size_t kSpecial = 0x2E;
constexpr std::size_t kMessageLength = 0x36;
constexpr std::size_t kMessageOffset = 0x38;
constexpr std::size_t kHeaderBytes = 192;
// Sample header field: where the sample's data lies.
constexpr std::size_t kSampleDataPointer = 0x48;
// Pattern header: packed length, rows, 4 reserved bytes.
constexpr std::size_t kPatternHeaderBytes = 8;

struct Layout {
    std::size_t orders = kHeaderBytes;
    std::size_t instrumentOffsets = 0;
    std::size_t sampleOffsets = 0;
    std::size_t patternTable = 0;  // the pattern offsets
    std::size_t afterTable = 0;    // where loaders look for the edit history and the chunks
    // What follows the table, 0 where the module has none.
    std::size_t editHistory = 0;   // its entry count
    std::size_t midiConfig = 0;
    std::size_t patternNames = 0;  // the "PNAM" id, then its length and the names
    std::size_t channelNames = 0;  // the "CNAM" id
    std::size_t message = 0;       // offset 0 when there is none
    // Each table entry as stored (0 for an empty pattern slot), and where
    // each sample's data lies.
    std::vector<std::size_t> instruments;
    std::vector<std::size_t> samples;
    std::vector<std::size_t> patterns;
    std::vector<std::size_t> sampleData;
    std::size_t firstData = 0;  // the lowest offset of all of the above but the table
};
Layout LayoutOf(const Bytes& module);
}  // namespace it

namespace s3m {
// Header fields.
constexpr std::size_t kOrderCount = 0x20;
constexpr std::size_t kInstrumentCount = 0x22;
constexpr std::size_t kPatternCount = 0x24;
constexpr std::size_t kHeaderBytes = 96;
constexpr std::size_t kParagraph = 16;
// Instrument header fields: type, the data paragraph's high byte and low
// word, the sample length.
constexpr std::size_t kInstrumentType = 0x00;
constexpr std::size_t kDataParagraphHigh = 0x0D;
constexpr std::size_t kDataParagraphLow = 0x0E;
constexpr std::size_t kInstrumentLength = 0x10;

struct Layout {
    std::size_t orders = kHeaderBytes;
    std::size_t instrumentPointers = 0;
    std::size_t patternTable = 0;
    std::size_t afterTable = 0;  // the end of the pattern table
    std::size_t panning = 0;     // the default panning, 0 when absent
    // Byte offsets of what the parapointers name, 0 for an empty pattern slot.
    std::vector<std::size_t> instruments;
    std::vector<std::size_t> patterns;
};
Layout LayoutOf(const Bytes& module);
}  // namespace s3m

namespace xm {
// Header fields; the header's size counts from its own field.
constexpr std::size_t kVersion = 58;
constexpr std::size_t kHeaderSize = 60;
constexpr std::size_t kSongLength = 64;
constexpr std::size_t kPatternCount = 70;
constexpr std::size_t kInstrumentCount = 72;
// Pattern header field, after its length, packing type and rows (one
// byte less before 1.03).
constexpr std::size_t kPatternPackedSize = 7;
constexpr std::size_t kOldPatternPackedSize = 6;
// Instrument header fields.
constexpr std::size_t kInstrumentSampleCount = 27;
constexpr std::size_t kInstrumentSampleHeaderSize = 29;

struct Pattern {
    std::size_t at = 0;            // the pattern header
    std::size_t headerLength = 0;
    std::size_t packedSize = 0;
    std::size_t data = 0;          // the packed rows
    std::size_t end = 0;
};

struct Layout {
    std::size_t orderTable = 80;
    std::size_t firstPattern = 0;  // 60 + the header size; before 1.04, after the instruments
    std::vector<Pattern> patterns;
    std::size_t afterPatterns = 0;  // the first instrument; before 1.04, the sample data
    std::vector<std::size_t> instruments;
};
Layout LayoutOf(const Bytes& module);
}  // namespace xm

namespace mod {
// Header fields.
constexpr std::size_t kSampleHeaders = 20;  // 31 of 30 bytes
constexpr std::size_t kSampleHeaderBytes = 30;
constexpr std::size_t kSampleLength = 22;   // in a sample header: words, big-endian
constexpr std::size_t kSongLength = 950;
constexpr std::size_t kRestart = 951;
constexpr std::size_t kOrders = 952;
constexpr std::size_t kSignature = 1080;
constexpr std::size_t kPatterns = 1084;

struct Layout {
    unsigned channels = 0;
    unsigned patterns = 0;          // the highest order entry plus one
    std::size_t patternSize = 0;
    std::size_t samples = 0;        // the sample data
    std::size_t sampleBytes = 0;
    std::size_t afterSamples = 0;   // trailing data, if any
};
Layout LayoutOf(const Bytes& module);
std::uint16_t Read16BE(const Bytes& bytes, std::size_t at);
}  // namespace mod

std::uint16_t Read16(const Bytes& bytes, std::size_t at);
std::uint32_t Read32(const Bytes& bytes, std::size_t at);
void Write16(Bytes& bytes, std::size_t at, std::uint16_t value);
void Write32(Bytes& bytes, std::size_t at, std::uint32_t value);

void Save(const std::string& path, const Bytes& bytes);
Bytes Load(const std::string& path);

}  // namespace fixture
