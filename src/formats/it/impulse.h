// The Impulse Tracker handler: unused patterns removed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/run.h"
#include "formats/probe.h"

namespace korven {

// "IMPM" at offset 0; the header is 192 bytes.
formats::Probe ProbeImpulse(std::span<const std::uint8_t> first);
constexpr std::size_t kImpulseHeaderSize = 192;
constexpr std::size_t kImpulseProbeWindow = kImpulseHeaderSize;

void ProcessImpulse(Run& run);

}  // namespace korven
