// The program-wide state: every variable here lives for the whole run and
// starts zero-filled. The driver fills the header records and hands the open
// module to one handler, which works on the tables below.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "inplace/records.h"
#include "platform/files.h"
#include "xm/records.h"

namespace korven {

// Order entries 254 and 255 of IT and S3M are markers and name no pattern.
constexpr std::size_t kOrderListSize = 256;
// Slots of the pattern table; a slot's index is its pattern's number.
constexpr std::size_t kPatternSlots = 256;
constexpr std::size_t kMaxPatternEntryWidth = 4;

using OrderListTable = std::array<std::uint8_t, kOrderListSize>;
using UsedFlagsTable = std::array<std::uint8_t, 256>;
// Entries as stored in the file: 32-bit offsets (IT) or 16-bit parapointers
// (S3M), little-endian, packed one after the other.
using PatternTableBytes = std::array<std::uint8_t, kPatternSlots * kMaxPatternEntryWidth>;

namespace state {

inline files::File ModuleFile;
inline files::File TempFile;  // the XM handler's copy of the module
inline std::string Argument;  // command-line argument 1, as typed

inline ImpulseHeader Impulse;
inline ScreamHeader Scream;
inline ExtendedHeader Extended;

inline OrderListTable OrderList;
inline UsedFlagsTable UsedFlags;
inline PatternTableBytes PatternTable;

inline unsigned NewPatternCount = 0;
inline unsigned KilledCount = 0;

}  // namespace state
}  // namespace korven
