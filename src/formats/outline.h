// The one outline of an in-place run, which IT and S3M share: read the
// counts and refuse what the tables cannot hold, read the tables, find the
// first data, compact, move the block that follows the table down, and
// report. The result keeps the module's size and layout (pattern data where
// it was) and reaches the disk through the rewrite step, a temporary file
// renamed over the module. A handler describes its format and keeps only
// what is its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/run.h"
#include "core/tables.h"
#include "formats/compact.h"
#include "formats/shrink.h"
#include "formats/players.h"

namespace korven::inplace {

// What the outline has read of a module, in file order from the header on.
struct Tables {
    unsigned orderCount = 0;
    unsigned patternCount = 0;
    unsigned entryWidth = 0;                   // of the pattern table and the pointer tables
    std::uint64_t fileSize = 0;
    std::uint64_t orderListPosition = 0;
    std::uint64_t patternTablePosition = 0;
    std::uint64_t tableEnd = 0;                // the end of the pattern table as stored
    OrderListTable orderList{};
    PatternTableBytes patternTable{};
    std::array<std::vector<std::uint8_t>, 2> pointers;  // the tables between the orders and the patterns
};

// What loaders read by position right after the pattern table, in their
// order; where it lies depends on the header's pattern count.
struct BlockParts {
    bool editHistory = false;     // a 16-bit count, then 8 bytes an entry
    std::size_t fixedBytes = 0;   // a part of fixed size (IT MIDI macros)
    bool namedChunks = false;     // "PNAM" (32 bytes a pattern), then "CNAM"
};

// When the count drops, the block must hold what the header announces
// before the first data, or loaders would read other bytes for it.
enum class UnfittingBlock {
    Refuse,     // the module is refused, unchanged
    KeepCount,  // the count and the block stay; only the slots change
};

// Places of the run that a format may report.
enum class Step { OrderList, PatternTable, WrittenBack };

struct Description {
    const char* trackerName = "";      // "Now reload this song in <name> and save it again!"
    const char* tempTag = "";          // the format's part of the temporary file's name
    std::size_t patternCountField = 0; // offset of the header's 16-bit pattern count
    unsigned orderCount = 0;
    unsigned mostOrders = kMaxOrders;  // more are refused
    unsigned patternCount = 0;
    unsigned entryWidth = 0;
    std::array<unsigned, 2> pointerCounts{};  // entries of each table before the pattern table
    // The header's pattern count follows the compaction, so the block after
    // the table moves down with it.
    bool lowersPatternCount = false;
    BlockParts block;
    // A pattern-table entry times `pointerUnit` is the pattern's place in
    // the file; its 16-bit length there plus `patternExtra` its size.
    std::uint64_t pointerUnit = 1;
    std::uint64_t patternExtra = 0;
    UnfittingBlock unfittingBlock = UnfittingBlock::Refuse;
    // Loaders refuse a module without a stored pattern (libxmp for S3M):
    // when the song names none of them, the first one stays.
    bool keepsAPattern = false;
    // The first byte that anything in the module points to (refusing what
    // points past the end of the file or runs past it).
    // What it learns of each stored pattern's rows on the way goes into
    // `seen`, which holds a record for every slot.
    std::uint64_t (*firstData)(files::Window& module, std::span<const std::uint8_t> header, const Tables& tables,
                               formats::PatternRowsSeen& seen) = nullptr;
    // For a shrink: what stays of the module and where its pointers are
    // stored (see shrink.h), from the tables as read and the pattern table
    // as written with `keptCount` entries. The header and the tables up to
    // the first data always stay: they are the layout's first kept extent.
    void (*listLayout)(files::Window& module, std::span<const std::uint8_t> header, const Tables& before,
                       const PatternTableBytes& after, unsigned keptCount, shrink::Layout& layout) = nullptr;
    // The unused patterns that must stay stored for what players derive
    // from all stored patterns (nullptr: none). `used` flags the patterns
    // the order list names; `seen` is what `firstData` found.
    void (*keepForPlayers)(files::Window& module, std::span<const std::uint8_t> header, const Tables& tables,
                           const formats::PatternRowsSeen& seen, const UsedFlagsTable& used,
                           formats::PlayersKeep& keep) = nullptr;
    // Called at each step, for a format that shows where its tables lie;
    // WrittenBack gives the end of the pattern table as it was stored.
    void (*at)(Step step, std::uint64_t position) = nullptr;
};

// The whole in-place run from the header on; `header` holds the bytes read
// from offset 0 and goes back there with the new pattern count when the
// format lowers it; the tables follow it in the file. Closes the module.
// Nothing is written when no byte would change; in a dry run it decides,
// fills the run's findings and reports, but writes nothing (it checks that
// a temporary file could be made).
void Rearrange(Run& run, std::span<std::uint8_t> header, const Description& description);

// "Song Title : " in 7 and every byte of the title in 11, then a line end.
void ReportTitle(const std::uint8_t* title, std::size_t size);
// A number in 11 and its label in `labelColour`, then a line end.
void ReportCount(unsigned count, const char* label, std::uint8_t labelColour);

// The first byte that anything in the module points to. A pointer at or
// past the end of the file is read by libxmp from wherever it happens to
// stand, which may be the very tables that change: Note refuses such a
// module.
struct FirstData {
    std::uint64_t fileSize;
    std::uint64_t offset;
};
FirstData StartFirstData(std::uint64_t fileSize);
void Note(FirstData& first, std::uint64_t offset);
// A stored pattern at `offset`: its 16-bit length there plus `extra` bytes
// say where it ends, and `rowsEnd` finds where its rows really end in the
// bytes from `offset` on (0 when they run out first), noting in `seen` what
// players derive from them. libxmp takes a pattern that runs past the end
// of the file only in the last slot, and slots are what change:
// NotePattern refuses such a module.
using RowsEnd = std::size_t (*)(const std::vector<std::uint8_t>& pattern, formats::RowsSeen& seen);
void NotePattern(files::Window& module, FirstData& first, std::uint64_t offset, std::uint64_t extra, RowsEnd rowsEnd,
                 formats::RowsSeen& seen);

// The bytes of a stored pattern at `offset` that players may read: its
// stored length (plus `extra`) or as far as its rows really run, whichever
// is more; to the file's end when its rows do not end.
std::uint64_t PatternExtent(files::Window& module, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t extra,
                            RowsEnd rowsEnd);

// What loaders find in the block after the table, in their order, read
// from the `blockSize` bytes at `blockAt` (a few words, never the whole).
struct BlockLayout {
    bool fits = false;              // every part the header announces lies inside the block
    std::uint64_t namesAt = 0;      // where the pattern names start in the block
    std::uint64_t namesLength = 0;  // their bytes (0: no "PNAM")
};
BlockLayout LayoutOfBlock(const BlockParts& parts, files::File& module, std::uint64_t blockAt,
                          std::uint64_t blockSize);

}  // namespace korven::inplace
