#include "formats/it/impulse.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/refusal.h"
#include "formats/outline.h"
#include "formats/it/players.h"
#include "formats/it/records.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/le.h"

namespace korven {
namespace {

constexpr unsigned kOffsetWidth = 4;
constexpr std::size_t kMidiConfigSize = 4896;
constexpr std::uint64_t kPatternHeaderSize = 8;  // length, rows, 4 reserved bytes

// The version word's major part (the high byte, no leading zero) and its
// minor part (the low byte, two digits), both in hexadecimal.
std::string MajorText(std::uint16_t version) {
    const auto major = static_cast<std::uint8_t>(version >> 8);
    return major >= 0x10 ? HexByte(major) : std::string(1, HexDigit(major));
}

void WriteVersion(std::uint16_t version, std::uint8_t pointColour) {
    console::SetForeground(console::kLightCyan);
    console::Write(MajorText(version));
    console::SetForeground(pointColour);
    console::Write(".");
    console::SetForeground(console::kLightCyan);
    console::Write(HexByte(static_cast<std::uint8_t>(version & 0xFF)));
}

void Report(const ImpulseHeader& header) {
    inplace::ReportTitle(header.songName, sizeof header.songName);

    console::SetForeground(console::kWhite);
    console::Write("Created with Impulse Tracker version ");
    WriteVersion(header.createdWith, console::kWhite);
    console::LineEnd();

    console::SetForeground(console::kLightGrey);
    console::Write("You need at least version ");
    WriteVersion(header.compatibleWith, console::kLightGrey);
    console::SetForeground(console::kLightGrey);
    console::Write(" of Impulse Tracker to play this song");
    console::LineEnd();

    inplace::ReportCount(header.orderCount, " orders used", console::kWhite);
    inplace::ReportCount(header.patternCount, " patterns used", console::kLightGrey);

    console::SetForeground(console::kYellow);
}

// Where each sample that has data keeps it, from its header (0 included:
// that is the start of the file); headers that cannot be read point nowhere.
// Data at or past the end of the file, a module cut short in its last
// samples, is read by no player: both stop at the end.
void NoteSampleData(files::Window& module, inplace::FirstData& first, const std::vector<std::uint8_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += kOffsetWidth) {
        const std::uint32_t offset = le::Read32At(&samples[at]);
        ImpulseSampleHeader sample;
        if (offset == 0 || files::ReadAt(module, offset, &sample, sizeof sample) != sizeof sample) continue;
        // libxmp reads the data when the header says it has some, libopenmpt
        // whenever the header is a sample's, whatever its flags.
        const bool read = (sample.flags & kImpulseSampleDataPresent) || std::memcmp(sample.signature, "IMPS", 4) == 0;
        if (!read || sample.length == 0) continue;
        if (sample.samplePointer >= first.fileSize) continue;
        inplace::Note(first, sample.samplePointer);
    }
}

// Whether a pattern's packed rows end inside these bytes (its 8-byte
// header, then the rows): a channel byte with bit 7 brings a new mask, the
// mask says which fields follow, 0 ends a row.
bool ImpulseRowsEnd(const std::vector<std::uint8_t>& pattern) {
    constexpr std::size_t kHeader = 8;
    if (pattern.size() < kHeader) return false;
    const unsigned rows = le::Read16At(pattern.data() + 2);
    std::uint8_t masks[64] = {};
    std::size_t at = kHeader;
    for (unsigned row = 0; row < rows;) {
        if (at >= pattern.size()) return false;
        const std::uint8_t channelByte = pattern[at++];
        if (channelByte == 0) {
            ++row;
            continue;
        }
        std::uint8_t& mask = masks[(channelByte - 1) & 63];
        if (channelByte & 0x80) {
            if (at >= pattern.size()) return false;
            mask = pattern[at++];
        }
        at += ((mask & 1) ? 1 : 0) + ((mask & 2) ? 1 : 0) + ((mask & 4) ? 1 : 0) + ((mask & 8) ? 2 : 0);
    }
    return at <= pattern.size();
}

// The first byte that any offset in the file points to; offsets of 0 point
// to nothing, but a message and sample data are read from 0 all the same.
std::uint64_t FirstDataOffset(files::Window& module, std::span<const std::uint8_t> headerBytes,
                              const inplace::Tables& tables) {
    ImpulseHeader header;
    std::memcpy(&header, headerBytes.data(), sizeof header);
    inplace::FirstData first = inplace::StartFirstData(tables.fileSize);
    auto consider = [&first](std::uint32_t offset) {
        if (offset != 0) inplace::Note(first, offset);
    };
    const std::vector<std::uint8_t>& instruments = tables.pointers[0];
    const std::vector<std::uint8_t>& samples = tables.pointers[1];
    for (std::size_t at = 0; at < instruments.size(); at += kOffsetWidth) consider(le::Read32At(&instruments[at]));
    for (std::size_t at = 0; at < samples.size(); at += kOffsetWidth) consider(le::Read32At(&samples[at]));
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        const std::uint32_t pattern = le::Read32At(&tables.patternTable[slot * kOffsetWidth]);
        if (pattern != 0) inplace::NotePattern(module, first, pattern, kPatternHeaderSize, ImpulseRowsEnd);
    }
    NoteSampleData(module, first, samples);
    if (header.special & kImpulseSpecialMessage) {
        // libxmp then takes its text from elsewhere, the header included.
        if (header.messageLength == 0) RefuseModule("it announces a song message of no length");
        inplace::Note(first, header.messageOffset);
    }
    return first.offset;
}

}  // namespace

