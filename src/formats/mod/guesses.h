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
#include <vector>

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

// What the scans that read patterns as four channels take from 64 cells
// (256 bytes: a stored pattern of any channel count is a whole number of
// these).
struct UnitScan {
    std::uint16_t commands = 0;  // CommandFlags, or'ed
    std::uint8_t periods = 0;    // PeriodFlags, or'ed
    std::uint8_t panning = 0;    // the most panning set
    std::uint8_t breaks = 0;     // Dxx commands
    std::uint8_t malformed = 0;  // sample numbers above 31 (libopenmpt's test for patterns)
    bool highSamples = false;    // sample numbers above 31 (libxmp's test for patterns)
};

// What libopenmpt's second scan and libxmp's scan take from one pattern
// read as `channels` channels. The filter state carries from pattern to
// pattern: what a pattern does to it is kept for either state it starts in.
struct PatternScan {
    unsigned channels = 0;
    bool startrekker = false;          // StarTrekker's commands as libopenmpt reads them
    std::uint16_t commands = 0;        // libopenmpt's, or'ed
    bool speedAndTempoOnARow = false;
    bool swapping = false;             // four sample changes in a row without a note
    std::uint16_t filterChanges[2] = {};  // starting with the filter off, on
    bool filterOnAtEnd[2] = {};
    std::uint8_t xmpPeriods = 0;       // PeriodFlags, or'ed
    std::uint16_t xmpCommands = 0;     // CommandFlags as libxmp reads them, or'ed
};

// The scans of a module as stored, so that the same module with some
// patterns left out is judged without scanning its patterns again.
struct Scans {
    std::vector<UnitScan> units;        // of the front, 256 bytes each
    std::vector<PatternScan> patterns;  // of each stored pattern, as its signature's channels
};

Guesses GuessesOf(const Stored& stored);
// Only the stored count and channels each player derives and whether
// libxmp takes the file, without the scans of every cell the guesses on
// how to play the song need: all a module whose every pattern is played
// needs, as none can go.
Guesses CountsOf(const Stored& stored);
Scans ScansOf(const Stored& stored);
// The same guesses, from the scans of the same module.
Guesses GuessesOf(const Stored& stored, const Scans& scans);
// The guesses for the module once only the stored patterns `kept` remain,
// in that order, before what follows the patterns: `after` says its header,
// pattern count and size (its front is not read).
Guesses GuessesWithout(const Stored& stored, const Scans& scans, std::span<const unsigned> kept, const Stored& after);

}  // namespace korven::protracker
