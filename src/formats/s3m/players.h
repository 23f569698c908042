// Which unused patterns of a Scream Tracker 3 module must stay stored for
// what players derive from all stored patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tables.h"
#include "formats/outline.h"
#include "formats/players.h"
#include "platform/files.h"

namespace korven {

// How far from a pattern's start players read its rows.
constexpr std::uint64_t kPlayersReach = 64 * 1024;

// Where the 64 packed rows of a pattern end in these bytes (its length
// word, then the rows), 0 when they run out first; players read them
// whatever the length says. `seen` gets what players derive from the rows,
// as far as these bytes hold them, and is known when they end within the
// players' reach.
std::size_t WalkScreamRows(const std::vector<std::uint8_t>& pattern, formats::RowsSeen& seen);

// `header` holds the module's first 96 bytes, `tables` its tables as
// stored, `seen` what the check of their rows found, `used` the patterns
// the order list names.
void KeepForScreamPlayers(files::Window& module, std::span<const std::uint8_t> header,
                          const inplace::Tables& tables, const formats::PatternRowsSeen& seen,
                          const UsedFlagsTable& used, formats::PlayersKeep& keep);

}  // namespace korven
