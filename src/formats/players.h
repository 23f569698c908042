// What players work out from every stored pattern, or from where the
// stored blocks lie, rather than from the patterns the song plays: the
// channel count, mode guesses, where data after the last block is found.
// Each format decides once, in one function, which unused patterns must
// stay stored for that; every mode that drops patterns asks it first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korven::formats {

// The Zxx commands of one stored pattern: those of Z00 to Z0F that pan
// left (below 8) or right (above 8), and whether any is above 0F.
struct ZxxCount {
    unsigned left = 0;
    unsigned right = 0;
    bool high = false;
    bool any() const { return left + right > 0 || high; }
    void Add(const ZxxCount& other) {
        left += other.left;
        right += other.right;
        high = high || other.high;
    }
};

// What players derive from the rows of one stored pattern. The walk that
// checks where the rows end gathers it, so that a format's rules need not
// read and walk them again; each format fills what its own rules read.
struct RowsSeen {
    bool known = false;            // else the rules walk the rows themselves
    unsigned channelsReached = 0;  // one past the highest channel a cell gives a field
    std::uint32_t channels = 0;    // bit c: a cell of channel c
    ZxxCount zxx;
};
using PatternRowsSeen = std::vector<RowsSeen>;  // by pattern slot

struct PlayersKeep {
    std::array<bool, 256> pattern{};  // stored patterns that stay although the song never plays them
    unsigned count = 0;
    std::string reason;  // why, in a few words per rule; empty when none stays

    void Keep(unsigned slot, const char* why) {
        if (slot >= pattern.size() || pattern[slot]) return;
        pattern[slot] = true;
        ++count;
        if (reason.find(why) != std::string::npos) return;
        if (!reason.empty()) reason += "; ";
        reason += why;
    }
};

}  // namespace korven::formats
