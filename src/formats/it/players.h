// Which unused patterns of an Impulse Tracker module must stay stored for
// what players derive from all stored patterns or from where the blocks lie.
#pragma once

#include <cstdint>
#include <span>

#include "core/tables.h"
#include "formats/outline.h"
#include "formats/players.h"
#include "platform/files.h"

namespace korven {

// `header` holds the module's first 192 bytes, `tables` its tables as
// stored, `seen` what the check of their rows found, `used` the patterns
// the order list names.
void KeepForImpulsePlayers(files::Window& module, std::span<const std::uint8_t> header,
                           const inplace::Tables& tables, const formats::PatternRowsSeen& seen,
                           const UsedFlagsTable& used, formats::PlayersKeep& keep);

}  // namespace korven
