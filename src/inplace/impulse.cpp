#include "inplace/impulse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "inplace/common.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/le.h"
#include "shell/refusal.h"
#include "shell/state.h"

namespace korven {
namespace {

constexpr std::size_t kOffsetWidth = 4;
constexpr std::size_t kEditHistoryEntry = 8;
constexpr std::size_t kMidiConfigSize = 4896;
constexpr std::size_t kPatternNameSize = 32;

// The data that loaders find by position right after the pattern-offset
// table (edit history, MIDI macros, extension chunks such as "PNAM"), up to
// the first byte any offset points to.
struct TrailingBlock {
    std::uint64_t start = 0;        // the end of the old pattern-offset table
    std::vector<std::uint8_t> bytes;
};

void WriteVersion(std::uint16_t version, std::uint8_t pointColour) {
    console::SetForeground(11);
    console::WriteNumber(version >> 8);
    console::SetForeground(pointColour);
    console::Write(".");
    console::SetForeground(11);
    std::uint8_t minor = version & 0xFF;
    if (minor < 10) console::Write("0");
    console::WriteNumber(minor);
}

void Report(const ImpulseHeader& header) {
    inplace::ReportTitle(header.songName, sizeof header.songName);

    console::SetForeground(15);
    console::Write("Created with Impulse Tracker version ");
    WriteVersion(le::Read16(header.createdWith), 15);
    console::LineEnd();

    console::SetForeground(7);
    console::Write("You need at least version ");
    WriteVersion(le::Read16(header.compatibleWith), 7);
    console::SetForeground(7);
    console::Write(" of Impulse Tracker to play this song");
    console::LineEnd();

    inplace::ReportCount(le::Read16(header.orderCount), " orders used", 15);
    inplace::ReportCount(le::Read16(header.patternCount), " patterns used", 7);

    console::SetForeground(14);
}

// Where each sample that has data keeps it, from its header (0 included:
// that is the start of the file); headers that cannot be read point nowhere.
void NoteSampleData(inplace::FirstData& first, const std::vector<std::uint8_t>& samples) {
    constexpr std::size_t kSampleHeaderSize = 80;
    constexpr std::size_t kSampleFlags = 0x12;
    constexpr std::size_t kSampleLength = 0x30;
    constexpr std::size_t kSampleDataPointer = 0x48;
    constexpr std::uint8_t kSampleDataPresent = 0x01;
    for (std::size_t at = 0; at < samples.size(); at += kOffsetWidth) {
        const std::uint32_t header = le::Read32At(&samples[at]);
        std::uint8_t bytes[kSampleHeaderSize];
        if (header == 0 || files::ReadAt(state::ModuleFile, header, bytes, sizeof bytes) != sizeof bytes) continue;
        if (!(bytes[kSampleFlags] & kSampleDataPresent) || le::Read32At(bytes + kSampleLength) == 0) continue;
        inplace::Note(first, le::Read32At(bytes + kSampleDataPointer));
    }
}

std::vector<std::uint8_t> ReadOffsets(unsigned count) {
    std::vector<std::uint8_t> table(kOffsetWidth * count);
    files::Read(state::ModuleFile, table.data(), table.size());
    return table;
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
std::uint64_t FirstDataOffset(const ImpulseHeader& header, const std::vector<std::uint8_t>& instruments,
                              const std::vector<std::uint8_t>& samples, unsigned patternCount,
                              std::uint64_t fileSize) {
    inplace::FirstData first = inplace::StartFirstData(fileSize);
    auto consider = [&first](std::uint32_t offset) {
        if (offset != 0) inplace::Note(first, offset);
    };
    for (std::size_t at = 0; at < instruments.size(); at += kOffsetWidth) consider(le::Read32At(&instruments[at]));
    for (std::size_t at = 0; at < samples.size(); at += kOffsetWidth) consider(le::Read32At(&samples[at]));
    constexpr std::uint64_t kPatternHeaderSize = 8;  // length, rows, 4 reserved bytes
    for (unsigned slot = 0; slot < patternCount; ++slot) {
        const std::uint32_t pattern = le::Read32At(&state::PatternTable[slot * kOffsetWidth]);
        if (pattern != 0) inplace::NotePattern(first, pattern, kPatternHeaderSize, ImpulseRowsEnd);
    }
    NoteSampleData(first, samples);
    if (le::Read16(header.special) & kImpulseSpecialMessage) {
        // libxmp then takes its text from elsewhere, the header included.
        if (le::Read16(header.messageLength) == 0) RefuseModule("it announces a song message of no length");
        inplace::Note(first, le::Read32(header.messageOffset));
    }
    return first.offset;
}

}  // namespace

BlockLayout LayoutOfBlock(const ImpulseHeader& header, const std::vector<std::uint8_t>& block) {
    BlockLayout layout;
    const std::uint16_t special = le::Read16(header.special);
    const std::uint16_t flags = le::Read16(header.flags);
    std::size_t at = 0;
    // Some trackers set the history bit without writing a history; like the
    // loaders, count it only when it fits before the first data.
    if ((special & kImpulseSpecialEditHistory) && block.size() >= 2) {
        std::size_t entries = le::Read16At(&block[0]);
        if (2 + kEditHistoryEntry * entries <= block.size()) at = 2 + kEditHistoryEntry * entries;
    }
    if ((special & kImpulseSpecialMidiConfig) || (flags & kImpulseFlagMidiConfig)) {
        at += kMidiConfigSize;
        if (at > block.size()) return layout;
    }
    // A chunk that a loader reads by position: its id, length and data.
    auto chunk = [&](const char* id, std::size_t& dataAt, std::size_t& length) {
        if (at + 4 > block.size() || std::memcmp(&block[at], id, 4) != 0) return true;
        if (at + 8 > block.size()) return false;
        length = le::Read32At(&block[at + 4]);
        if (length > block.size() - at - 8) return false;
        dataAt = at + 8;
        at += 8 + length;
        return true;
    };
    std::size_t namesLength = 0;
    std::size_t channelNamesAt = 0, channelNamesLength = 0;
    if (!chunk("PNAM", layout.namesAt, namesLength) || !chunk("CNAM", channelNamesAt, channelNamesLength)) {
        return layout;
    }
    layout.namesLength = namesLength;
    layout.fits = true;
    return layout;
}

void MovePatternNames(const ImpulseHeader& header, std::vector<std::uint8_t>& block,
                      const CompactionResult& compaction) {
    const BlockLayout layout = LayoutOfBlock(header, block);
    if (!layout.fits) return;
    // Names are 32 bytes each; the last may be cut short by the chunk's end,
    // and loaders read what there is of it.
    auto name = [&](std::size_t pattern) {
        const std::size_t from = std::min(pattern * kPatternNameSize, layout.namesLength);
        const std::size_t to = std::min(from + kPatternNameSize, layout.namesLength);
        return std::span<std::uint8_t>(block.data() + layout.namesAt + from, to - from);
    };
    for (unsigned i = 0; i < compaction.killedCount; ++i) {
        const PatternMove move = compaction.moves[i];
        std::span<std::uint8_t> to = name(move.to);
        std::span<std::uint8_t> from = name(move.from);
        const std::size_t kept = std::min(to.size(), from.size());
        std::copy_n(from.begin(), kept, to.begin());
        std::fill(to.begin() + static_cast<std::ptrdiff_t>(kept), to.end(), 0);
        std::fill(from.begin(), from.end(), 0);
    }
}

void ProcessImpulse() {
    using namespace state;
    ImpulseHeader& header = Impulse;
    Report(header);

    const unsigned orderCount = le::Read16(header.orderCount);
    const unsigned patternCount = le::Read16(header.patternCount);
    inplace::RefuseCountsBeyondTables(orderCount, patternCount);

    // Every read comes before the first write: a module cut short anywhere
    // in its tables ends here with the file as it was.
    const unsigned oldPatternCount = patternCount & 0xFF;
    OrderList.fill(0);
    files::Read(ModuleFile, OrderList.data(), orderCount);
    const std::vector<std::uint8_t> instruments = ReadOffsets(le::Read16(header.instrumentCount));
    const std::vector<std::uint8_t> samples = ReadOffsets(le::Read16(header.sampleCount));
    const std::uint64_t patternTablePosition = files::Position(ModuleFile);
    files::Read(ModuleFile, PatternTable.data(), kOffsetWidth * patternCount);

    // Loaders look for the block after the table at a place computed from
    // the header's pattern count, so when that count drops the block must
    // move down with it.
    TrailingBlock block;
    block.start = patternTablePosition + kOffsetWidth * oldPatternCount;
    const std::uint64_t firstData =
        FirstDataOffset(header, instruments, samples, patternCount, files::Size(ModuleFile));
    inplace::RefuseDataInsideTables(firstData, block.start);
    if (firstData > block.start) {
        block.bytes.resize(firstData - block.start);
        files::Read(ModuleFile, block.bytes.data(), block.bytes.size());
    }

    const CompactionResult compaction =
        CompactPatterns(OrderList, orderCount, PatternTable, kOffsetWidth, patternCount, UsedFlags);
    NewPatternCount = compaction.newPatternCount;
    KilledCount = compaction.killedCount;
    const bool blockMoves = !block.bytes.empty() && NewPatternCount < oldPatternCount;
    // A block whose parts run into the data would be read differently once
    // it moved: loaders would take bytes of a pattern or sample for it.
    if (blockMoves && !LayoutOfBlock(header, block.bytes).fits) {
        RefuseModule("the data after its pattern table runs into its patterns or samples");
    }
    le::Store16(header.patternCount, static_cast<std::uint16_t>(NewPatternCount));
    MovePatternNames(header, block.bytes, compaction);

    // The header, the order list and the offset table (with the block when
    // it moves) go back over the bytes they came from.
    const std::size_t tableAt = static_cast<std::size_t>(patternTablePosition);
    const std::size_t tableEnd = static_cast<std::size_t>(block.start);
    inplace::Region region = inplace::CaptureRegion(blockMoves ? tableEnd + block.bytes.size() : tableEnd);
    inplace::Put(region, 0, &header, sizeof header);
    inplace::Put(region, sizeof header, OrderList.data(), orderCount);
    if (blockMoves) {
        const std::size_t kept = kOffsetWidth * NewPatternCount;
        inplace::Put(region, tableAt, PatternTable.data(), kept);
        inplace::Put(region, tableAt + kept, block.bytes.data(), block.bytes.size());
        const std::vector<std::uint8_t> freed(kOffsetWidth * (oldPatternCount - NewPatternCount), 0);
        inplace::Put(region, tableAt + kept + block.bytes.size(), freed.data(), freed.size());
    } else {
        inplace::Put(region, tableAt, PatternTable.data(), kOffsetWidth * oldPatternCount);
    }
    inplace::WriteBack(region);

    inplace::ReportResult(oldPatternCount, "Impulse tracker");
    files::Close(ModuleFile);
}

}  // namespace korven
