// The tables every format handler works on, and the limits they set. Each
// is defined here once; handlers keep their own copies as locals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korven {

// An order list holds at most 256 entries (an IT one as many as its 16-bit
// count says: libopenmpt plays them all, libxmp the first 256). In IT and
// S3M the values 254 and 255 are markers (skip, end of song) and name no
// pattern, so 254 patterns (0 to 253) are the most such an order list can
// name; an XM order entry may name any of 256.
constexpr std::size_t kOrderListSize = 65535;
constexpr unsigned kMaxOrders = 256;
constexpr unsigned kMaxInPlacePatterns = 254;
constexpr unsigned kMaxExtendedPatterns = 256;

// Slots of the pattern table; a slot's index is its pattern's number.
constexpr std::size_t kPatternSlots = 256;
constexpr std::size_t kMaxPatternEntryWidth = 4;

// Sized to what the module can hold (its own count in IT and S3M, XM's
// 256 entries): a table of the most entries on every run would be 64 KiB
// of memory to clear and copy for a list of a few.
using OrderListTable = std::vector<std::uint8_t>;
using UsedFlagsTable = std::array<std::uint8_t, 256>;
// Entries as stored in the file: 32-bit offsets (IT) or 16-bit parapointers
// (S3M), little-endian, packed one after the other.
using PatternTableBytes = std::array<std::uint8_t, kPatternSlots * kMaxPatternEntryWidth>;

}  // namespace korven
