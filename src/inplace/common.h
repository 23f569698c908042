// What the two in-place handlers share beyond the compaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korven::inplace {

// Order entries 254 and 255 are markers, so 254 patterns (0 to 253) are
// the most an order list can name.
constexpr unsigned kMaxOrders = 256;
constexpr unsigned kMaxPatterns = 254;

// "Song Title : " in 7 and every byte of the title in 11, then a line end.
void ReportTitle(const std::uint8_t* title, std::size_t size);
// A number in 11 and its label in `labelColour`, then a line end.
void ReportCount(unsigned count, const char* label, std::uint8_t labelColour);

// Ends the program, the module untouched, when the header's counts are
// beyond what the tables hold.
void RefuseCountsBeyondTables(unsigned orderCount, unsigned patternCount);

// The first byte that anything in the module points to. A pointer at or
// past the end of the file is read by some players from wherever they happen
// to stand, which may be the very tables that change: Note refuses such a
// module.
struct FirstData {
    std::uint64_t fileSize;
    std::uint64_t offset;
};
FirstData StartFirstData(std::uint64_t fileSize);
void Note(FirstData& first, std::uint64_t offset);
// A stored pattern at `offset`: its 16-bit length there plus `extra` bytes
// say where it ends, and `rowsEnd` finds where its rows really end in the
// bytes from `offset` on (nothing when they run out first). A pattern that
// runs past the end of the file is taken by some players only in the last
// slot, and slots are what change: NotePattern refuses such a module.
using RowsEnd = bool (*)(const std::vector<std::uint8_t>& pattern);
void NotePattern(FirstData& first, std::uint64_t offset, std::uint64_t extra, RowsEnd rowsEnd);

// Ends the program, the module untouched, when a pattern, instrument,
// sample or message would be read from bytes that the write-back changes:
// only a damaged module points into its own tables.
void RefuseDataInsideTables(std::uint64_t firstData, std::uint64_t tablesEnd);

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
Region CaptureRegion(std::size_t length);
void Put(Region& region, std::size_t position, const void* bytes, std::size_t count);
// Reopens the module and writes the region back over itself.
void WriteBack(const Region& region);

// The closing lines: how many patterns moved and what to do next, or that
// every pattern is used; then an empty line.
void ReportResult(unsigned oldPatternCount, const char* trackerName);

}  // namespace korven::inplace
