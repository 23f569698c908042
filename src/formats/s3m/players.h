// Which unused patterns of a Scream Tracker 3 module must stay stored for
// what players derive from all stored patterns.
#pragma once

#include <cstdint>
#include <span>

#include "core/tables.h"
#include "formats/outline.h"
#include "formats/players.h"
#include "platform/files.h"

namespace korven {

// `header` holds the module's first 96 bytes, `tables` its tables as
// stored, `used` the patterns the order list names.
void KeepForScreamPlayers(files::Window& module, std::span<const std::uint8_t> header,
                          const inplace::Tables& tables, const UsedFlagsTable& used, formats::PlayersKeep& keep);

}  // namespace korven
