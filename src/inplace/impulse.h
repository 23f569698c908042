// The Impulse Tracker handler: unused patterns removed in place.
#pragma once

#include <cstdint>
#include <vector>

#include "inplace/compact.h"

namespace korven {

void ProcessImpulse();

// What loaders find in the block, in their order: the edit history, the
// MIDI macros, then the "PNAM" and "CNAM" chunks.
struct BlockLayout {
    bool fits = false;         // every part the header announces lies inside the block
    std::size_t namesAt = 0;   // where the pattern names start
    std::size_t namesLength = 0;  // their bytes (0: no "PNAM")
};
BlockLayout LayoutOfBlock(const ImpulseHeader& header, const std::vector<std::uint8_t>& block);

// Moves each moved pattern's 32-byte name to its new slot.
void MovePatternNames(const ImpulseHeader& header, std::vector<std::uint8_t>& block,
                      const CompactionResult& compaction);

}  // namespace korven
