// The Extended Module handler: the module is copied through a temporary file
// without the patterns its song never plays, and the copy then takes the
// module's place in one atomic rename. A song that plays every pattern is
// only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/run.h"
#include "formats/probe.h"

namespace korven {

// "Extended Module: " at offset 0; the header is 80 bytes.
formats::Probe ProbeExtended(std::span<const std::uint8_t> first);
constexpr std::size_t kExtendedHeaderSize = 80;
constexpr std::size_t kExtendedProbeWindow = kExtendedHeaderSize;

void ProcessExtended(Run& run);

// The temporary file's name: in the module's own folder, the file name up
// to and including its first "." followed by "XM_" (just "XM_" without one).
std::string TempName(const std::string& argument);

}  // namespace korven
