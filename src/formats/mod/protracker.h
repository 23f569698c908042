// The ProTracker module handler (MOD and its family): the module is
// rewritten without the patterns its song never plays, the sample data and
// whatever follows it moved up as one block, and the copy takes the
// module's place in one atomic rename. A song that plays every pattern is
// only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/run.h"
#include "formats/mod/records.h"
#include "formats/probe.h"

namespace korven {

// A known signature at offset 1080; the header ends right after it.
formats::Probe ProbeProTracker(std::span<const std::uint8_t> first);
constexpr std::size_t kProTrackerHeaderSize = sizeof(ProTrackerHeader);
constexpr std::size_t kProTrackerProbeWindow = kProTrackerHeaderSize;

void ProcessProTracker(Run& run);

namespace protracker {

// The temporary file's name: in the module's own folder, the file name up
// to and including its first "." followed by "MOD_" (just "MOD_" without one).
std::string TempName(const std::string& argument);

}  // namespace protracker
}  // namespace korven
