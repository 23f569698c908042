#include "formats/it/impulse.h"

#include <algorithm>
#include <cstddef>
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

// Where a pattern's packed rows end in these bytes (its 8-byte header, then
// the rows), 0 when they run out first: a channel byte with bit 7 brings a
// new mask, the mask says which fields follow, 0 ends a row. On the way it
// counts the channels the rows give a field, which is known where the
// players' rules would count the same: every channel byte names one of
// channels 1 to 64, and the rows end within the stored length.
std::size_t ImpulseRowsEnd(const std::vector<std::uint8_t>& pattern, formats::RowsSeen& seen) {
    constexpr std::size_t kHeader = 8;
    seen = {};
    if (pattern.size() < kHeader) return 0;
    const unsigned rows = le::Read16At(pattern.data() + 2);
    std::uint8_t masks[64] = {};
    unsigned reached = 0;
    bool plainChannels = true;
    std::size_t at = kHeader;
    for (unsigned row = 0; row < rows;) {
        if (at >= pattern.size()) return 0;
        const std::uint8_t channelByte = pattern[at++];
        if (channelByte == 0) {
            ++row;
            continue;
        }
        const unsigned channel = (channelByte - 1u) & 63;
        plainChannels = plainChannels && (channelByte & 0x7Fu) - 1u < 64;
        std::uint8_t& mask = masks[channel];
        if (channelByte & 0x80) {
            if (at >= pattern.size()) return 0;
            mask = pattern[at++];
        }
        if (mask & 0x0F) reached = std::max(reached, channel + 1);
        at += ((mask & 1) ? 1 : 0) + ((mask & 2) ? 1 : 0) + ((mask & 4) ? 1 : 0) + ((mask & 8) ? 2 : 0);
    }
    if (at > pattern.size()) return 0;
    seen.known = plainChannels && at <= kHeader + le::Read16At(pattern.data());
    seen.channelsReached = reached;
    return at;
}

// The first byte that any offset in the file points to; offsets of 0 point
// to nothing, but a message and sample data are read from 0 all the same.
std::uint64_t FirstDataOffset(files::Window& module, std::span<const std::uint8_t> headerBytes,
                              const inplace::Tables& tables, formats::PatternRowsSeen& seen) {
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
        if (pattern != 0) inplace::NotePattern(module, first, pattern, kPatternHeaderSize, ImpulseRowsEnd, seen[slot]);
    }
    NoteSampleData(module, first, samples);
    if (header.special & kImpulseSpecialMessage) {
        // libxmp then takes its text from elsewhere, the header included.
        if (header.messageLength == 0) RefuseModule("it announces a song message of no length");
        inplace::Note(first, header.messageOffset);
    }
    return first.offset;
}

// What stays of the module for a shrink, and where its pointers are.
constexpr std::uint64_t kInstrumentSize = 554;  // old and new layouts alike
constexpr std::uint64_t kSampleHeaderSize = sizeof(ImpulseSampleHeader);
constexpr std::uint8_t kSample16Bit = 0x02;
constexpr std::uint8_t kSampleStereo = 0x04;
constexpr std::uint8_t kSampleCompressed = 0x08;
// Versions that keep a pointer to their extension data in the file's last
// four bytes.
constexpr std::uint16_t kTrailingPointerFirst = 0x0889;
constexpr std::uint16_t kTrailingPointerLast = 0x0FFF;
constexpr std::size_t kSamplePointerAt = offsetof(ImpulseSampleHeader, samplePointer);

// The bytes of a compressed sample: each channel in blocks of a 16-bit
// length and that many bytes, a block for every 32768 samples (16384 of
// 16 bits). 0 when a block runs out of the file.
std::uint64_t CompressedLength(files::Window& module, std::uint64_t fileSize, std::uint64_t at,
                               const ImpulseSampleHeader& sample) {
    const std::uint64_t perBlock = (sample.flags & kSample16Bit) ? 0x4000 : 0x8000;
    const unsigned channels = (sample.flags & kSampleStereo) ? 2 : 1;
    std::uint64_t position = at;
    for (unsigned channel = 0; channel < channels; ++channel) {
        for (std::uint64_t left = sample.length; left > 0; left -= std::min(left, perBlock)) {
            std::uint8_t length[2];
            if (files::ReadAt(module, position, length, 2) != 2) return 0;
            position += 2 + le::Read16At(length);
            if (position > fileSize) return 0;
        }
    }
    return position - at;
}

// A sample header and the data it points to. Players read the data of a
// sample with a length whatever its flags say, so its bytes stay; the
// pointer follows its data even when there is none.
void ListSample(files::Window& module, std::uint64_t at, shrink::Layout& layout) {
    layout.kept.push_back({at, kSampleHeaderSize});
    ImpulseSampleHeader sample;
    if (files::ReadAt(module, at, &sample, sizeof sample) != sizeof sample) return;
    const std::uint64_t data = sample.samplePointer;
    layout.fields.push_back({at + kSamplePointerAt, shrink::Width::U32, 1, data});
    if (sample.length == 0 || data >= layout.fileSize) return;
    std::uint64_t bytes = std::uint64_t{sample.length} * ((sample.flags & kSample16Bit) ? 2 : 1) *
                          ((sample.flags & kSampleStereo) ? 2 : 1);
    if (sample.flags & kSampleCompressed) bytes = CompressedLength(module, layout.fileSize, data, sample);
    if (bytes == 0) {
        // Its end is not known: nothing after its start goes.
        layout.unsure = true;
        bytes = layout.fileSize - data;
    }
    layout.kept.push_back({data, bytes});
}

