// The Impulse Tracker handler: unused patterns removed in place.
#pragma once

#include <cstdint>
#include <vector>

#include "inplace/compact.h"

namespace korven {

void ProcessImpulse();

// The data that loaders find by position right after the pattern-offset
// table (edit history, MIDI macros, extension chunks such as "PNAM"), up to
// the first byte any offset points to.
struct TrailingBlock {
    std::uint64_t start = 0;        // the end of the old pattern-offset table
    std::vector<std::uint8_t> bytes;
};

// Where the "PNAM" names start in the block and how many it holds; false
// when the block has none.
bool FindPatternNames(const ImpulseHeader& header, const std::vector<std::uint8_t>& block, std::size_t& names,
                      std::size_t& count);

// Moves each moved pattern's 32-byte name to its new slot.
void MovePatternNames(const ImpulseHeader& header, std::vector<std::uint8_t>& block,
                      const CompactionResult& compaction);

}  // namespace korven