std::string ImpulseVersionText(std::uint16_t version) {
    return MajorText(version) + "." + HexByte(static_cast<std::uint8_t>(version & 0xFF));
}

formats::Probe ProbeImpulse(std::span<const std::uint8_t> first) {
    return formats::ProbeSignature(first, 0, kImpulseSignature, kImpulseHeaderSize);
}

void ProcessImpulse(Run& run) {
    ImpulseHeader header;
    files::Seek(run.module, 0);
    files::Read(run.module, &header, sizeof header);
    Report(header);
    run.findings.format = "it";
    run.findings.title.assign(reinterpret_cast<const char*>(header.songName), sizeof header.songName);
    run.findings.tracker = "Impulse Tracker " + ImpulseVersionText(header.createdWith);

    const std::uint16_t special = header.special;
    inplace::Description description;
    description.trackerName = "Impulse tracker";
    description.patternCountField = offsetof(ImpulseHeader, patternCount);
    description.orderCount = header.orderCount;
    // libxmp plays the first 256 entries and libopenmpt all of them (after a
    // "---" as further songs): renumbered alike, each plays as before.
    description.mostOrders = kOrderListSize;
    description.patternCount = header.patternCount;
    description.entryWidth = kOffsetWidth;
    description.pointerCounts = {header.instrumentCount, header.sampleCount};
    description.lowersPatternCount = true;
    // What loaders read right after the pattern-offset table: the edit
    // history, the MIDI macros, then the "PNAM" and "CNAM" chunks.
    description.block.editHistory = (special & kImpulseSpecialEditHistory) != 0;
    const bool midiConfig = (special & kImpulseSpecialMidiConfig) || (header.flags & kImpulseFlagMidiConfig);
    description.block.fixedBytes = midiConfig ? kMidiConfigSize : 0;
    description.block.namedChunks = true;
    description.pointerUnit = 1;
    description.patternExtra = kPatternHeaderSize;
    description.firstData = FirstDataOffset;
    description.keepForPlayers = KeepForImpulsePlayers;
    inplace::Rearrange(run, {reinterpret_cast<std::uint8_t*>(&header), sizeof header}, description);
}

}  // namespace korven
