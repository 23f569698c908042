// The Scream Tracker 3 handler: unused patterns dropped from the order
// list's view in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/run.h"
#include "formats/probe.h"

namespace korven {

// "SCRM" at offset 44 and file type 16 at 29; the header is 96 bytes.
formats::Probe ProbeScream(std::span<const std::uint8_t> first);
constexpr std::size_t kScreamHeaderSize = 96;
constexpr std::size_t kScreamProbeWindow = kScreamHeaderSize;

void ProcessScream(Run& run);

}  // namespace korven
