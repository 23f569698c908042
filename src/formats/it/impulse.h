// The Impulse Tracker handler: unused patterns removed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/run.h"
#include "formats/probe.h"

namespace korven {

// "IMPM" at offset 0; the header is 192 bytes.
formats::Probe ProbeImpulse(std::span<const std::uint8_t> first);
constexpr std::size_t kImpulseHeaderSize = 192;
constexpr std::size_t kImpulseProbeWindow = kImpulseHeaderSize;

void ProcessImpulse(Run& run);

// A version word as Impulse Tracker and every player show it: each byte as
// hexadecimal digits, the minor always two ("2.14" for 0x0214).
std::string ImpulseVersionText(std::uint16_t version);

}  // namespace korven
