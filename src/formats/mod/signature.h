// What the four bytes at offset 1080 of a ProTracker module say: which
// tracker wrote it and how many channels each pattern holds. Only the
// signatures players agree on are known; the rest are no module at all.
#pragma once

#include <cstdint>
#include <string>

namespace korven::protracker {

enum class Family {
    ProTracker,        // "M.K."
    ProTrackerLarge,   // "M!K!": more than 64 patterns
    NoiseTracker,      // "M&K!"
    HisMastersNoise,   // "FEST"
    Channels,          // "4CHN", "2CHN" to "9CHN", "10CH" to "32CH"
    StarTrekker,       // "FLT4"
    StarTrekkerPairs,  // "FLT8": patterns stored as pairs of four channels
    Octalyser,         // "CD81"
    Oktalyzer,         // "OKTA", "OCTA"
    TakeTracker,       // "TDZ1" to "TDZ9"
};

struct Signature {
    bool known = false;
    Family family = Family::ProTracker;
    unsigned channels = 0;
};

Signature SignatureOf(const std::uint8_t* bytes);

// The report's words for it: the tracker, or the channel count alone.
std::string Described(const Signature& signature);

}  // namespace korven::protracker
