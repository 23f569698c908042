#include "formats/outline.h"

#include <algorithm>
#include <cstring>

#include "core/refusal.h"
#include "formats/rewrite.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/le.h"

namespace korven::inplace {
namespace {

constexpr std::size_t kEditHistoryEntry = 8;
constexpr std::size_t kPatternNameSize = 32;

void RefuseCountsBeyondTables(unsigned orderCount, unsigned mostOrders, unsigned patternCount) {
    if (orderCount > mostOrders) RefuseModule("it has more than 256 orders");
    if (patternCount > kMaxInPlacePatterns) RefuseModule("it has more than 254 patterns");
}

// Ends the program, the module untouched, when a pattern, instrument,
// sample or message would be read from bytes that the change rewrites:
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
    tables.orderList.assign(tables.orderCount, 0);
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

// The buffer that reads of the module for comparison go through.
std::array<std::uint8_t, 64 * 1024> checkBuffer;

// The pattern names in the block, as far as any slot reaches: the rest of a
// longer chunk never changes.
constexpr std::size_t kNamesKept = kPatternSlots * kPatternNameSize;
struct Names {
    BlockLayout layout;
    std::size_t length = 0;  // of the bytes kept
    std::vector<std::uint8_t> asRead;
    std::vector<std::uint8_t> now;
};

// The names the block holds, at the place its layout gives.
void ReadNames(files::File& module, Names& names, std::uint64_t blockAt) {
    names.length = static_cast<std::size_t>(std::min<std::uint64_t>(names.layout.namesLength, kNamesKept));
    names.asRead.resize(names.length);
    if (files::ReadAt(module, blockAt + names.layout.namesAt, names.asRead.data(), names.length) != names.length) {
        fatal::Fail(fatal::kShortRead);
    }
    names.now = names.asRead;
}

// Moves each moved pattern's 32-byte name to its new slot.
void MovePatternNames(Names& names, const CompactionResult& compaction) {
    // The last name may be cut short by the chunk's end, and loaders read
    // what there is of it.
    auto name = [&](std::size_t pattern) {
        const std::size_t from = std::min(pattern * kPatternNameSize, names.length);
        const std::size_t to = std::min(from + kPatternNameSize, names.length);
        return std::span<std::uint8_t>(names.now.data() + from, to - from);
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

// The header and the tables, [0, tableEnd), as they were read.
std::vector<std::uint8_t> TablesAsRead(std::span<const std::uint8_t> header, const Tables& tables) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(tables.tableEnd));
    std::copy(header.begin(), header.end(), bytes.begin());
    std::size_t at = static_cast<std::size_t>(tables.orderListPosition);
    std::copy_n(tables.orderList.begin(), tables.orderCount, bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += tables.orderCount;
    for (const std::vector<std::uint8_t>& pointers : tables.pointers) {
        std::copy(pointers.begin(), pointers.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        at += pointers.size();
    }
    std::copy_n(tables.patternTable.begin(), tables.tableEnd - tables.patternTablePosition,
                bytes.begin() + static_cast<std::ptrdiff_t>(tables.patternTablePosition));
    return bytes;
}

void Put(std::vector<std::uint8_t>& bytes, std::uint64_t position, const void* from, std::size_t count) {
    if (count != 0) std::memcpy(bytes.data() + position, from, count);  // an empty table has no bytes to point at
}

// Whether the file holds `expected` at `position`, read through the check
// buffer.
bool Holds(files::File& module, std::uint64_t position, std::span<const std::uint8_t> expected) {
    for (std::size_t at = 0; at < expected.size();) {
        const std::size_t length = std::min(checkBuffer.size(), expected.size() - at);
        if (files::ReadAt(module, position + at, checkBuffer.data(), length) != length ||
            !std::equal(checkBuffer.begin(), checkBuffer.begin() + static_cast<std::ptrdiff_t>(length),
                        expected.begin() + static_cast<std::ptrdiff_t>(at))) {
            return false;
        }
        at += length;
    }
    return true;
}

// Just before the rewrite: the name still holds the file that was read,
// and what was read of it is still there. Another program that changed it
// meanwhile keeps its version.
void ConfirmUnchanged(Run& run, const std::vector<std::uint8_t>& asRead, const Names* names,
                      const BlockParts& parts, std::uint64_t blockAt, std::uint64_t blockSize) {
    if (!Holds(run.module, 0, asRead) || !files::SameFile(run.module, run.folder, run.module.name)) RefuseChangedModule();
    if (names == nullptr) return;
    const BlockLayout layout = LayoutOfBlock(parts, run.module, blockAt, blockSize);
    if (layout.fits != names->layout.fits || layout.namesAt != names->layout.namesAt ||
        layout.namesLength != names->layout.namesLength ||
        !Holds(run.module, blockAt + layout.namesAt, {names->asRead.data(), names->length})) {
        RefuseChangedModule();
    }
}

// The stored bytes of the patterns that no entry of the table as written
// points to any more, each counted once.
std::uint64_t BytesDropped(files::Window& module, const Description& description, const Tables& before,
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

// The result when the block after the table stays: the header and the
// tables as they now are, then the rest of the module.
rewrite::Plan StayingPlan(const std::vector<std::uint8_t>& now, const Tables& tables) {
    rewrite::Plan plan;
    rewrite::Put(plan, now);
    rewrite::Keep(plan, tables.tableEnd, tables.fileSize - tables.tableEnd);
    return plan;
}

// The result when the block moves down with a shorter table: the header and
// the tables up to the table's new end, the block with the moved pattern
// names, zeros for the bytes it leaves free before the first data, then the
// data where it was.
rewrite::Plan MovingPlan(const std::vector<std::uint8_t>& now, const Names& names, const Tables& tables,
                         std::uint64_t newTableEnd, std::uint64_t firstData) {
    const std::uint64_t blockAt = tables.tableEnd;
    const std::uint64_t namesAt = blockAt + names.layout.namesAt;
    rewrite::Plan plan;
    rewrite::Put(plan, {now.data(), static_cast<std::size_t>(newTableEnd)});
    rewrite::Keep(plan, blockAt, namesAt - blockAt);
    rewrite::Put(plan, {names.now.data(), names.length});
    rewrite::Keep(plan, namesAt + names.length, firstData - namesAt - names.length);
    rewrite::Zeros(plan, tables.tableEnd - newTableEnd);
    rewrite::Keep(plan, firstData, tables.fileSize - firstData);
    return plan;
}

void NoteFindings(Findings& findings, const Tables& before, const Tables& after, const CompactionResult& compaction,
                  unsigned countAfter, std::uint64_t bytesOrphaned, const formats::PlayersKeep& keep) {
    findings.orders = before.orderCount;
    findings.patternsStored = before.patternCount;
    findings.patternsUsed = compaction.newPatternCount - keep.count;
    findings.patternsKept = keep.count;
    findings.keptReason = keep.reason;
    findings.patternsRemoved = before.patternCount - countAfter;
    findings.entriesRenumbered = 0;
    for (unsigned k = 0; k < before.orderCount; ++k) {
        if (before.orderList[k] != after.orderList[k]) ++findings.entriesRenumbered;
    }
    findings.bytesSaved = 0;  // the file keeps its length
    findings.bytesOrphaned = bytesOrphaned;
    findings.decided = true;
}

// The unused patterns the format keeps stored for its players.
formats::PlayersKeep KeepForPlayers(files::Window& module, std::span<const std::uint8_t> header, const Tables& tables,
                                    const formats::PatternRowsSeen& seen, const Description& description) {
    formats::PlayersKeep keep;
    if (description.keepForPlayers == nullptr) return keep;
    UsedFlagsTable used{};
    for (unsigned k = 0; k < tables.orderCount; ++k) used[tables.orderList[k]] = 1;
    description.keepForPlayers(module, header, tables, seen, used, keep);
    return keep;
}

// The closing lines: how many stored patterns the run removed and what to
// do next, or how many bytes a shrink freed; or that every pattern is used;
// then an empty line.
void ReportResult(unsigned oldPatternCount, unsigned storedPatternCount, unsigned usedPatternCount,
                  const char* trackerName, const std::uint64_t* bytesFreed) {
    if (oldPatternCount != usedPatternCount) {
        console::WriteNumber(oldPatternCount - storedPatternCount);
        console::Write(" patterns killed.");
        console::LineEnd();
        if (bytesFreed != nullptr) {
            console::WriteNumber(static_cast<long long>(*bytesFreed));
            console::Write(" bytes freed.");
        } else {
            console::Write("Now reload this song in ");
            console::Write(trackerName);
            console::Write(" and save it again!");
        }
        console::LineEnd();
    } else {
        console::Write("No patterns removed...they are all used!");
        console::LineEnd();
    }
    console::LineEnd();
}

}  // namespace

void Rearrange(Run& run, std::span<std::uint8_t> header, const Description& description) {
    RefuseCountsBeyondTables(description.orderCount, description.mostOrders, description.patternCount);
    const unsigned oldPatternCount = description.patternCount & 0xFF;
    Tables tables = ReadTables(run, description);
    const std::vector<std::uint8_t> asRead = TablesAsRead(header, tables);

    // Loaders look for the block after the table at a place computed from
    // the header's pattern count, so when that count drops the block must
    // move down with it.
    // The checks make many small reads near each other: one window serves them.
    files::Window window(run.module);
    formats::PatternRowsSeen seen(tables.patternCount);
    const std::uint64_t firstData = description.firstData(window, header, tables, seen);
    RefuseDataInsideTables(firstData, tables.tableEnd);
    const std::uint64_t blockSize =
        description.lowersPatternCount && firstData > tables.tableEnd ? firstData - tables.tableEnd : 0;

    const Tables before = tables;
    // Every mode keeps the same patterns: a shrink keeps their data too.
    const formats::PlayersKeep keep = KeepForPlayers(window, header, tables, seen, description);
    UsedFlagsTable usedFlags{};
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) usedFlags[slot] = keep.pattern[slot] ? 1 : 0;
    const CompactionResult compaction = CompactPatterns(tables.orderList, tables.orderCount, tables.patternTable,
                                                        tables.entryWidth, tables.patternCount, usedFlags);
    // A block whose parts run into the data would be read differently once
    // it moved: loaders would take bytes of a pattern or sample for it. A
    // format either refuses such a module or keeps its count, and with it
    // the block where loaders find it now.
    const unsigned lowest = description.keepsAPattern ? std::min(oldPatternCount, 1u) : 0;
    const unsigned lowered = std::max(compaction.newPatternCount, lowest);
    bool lowers = description.lowersPatternCount && lowered < oldPatternCount;
    Names names;
    if (lowers) {
        names.layout = LayoutOfBlock(description.block, run.module, tables.tableEnd, blockSize);
        if (!names.layout.fits && description.unfittingBlock == UnfittingBlock::Refuse) {
            RefuseModule("the data after its pattern table runs into its patterns or samples");
        }
        lowers = names.layout.fits;
    }
    const unsigned newPatternCount = lowers ? lowered : oldPatternCount;
    const bool blockMoves = lowers && blockSize > 0;
    if (lowers) {
        header[description.patternCountField] = static_cast<std::uint8_t>(newPatternCount);
        header[description.patternCountField + 1] = static_cast<std::uint8_t>(newPatternCount >> 8);
    }
    if (blockMoves) {
        ReadNames(run.module, names, tables.tableEnd);
        MovePatternNames(names, compaction);
    }
    NoteFindings(run.findings, before, tables, compaction, newPatternCount,
                 BytesDropped(window, description, before, tables.patternTable, newPatternCount), keep);
    // The header, the order list and the pattern table as they now are; a
    // moving block takes the place of the table's freed end.
    std::vector<std::uint8_t> now = asRead;
    Put(now, 0, header.data(), header.size());
    Put(now, tables.orderListPosition, tables.orderList.data(), tables.orderCount);
    Put(now, tables.patternTablePosition, tables.patternTable.data(), std::size_t{tables.entryWidth} * oldPatternCount);
    const std::uint64_t newTableEnd = tables.patternTablePosition + std::uint64_t{tables.entryWidth} * newPatternCount;
    rewrite::Plan plan = blockMoves ? MovingPlan(now, names, tables, newTableEnd, firstData) : StayingPlan(now, tables);
    std::uint64_t bytesFreed = 0;
    const bool shrinks = run.options.shrink && description.listLayout != nullptr;
    if (shrinks) {
        shrink::Layout layout;
        layout.fileSize = tables.fileSize;
        layout.kept.push_back({0, firstData});
        description.listLayout(window, header, before, tables.patternTable, newPatternCount, layout);
        const shrink::Cuts cuts = shrink::Decide(layout);
        plan = shrink::Apply(plan, cuts, shrink::Lowered(layout));
        bytesFreed = cuts.freed;
        run.findings.bytesSaved = cuts.freed;
        run.findings.bytesOrphaned = cuts.withheld;
        run.findings.cutsWithheld = cuts.withheld > 0 || layout.unsure;
    }

    if (!run.options.dryRun) {
        ConfirmUnchanged(run, asRead, blockMoves ? &names : nullptr, description.block, tables.tableEnd, blockSize);
    }
    // Right before the rename the header, the tables and the names that
    // moved must still be as they were read.
    rewrite::Rewrite rewrite;
    rewrite.tag = description.tempTag;
    rewrite::DependsOn(rewrite, 0, asRead);
    if (blockMoves) {
        rewrite::DependsOn(rewrite, tables.tableEnd + names.layout.namesAt, {names.asRead.data(), names.length});
    }
    rewrite::Commit(run, rewrite, plan);  // nothing at all when nothing changed
    // The report a run would give, the table's end included, in a dry run too.
    if (description.at) description.at(Step::WrittenBack, tables.tableEnd);
    ReportResult(oldPatternCount, newPatternCount, compaction.newPatternCount - keep.count, description.trackerName,
                 shrinks ? &bytesFreed : nullptr);
}

void ReportTitle(const std::uint8_t* title, std::size_t size) {
    console::SetForeground(console::kLightGrey);
    console::Write("Song Title : ");
    console::SetForeground(console::kLightCyan);
    console::Write({reinterpret_cast<const char*>(title), size});
    console::LineEnd();
}

void ReportCount(unsigned count, const char* label, std::uint8_t labelColour) {
    console::SetForeground(console::kLightCyan);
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

void NotePattern(files::Window& module, FirstData& first, std::uint64_t offset, std::uint64_t extra, RowsEnd rowsEnd,
                 formats::RowsSeen& seen) {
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
    if (rowsEnd(pattern, seen) != 0 || rest >= kLongestPattern) return;
    readWindow(pattern, rest);
    if (rowsEnd(pattern, seen) == 0) refuse();
}

std::uint64_t PatternExtent(files::Window& module, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t extra,
                            RowsEnd rowsEnd) {
    constexpr std::uint64_t kLongestPattern = 256 * 1024;
    if (offset >= fileSize) return 0;
    const std::uint64_t rest = fileSize - offset;
    std::uint8_t length[2];
    if (files::ReadAt(module, offset, length, sizeof length) != sizeof length) return rest;
    const std::uint64_t stored = std::min(rest, extra + le::Read16At(length));
    std::vector<std::uint8_t> pattern(static_cast<std::size_t>(std::min(rest, stored + 2)));
    auto read = [&] { return files::ReadAt(module, offset, pattern.data(), pattern.size()) == pattern.size(); };
    formats::RowsSeen discarded;  // a shrink has decided already
    std::size_t end = read() ? rowsEnd(pattern, discarded) : 0;
    if (end == 0) {
        pattern.resize(static_cast<std::size_t>(std::min(rest, kLongestPattern)));
        end = read() ? rowsEnd(pattern, discarded) : 0;
    }
    if (end == 0) return rest;
    return std::max<std::uint64_t>(stored, end);
}

BlockLayout LayoutOfBlock(const BlockParts& parts, files::File& module, std::uint64_t blockAt,
                          std::uint64_t blockSize) {
    BlockLayout layout;
    // Bytes of the block at `at`, when all of them lie inside it.
    auto read = [&](std::uint64_t at, std::uint8_t* bytes, std::size_t count) {
        return at + count <= blockSize && files::ReadAt(module, blockAt + at, bytes, count) == count;
    };
    std::uint64_t at = 0;
    std::uint8_t word[8];
    // Some trackers set the history bit without writing a history; like the
    // loaders, count it only when it fits before the first data.
    if (parts.editHistory && read(0, word, 2)) {
        const std::uint64_t entries = le::Read16At(word);
        if (2 + kEditHistoryEntry * entries <= blockSize) at = 2 + kEditHistoryEntry * entries;
    }
    if (parts.fixedBytes > 0) {
        at += parts.fixedBytes;
        if (at > blockSize) return layout;
    }
    if (!parts.namedChunks) {
        layout.fits = true;
        return layout;
    }
    // A chunk that a loader reads by position: its id, length and data.
    auto chunk = [&](const char* id, std::uint64_t& dataAt, std::uint64_t& length) {
        if (!read(at, word, 4)) {
            // An id that would lie in the first data is read all the same:
            // the loaders would take a pattern's or sample's bytes for it.
            const bool inData = files::ReadAt(module, blockAt + at, word, 4) == 4 && std::memcmp(word, id, 4) == 0;
            return !inData;
        }
        if (std::memcmp(word, id, 4) != 0) return true;
        if (!read(at, word, 8)) return false;
        length = le::Read32At(word + 4);
        if (length > blockSize - at - 8) return false;
        dataAt = at + 8;
        at += 8 + length;
        return true;
    };
    std::uint64_t namesLength = 0;
    std::uint64_t channelNamesAt = 0, channelNamesLength = 0;
    if (!chunk("PNAM", layout.namesAt, namesLength) || !chunk("CNAM", channelNamesAt, channelNamesLength)) {
        return layout;
    }
    layout.namesLength = namesLength;
    layout.fits = true;
    return layout;
}

}  // namespace korven::inplace
