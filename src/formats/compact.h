// Removes the patterns the song never plays from a pattern table without
// moving any pattern data: the entries of the highest used patterns move into
// the free slots below them and the order list follows.
#pragma once

#include <array>
#include <cstdint>

#include "core/tables.h"

namespace korven {

struct PatternMove {
    std::uint8_t from;
    std::uint8_t to;
};

struct CompactionResult {
    unsigned newPatternCount = 0;  // the used slots are now 0 to newPatternCount - 1
    unsigned killedCount = 0;      // how many entries moved
    std::array<PatternMove, kPatternSlots> moves{};  // the first killedCount, in order
};

// orderCount <= 256, patternCount <= kPatternSlots, entryWidth 2 or 4. A
// used flag set on entry keeps its stored pattern although the order list
// never names it (players derive something from it); all others are 0.
// Order entries behind orderCount and table entries behind patternCount are
// neither read nor changed.
CompactionResult CompactPatterns(OrderListTable& orderList, unsigned orderCount, PatternTableBytes& patternTable,
                                 unsigned entryWidth, unsigned patternCount, UsedFlagsTable& usedFlags);

}  // namespace korven
