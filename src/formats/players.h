// What players work out from every stored pattern, or from where the
// stored blocks lie, rather than from the patterns the song plays: the
// channel count, mode guesses, where data after the last block is found.
// Each format decides once, in one function, which unused patterns must
// stay stored for that; every mode that drops patterns asks it first.
#pragma once

#include <array>
#include <string>

namespace korven::formats {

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
