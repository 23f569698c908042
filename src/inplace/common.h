// What the two in-place handlers share beyond the compaction.
#pragma once

#include <cstdint>

namespace korven::inplace {

// Order entries 254 and 255 are markers, so 254 patterns (0 to 253) are
// the most an order list can name.
constexpr unsigned kMaxOrders = 256;
constexpr unsigned kMaxPatterns = 254;

// Ends the program, the module untouched, when the header's counts are
// beyond what the tables hold.
void RefuseCountsBeyondTables(unsigned orderCount, unsigned patternCount);

// Ends the program, the module untouched, when a pattern, instrument,
// sample or message would be read from bytes that the write-back changes:
// only a damaged module points into its own tables.
void RefuseDataInsideTables(std::uint64_t firstData, std::uint64_t tablesEnd);

// The closing lines: how many patterns moved and what to do next, or that
// every pattern is used; then an empty line.
void ReportResult(unsigned oldPatternCount, const char* trackerName);

}  // namespace korven::inplace
