// The Scream Tracker 3 handler: unused patterns dropped from the order
// list's view in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/run.h"
#include "formats/probe.h"

namespace korven {

// "SCRM" at offset 44 and file type 16 at 29; the header is 96 bytes.
formats::Probe ProbeScream(std::span<const std::uint8_t> first);
constexpr std::size_t kScreamHeaderSize = 96;
constexpr std::size_t kScreamProbeWindow = kScreamHeaderSize;

void ProcessScream(Run& run);

// The tracker that saved an S3M, named by the high four bits of its version
// word (1 Scream Tracker, 2 Imago Orpheus, 3 Impulse Tracker, 4 Schism
// Tracker, 5 OpenMPT, 6 BeRoTracker, 7 CreamTracker; any other "tracker N"),
// and the version the other twelve give: 0x3210 is Impulse Tracker 2.10.
struct ScreamTracker {
    std::string name;
    std::string version;
};
ScreamTracker ScreamTrackerOf(std::uint16_t version);

}  // namespace korven