// libopenmpt reads the extension chunks of modern trackers at the end of
// the furthest block: the last sample header, sample data or pattern.
std::uint64_t FurthestEnd(const std::vector<shrink::Extent>& blocks) {
    std::uint64_t end = 0;
    for (const shrink::Extent& block : blocks) end = std::max(end, block.End());
    return end;
}

void ListLayout(files::Window& module, std::span<const std::uint8_t> headerBytes, const inplace::Tables& before,
                const PatternTableBytes& after, unsigned keptCount, shrink::Layout& layout) {
    ImpulseHeader header;
    std::memcpy(&header, headerBytes.data(), sizeof header);
    const std::uint64_t fileSize = layout.fileSize;
    std::uint64_t tableAt = before.orderListPosition + before.orderCount;
    const std::vector<std::uint8_t>& instruments = before.pointers[0];
    for (std::size_t at = 0; at < instruments.size(); at += kOffsetWidth) {
        const std::uint32_t offset = le::Read32At(&instruments[at]);
        if (offset == 0) continue;
        layout.fields.push_back({tableAt + at, shrink::Width::U32, 1, offset});
        layout.kept.push_back({offset, kInstrumentSize});
    }
    tableAt += instruments.size();
    // The blocks libopenmpt takes the furthest end of, kept and dropped.
    std::vector<shrink::Extent> keptBlocks, allBlocks;
    const std::vector<std::uint8_t>& samples = before.pointers[1];
    for (std::size_t at = 0; at < samples.size(); at += kOffsetWidth) {
        const std::uint32_t offset = le::Read32At(&samples[at]);
        if (offset == 0) continue;
        layout.fields.push_back({tableAt + at, shrink::Width::U32, 1, offset});
        const std::size_t first = layout.kept.size();
        ListSample(module, offset, layout);
        keptBlocks.insert(keptBlocks.end(), layout.kept.begin() + static_cast<std::ptrdiff_t>(first), layout.kept.end());
    }
    std::vector<std::uint32_t> keptPatterns;
    for (unsigned slot = 0; slot < keptCount; ++slot) {
        const std::uint32_t offset = le::Read32At(&after[slot * kOffsetWidth]);
        if (offset == 0) continue;
        keptPatterns.push_back(offset);
        layout.fields.push_back({before.patternTablePosition + slot * kOffsetWidth, shrink::Width::U32, 1, offset});
        const shrink::Extent extent{offset, inplace::PatternExtent(module, fileSize, offset, kPatternHeaderSize,
                                                                   ImpulseRowsEnd)};
        layout.kept.push_back(extent);
        keptBlocks.push_back(extent);
    }
    allBlocks = keptBlocks;
    for (unsigned slot = 0; slot < before.patternCount; ++slot) {
        const std::uint32_t offset = le::Read32At(&before.patternTable[slot * kOffsetWidth]);
        if (offset == 0) continue;
        const shrink::Extent extent{offset, inplace::PatternExtent(module, fileSize, offset, kPatternHeaderSize,
                                                                   ImpulseRowsEnd)};
        allBlocks.push_back(extent);
        if (std::find(keptPatterns.begin(), keptPatterns.end(), offset) == keptPatterns.end()) {
            layout.dropped.push_back(extent);
        }
    }
    if (header.special & kImpulseSpecialMessage) {
        layout.fields.push_back({offsetof(ImpulseHeader, messageOffset), shrink::Width::U32, 1, header.messageOffset});
        layout.kept.push_back({header.messageOffset, header.messageLength});
    }
    // Extension chunks after the furthest block stay right after it: the
    // bytes between the furthest block that stays and them go all or not
    // at all.
    const std::uint64_t extensionAt = FurthestEnd(allBlocks);
    std::uint8_t magic[4] = {};
    if (files::ReadAt(module, extensionAt, magic, 4) == 4 &&
        (std::memcmp(magic, "XTPM", 4) == 0 || std::memcmp(magic, "STPM", 4) == 0)) {
        layout.kept.push_back({extensionAt, fileSize - extensionAt});
        const std::uint64_t keptEnd = FurthestEnd(keptBlocks);
        if (keptEnd < extensionAt) layout.together.push_back({keptEnd, extensionAt - keptEnd});
    }
    // Such a pointer leads past the tables (layout.kept holds them first)
    // and before the pointer itself; anything else there is other data.
    const std::uint16_t version = header.createdWith;
    const std::uint64_t firstData = layout.kept.empty() ? 0 : layout.kept.front().End();
    if (version >= kTrailingPointerFirst && version <= kTrailingPointerLast && fileSize >= sizeof header + 4) {
        std::uint8_t last[4];
        if (files::ReadAt(module, fileSize - 4, last, 4) == 4 && le::Read32At(last) >= firstData &&
            le::Read32At(last) < fileSize - 4) {
            const std::uint32_t extension = le::Read32At(last);
            layout.fields.push_back({fileSize - 4, shrink::Width::U32, 1, extension});
            layout.kept.push_back({extension, fileSize - extension});
        }
    }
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
    description.tempTag = "IT";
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
    description.listLayout = ListLayout;
    description.keepForPlayers = KeepForImpulsePlayers;
    inplace::Rearrange(run, {reinterpret_cast<std::uint8_t*>(&header), sizeof header}, description);
}

}  // namespace korven
