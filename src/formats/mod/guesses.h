// What players make of a ProTracker module from every stored pattern, not
// only the played ones: the stored pattern count and channels they derive,
// and the guesses they take from scanning all patterns on how to play the
// song. libopenmpt guesses NoiseTracker or ProTracker rules, Amiga limits,
// 7-bit panning, sample swapping and whether VBlank timing may apply;
// libxmp guesses the tracker (and with it the rules) and whether it takes
// the file as a MOD at all. Removing a pattern must leave all of them as
// they were.
#pragma once

#include <cstdint>
#include <span>

#include "formats/mod/records.h"
#include "formats/mod/signature.h"

namespace korven::protracker {

// A module as the players see it.
struct Stored {
    const ProTrackerHeader* header = nullptr;  // with this file's order table
    Signature signature;
    unsigned patterns = 0;  // stored patterns, each 64 rows of `channels` cells
    // The file from byte 1084 on: the patterns, then what follows them as
    // far as a scan may read (libopenmpt reads patterns of fewer than four
    // channels as if they had four). Bytes past its end read as 0.
    std::span<const std::uint8_t> front;
    std::uint64_t fileSize = 0;
    // "FLEX" right after the sample data: libxmp then takes FlexTrax.
    bool flexAfterSamples = false;
};

struct Guesses {
    // libopenmpt
    unsigned openmptPatterns = 0;
    bool openmptEightChannels = false;  // an "M.K." file read as 8 channels
    bool noiseTracker = false;          // Dxx breaks to row 0
    bool amigaLimits = false;           // also ProTracker mode and one-shot loops
    bool ignorePanning = false;         // 8xx as sync marks
    bool sevenBitPanning = false;
    bool amiga = false;                 // the Amiga's resampling
    bool sampleSwap = false;
    bool maybeVBlank = false;           // the song's length then decides
    // libxmp
    bool xmpTakesIt = false;            // its MOD loader takes the file
    int xmpTracker = -1;                // the tracker it guesses
    bool xmpAmigaPeriods = false;       // the Amiga's periods rather than ProTracker's range
    unsigned xmpPatterns = 0;
    unsigned xmpChannels = 0;

    bool operator==(const Guesses&) const = default;
};

Guesses GuessesOf(const Stored& stored);

}  // namespace korven::protracker
