// On-disk records of the ProTracker module and its family, in file order.
// Multi-byte fields are big-endian and have big-endian field types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/be.h"

namespace korven {

// One of the 31 sample headers after the title. Lengths and loop points
// count 16-bit words.
struct ProTrackerSample {
    std::uint8_t name[22];
    be::U16 length;
    std::uint8_t finetune;   // a signed nibble
    std::uint8_t volume;     // 0 to 64
    be::U16 loopStart;
    be::U16 loopLength;
};
static_assert(sizeof(ProTrackerSample) == 30);

constexpr std::size_t kProTrackerSamples = 31;
constexpr std::size_t kProTrackerOrderEntries = 128;
constexpr unsigned kProTrackerRows = 64;
constexpr unsigned kProTrackerCellSize = 4;

// File bytes 0 to 1083: everything before the first pattern. The stored
// pattern count is not in it: loaders take the highest pattern number in
// the order table, plus one.
struct ProTrackerHeader {
    std::uint8_t title[20];
    ProTrackerSample samples[kProTrackerSamples];
    std::uint8_t songLength;   // order entries the song plays
    std::uint8_t restart;      // the restart position, or a tracker's mark
    std::uint8_t orders[kProTrackerOrderEntries];
    std::uint8_t signature[4];  // tells the tracker and the channel count
};
static_assert(sizeof(ProTrackerHeader) == 1084);

constexpr std::size_t kProTrackerSignatureAt = 1080;

}  // namespace korven
