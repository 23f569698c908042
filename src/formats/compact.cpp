/*
 * Closes the gaps in a pattern table in one upward pass, editing flags, table and order list
 * together so that they agree again after each move.
 */
#include "formats/compact.h"

#include <cstring>

namespace korven {
namespace {

// The highest used stored slot, or -1 when none is used.
int HighestUsedSlot(const UsedFlagsTable& usedFlags, unsigned patternCount) {
    for (int slot = static_cast<int>(patternCount) - 1; slot >= 0; --slot) {
        if (usedFlags[static_cast<std::size_t>(slot)] != 0) return slot;
    }
    return -1;
}

}  // namespace

CompactionResult CompactPatterns(OrderListTable& orderList, unsigned orderCount, PatternTableBytes& patternTable,
                                 unsigned entryWidth, unsigned patternCount, UsedFlagsTable& usedFlags) {
    CompactionResult result;

    // Flags are only added, so those set on entry survive; values from patternCount up are flagged
    // too, but HighestUsedSlot never looks there.
    for (unsigned k = 0; k < orderCount; ++k) usedFlags[orderList[k]] = 1;

    result.newPatternCount = static_cast<unsigned>(HighestUsedSlot(usedFlags, patternCount) + 1);

    for (unsigned free = 0; free < patternCount; ++free) {
        // The bound keeps source above free and, with nothing used, the subtraction below from
        // wrapping.
        if (usedFlags[free] != 0 || free >= result.newPatternCount) continue;
        const unsigned source = result.newPatternCount - 1;  // the highest used slot

        std::uint8_t* to = patternTable.data() + free * entryWidth;
        std::uint8_t* from = patternTable.data() + source * entryWidth;
        std::memcpy(to, from, entryWidth);
        std::memset(from, 0, entryWidth);
        usedFlags[free] = 1;
        usedFlags[source] = 0;
        result.moves[result.killedCount++] = {static_cast<std::uint8_t>(source), static_cast<std::uint8_t>(free)};

        for (unsigned k = 0; k < orderCount; ++k) {
            if (orderList[k] == source) orderList[k] = static_cast<std::uint8_t>(free);
        }
        // With 0, 3 and 5 used of 6 slots, 5 moves to 1 (count 4), then 3 to 2 (count 3).
        result.newPatternCount = static_cast<unsigned>(HighestUsedSlot(usedFlags, patternCount) + 1);
    }
    return result;
}

}  // namespace korven
