// Playback equivalence on two real players, libopenmpt and libxmp. A module
// is reduced, per player, to what its song plays: the cells of the pattern at
// each order position (by position, since pattern numbers change), names,
// samples, the message; and, as a second view, a digest of the rendered song.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace oracle {

struct PlayerView {
    std::string player;
    bool loaded = false;
    std::string error;
    std::vector<std::string> structure;  // "label: text" lines, in a fixed order
    std::optional<std::uint64_t> pcm;    // nullopt: renders differ run to run
    bool patternNamesReliable = true;    // false when names shift past unreadable patterns
    std::string format;                  // the format the player took the file for ("it", "s3m", ...)
    int patterns = -1;                   // the stored patterns the player derives
    int channels = -1;
    std::string tracker;                 // the tracker the player takes the module for
};

struct ModuleView {
    PlayerView openmpt;
    PlayerView xmp;
};

ModuleView Describe(const fixture::Bytes& module, bool render = true);

// Renders at most this much of each song from then on (20 minutes unless
// set), for callers that check many modules.
void LimitRendering(unsigned seconds);

struct Verdict {
    bool equivalent = false;  // every view that could be compared agreed
    bool checkable = false;   // at least one player loaded the original
    std::string report;       // what differed, or what could not be checked
};

// `format`, when given ("it", "s3m", "xm"), is what the module is meant to
// be: a player that takes the original for another format is not asked.
Verdict Equivalent(const fixture::Bytes& before, const fixture::Bytes& after, bool render = true,
                   const std::string& format = "");

// Whether the four bytes at 1080 are a ProTracker MOD signature: players
// then guess the tracker from the stored patterns, and the views compare
// their guesses too.
bool HasModSignature(const fixture::Bytes& module);

// Loads in each player; the names of those that refused it, empty if none.
std::vector<std::string> Refusals(const fixture::Bytes& module);

}  // namespace oracle
