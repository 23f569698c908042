#include "inplace/outline.h"

#include <algorithm>
#include <cstring>

#include "core/refusal.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/le.h"

namespace korven::inplace {
namespace {

constexpr std::size_t kEditHistoryEntry = 8;
constexpr std::size_t kPatternNameSize = 32;

void RefuseCountsBeyondTables(unsigned orderCount, unsigned patternCount) {
    if (orderCount > kMaxOrders) RefuseModule("it has more than 256 orders");
    if (patternCount > kMaxInPlacePatterns) RefuseModule("it has more than 254 patterns");
}

// Ends the program, the module untouched, when a pattern, instrument,
// sample or message would be read from bytes that the write-back changes:
// only a damaged module points into its own tables.
void RefuseDataInsideTables(std::uint64_t firstData, std::uint64_t tablesEnd) {
    if (firstData < tablesEnd) RefuseModule("its data lies inside the tables that would be rewritten");
}

// Every read comes before the first write: a module cut short anywhere in
// its tables ends here with the file as it was.
Tables ReadTables(Run& run, const Description& description) {
    Tables tables;
    tables.orderCount = description.orderCount;
    tables.patternCount = description.patternCount;
    tables.entryWidth = description.entryWidth;
    tables.fileSize = files::Size(run.module);
    tables.orderListPosition = files::Position(run.module);
    if (description.at) description.at(Step::OrderList, tables.orderListPosition);
    files::Read(run.module, tables.orderList.data(), tables.orderCount);
    for (std::size_t i = 0; i < tables.pointers.size(); ++i) {
        tables.pointers[i].resize(std::size_t{description.entryWidth} * description.pointerCounts[i]);
        files::Read(run.module, tables.pointers[i].data(), tables.pointers[i].size());
    }
    tables.patternTablePosition = files::Position(run.module);
    if (description.at) description.at(Step::PatternTable, tables.patternTablePosition);
    files::Read(run.module, tables.patternTable.data(), std::size_t{description.entryWidth} * tables.patternCount);
    tables.tableEnd = tables.patternTablePosition + std::uint64_t{description.entryWidth} * tables.patternCount;
    return tables;
}

// Moves each moved pattern's 32-byte name to its new slot.
void MovePatternNames(const BlockParts& parts, std::vector<std::uint8_t>& block, const CompactionResult& compaction) {
    const BlockLayout layout = LayoutOfBlock(parts, block);
    if (!layout.fits) return;
    // The last name may be cut short by the chunk's end, and loaders read
    // what there is of it.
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

// The bytes at the start of the module that the write-back replaces, as
// they are and as they will be. The new bytes go out in one pass; should
// that fail, the old ones are put back, so the module is never left half
// rewritten.
struct Region {
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
};

// Reads the first `length` bytes of the module again; every byte the
// write-back touches was read from the same place.
Region CaptureRegion(files::File& module, std::size_t length) {
    Region region;
    region.before.resize(length);
    if (files::ReadAt(module, 0, region.before.data(), length) != length) fatal::Fail(fatal::kShortRead);
    region.after = region.before;
    return region;
}

void Put(Region& region, std::size_t position, const void* bytes, std::size_t count) {
    std::memcpy(region.after.data() + position, bytes, count);
}

// The stored bytes of the patterns that no entry of the table as written
// points to any more, each counted once.
std::uint64_t BytesDropped(files::File& module, const Description& description, const Tables& before,
                           const PatternTableBytes& after, unsigned countAfter) {
    auto entry = [&](const PatternTableBytes& table, unsigned slot) {
        const std::uint8_t* at = table.data() + slot * before.entryWidth;
        return before.entryWidth == 4 ? std::uint64_t{le::Read32At(at)} : std::uint64_t{le::Read16At(at)};
    };
    std::vector<std::uint64_t> kept;
    for (unsigned slot = 0; slot < countAfter; ++slot) kept.push_back(entry(after, slot));
    std::vector<std::uint64_t> dropped;
    for (unsigned slot = 0; slot < before.patternCount; ++slot) {
        const std::uint64_t pointer = entry(before.patternTable, slot);
        if (pointer == 0 || std::find(kept.begin(), kept.end(), pointer) != kept.end()) continue;
        if (std::find(dropped.begin(), dropped.end(), pointer) != dropped.end()) continue;
        dropped.push_back(pointer);
    }
    std::uint64_t bytes = 0;
    for (std::uint64_t pointer : dropped) {
        std::uint8_t length[2];
        if (files::ReadAt(module, pointer * description.pointerUnit, length, 2) == 2) {
            bytes += le::Read16At(length) + description.patternExtra;
        }
    }
    return bytes;
}

void NoteFindings(Findings& findings, const Tables& before, const Tables& after, const CompactionResult& compaction,
                  unsigned countAfter, std::uint64_t bytesSaved) {
    findings.orders = before.orderCount;
    findings.patternsStored = before.patternCount;
    findings.patternsUsed = compaction.newPatternCount;
    findings.patternsRemoved = before.patternCount - countAfter;
    findings.entriesRenumbered = 0;
    for (unsigned k = 0; k < before.orderCount; ++k) {
        if (before.orderList[k] != after.orderList[k]) ++findings.entriesRenumbered;
    }
    findings.bytesSaved = bytesSaved;
    findings.decided = true;
}

// The closing lines: how many stored patterns the run removed and what to
// do next, or that every pattern is used; then an empty line.
void ReportResult(unsigned oldPatternCount, unsigned storedPatternCount, unsigned usedPatternCount,
                  const char* trackerName) {
    if (oldPatternCount != usedPatternCount) {
        console::WriteNumber(oldPatternCount - storedPatternCount);
        console::Write(" patterns killed.");
        console::LineEnd();
        console::Write("Now reload this song in ");
        console::Write(trackerName);
        console::Write(" and save it again!");
        console::LineEnd();
    } else {
        console::Write("No patterns removed...they are all used!");
        console::LineEnd();
    }
    console::LineEnd();
}

}  // namespace

void Rearrange(Run& run, std::span<std::uint8_t> header, const Description& description) {
    RefuseCountsBeyondTables(description.orderCount, description.patternCount);
    const unsigned oldPatternCount = description.patternCount & 0xFF;
    Tables tables = ReadTables(run, description);

    // Loaders look for the block after the table at a place computed from
    // the header's pattern count, so when that count drops the block must
    // move down with it.
    const std::uint64_t firstData = description.firstData(run.module, header, tables);
    RefuseDataInsideTables(firstData, tables.tableEnd);
    std::vector<std::uint8_t> block;
    if (description.lowersPatternCount && firstData > tables.tableEnd) {
        block.resize(firstData - tables.tableEnd);
        files::Read(run.module, block.data(), block.size());
    }

    const Tables before = tables;
    UsedFlagsTable usedFlags{};
    const CompactionResult compaction = CompactPatterns(tables.orderList, tables.orderCount, tables.patternTable,
                                                        tables.entryWidth, tables.patternCount, usedFlags);
    // A block whose parts run into the data would be read differently once
    // it moved: loaders would take bytes of a pattern or sample for it. A
    // format either refuses such a module or keeps its count, and with it
    // the block where loaders find it now.
    const unsigned lowest = description.keepsAPattern ? std::min(oldPatternCount, 1u) : 0;
    const unsigned lowered = std::max(compaction.newPatternCount, lowest);
    bool lowers = description.lowersPatternCount && lowered < oldPatternCount;
    if (lowers && !LayoutOfBlock(description.block, block).fits) {
        if (description.unfittingBlock == UnfittingBlock::Refuse) {
            RefuseModule("the data after its pattern table runs into its patterns or samples");
        }
        lowers = false;
    }
    const unsigned newPatternCount = lowers ? lowered : oldPatternCount;
    const bool blockMoves = lowers && !block.empty();
    if (lowers) {
        header[description.patternCountField] = static_cast<std::uint8_t>(newPatternCount);
        header[description.patternCountField + 1] = static_cast<std::uint8_t>(newPatternCount >> 8);
    }
    MovePatternNames(description.block, block, compaction);
    NoteFindings(run.findings, before, tables, compaction, newPatternCount,
                 BytesDropped(run.module, description, before, tables.patternTable, newPatternCount));
    if (run.options.dryRun) {
        ReportResult(oldPatternCount, newPatternCount, compaction.newPatternCount, description.trackerName);
        files::Close(run.module);
        return;
    }

    // The header, the order list and the pattern table (with the block when
    // it moves) go back over the bytes they came from.
    const std::size_t width = tables.entryWidth;
    const std::size_t tableAt = static_cast<std::size_t>(tables.patternTablePosition);
    const std::size_t tableEnd = static_cast<std::size_t>(tables.tableEnd);
    Region region = CaptureRegion(run.module, blockMoves ? tableEnd + block.size() : tableEnd);
    Put(region, 0, header.data(), header.size());
    Put(region, static_cast<std::size_t>(tables.orderListPosition), tables.orderList.data(), tables.orderCount);
    if (blockMoves) {
        const std::size_t kept = width * newPatternCount;
        Put(region, tableAt, tables.patternTable.data(), kept);
        Put(region, tableAt + kept, block.data(), block.size());
        const std::vector<std::uint8_t> freed(width * (oldPatternCount - newPatternCount), 0);
        Put(region, tableAt + kept + block.size(), freed.data(), freed.size());
    } else {
        Put(region, tableAt, tables.patternTable.data(), width * oldPatternCount);
    }
    files::Reopen(run.module);
    files::Overwrite(run.module, region.after, region.before);
    if (description.at) description.at(Step::WrittenBack, tables.tableEnd);

    ReportResult(oldPatternCount, newPatternCount, compaction.newPatternCount, description.trackerName);
    files::Close(run.module);
}

void ReportTitle(const std::uint8_t* title, std::size_t size) {
    console::SetForeground(7);
    console::Write("Song Title : ");
    console::SetForeground(11);
    console::Write({reinterpret_cast<const char*>(title), size});
    console::LineEnd();
}

void ReportCount(unsigned count, const char* label, std::uint8_t labelColour) {
    console::SetForeground(11);
    console::WriteNumber(count);
    console::SetForeground(labelColour);
    console::Write(label);
    console::LineEnd();
}

FirstData StartFirstData(std::uint64_t fileSize) { return FirstData{fileSize, fileSize}; }

void Note(FirstData& first, std::uint64_t offset) {
    if (offset >= first.fileSize) RefuseModule("it points past the end of the file");
    first.offset = std::min(first.offset, offset);
}

void NotePattern(files::File& module, FirstData& first, std::uint64_t offset, std::uint64_t extra, RowsEnd rowsEnd) {
    // More than any pattern's rows can take, so that a window cut short
    // means the file ends inside them.
    constexpr std::uint64_t kLongestPattern = 256 * 1024;
    Note(first, offset);
    const std::uint64_t rest = first.fileSize - offset;
    auto refuse = [] { RefuseModule("a pattern runs past the end of the file"); };
    auto readWindow = [&](std::vector<std::uint8_t>& window, std::uint64_t length) {
        window.resize(static_cast<std::size_t>(length));
        if (files::ReadAt(module, offset, window.data(), window.size()) != window.size()) refuse();
    };
    if (rest < 2) refuse();
    // The stored length says where the rows should end; only when they do
    // not end there is the rest of the file needed.
    std::uint8_t length[2];
    if (files::ReadAt(module, offset, length, sizeof length) != sizeof length) refuse();
    const std::uint64_t stored = extra + le::Read16At(length);
    if (stored > rest) refuse();
    // Trackers disagree on whether the S3M length counts its own two
    // bytes: take them in, so that the rows of either kind end inside.
    std::vector<std::uint8_t> pattern;
    readWindow(pattern, std::min(rest, stored + 2));
    if (rowsEnd(pattern) || rest >= kLongestPattern) return;
    readWindow(pattern, rest);
    if (!rowsEnd(pattern)) refuse();
}

BlockLayout LayoutOfBlock(const BlockParts& parts, const std::vector<std::uint8_t>& block) {
    BlockLayout layout;
    std::size_t at = 0;
    // Some trackers set the history bit without writing a history; like the
    // loaders, count it only when it fits before the first data.
    if (parts.editHistory && block.size() >= 2) {
        std::size_t entries = le::Read16At(&block[0]);
        if (2 + kEditHistoryEntry * entries <= block.size()) at = 2 + kEditHistoryEntry * entries;
    }
    if (parts.fixedBytes > 0) {
        at += parts.fixedBytes;
        if (at > block.size()) return layout;
    }
    if (!parts.namedChunks) {
        layout.fits = true;
        return layout;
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

}  // namespace korven::inplace
