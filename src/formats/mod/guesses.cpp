/*
 * Works out what libopenmpt and libxmp would conclude about a module from its header, its size and
 * its cells. ScansOf reads the stored cells once, into results for each 256-byte unit and for each
 * pattern. The guessing functions wrap the bytes in a Front and pass it to GuessOpenmpt and then
 * GuessXmp, which fill separate fields of one Guesses. A Front with scans answers from them where
 * they fit the question and reads cells otherwise. So GuessesWithout can judge a module with
 * patterns left out, as long as its scans were made from the module before the removal.
 */
#include "formats/mod/guesses.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace korven::protracker {
namespace {

// Offsets handed to Front count from here, so a comparison with the file size has to add this
// back, as Holds does.
constexpr std::size_t kPatternStart = sizeof(ProTrackerHeader);
constexpr unsigned kFourChannelPattern = kProTrackerRows * 4 * kProTrackerCellSize;  // 1024
// ScanPattern indexes its per-channel arrays by channel without a check, so a pattern must not be
// scanned with more channels than this.
constexpr unsigned kMostChannels = 32;  // of any signature, and of libopenmpt's 8-channel reading

// One cell as both players split it: a 12-bit period, a sample number of
// five bits, an effect and its parameter. The scans look effects up by
// effect and parameter together, the 12 bits `command`.
struct Cell {
    unsigned period = 0;
    unsigned sample = 0;
    unsigned command = 0;
};

// The bytes 01 AC 1C 20 give period 1AC (428), sample 1 and command C20. The top three bits of the
// first byte are dropped here, which is why the unit scans take that byte separately to notice
// sample numbers above 31.
Cell CellOf(const std::uint8_t* bytes) {
    const unsigned b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
    return {((b0 & 0x0Fu) << 8) | b1, (b0 & 0x10u) | (b2 >> 4), ((b2 & 0x0Fu) << 8) | b3};
}

// ---- libopenmpt (soundlib/Load_mod.cpp) ----------------------------------

constexpr std::uint16_t kPeriods[7 * 12] = {
    3424, 3232, 3048, 2880, 2712, 2560, 2416, 2280, 2152, 2032, 1920, 1812,
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 907,
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113,
    107, 101, 95, 90, 85, 80, 75, 71, 67, 63, 60, 56,
    53, 50, 47, 45, 42, 40, 37, 35, 33, 31, 30, 28,
};
constexpr unsigned kNoNote = 0;
// The numbering follows from NoteOf: period 428 is entry 36 of the table, and 36 + 25 is 61.
constexpr unsigned kMiddleC = 61;

// The note libopenmpt reads for a period: the nearest one of its table.
constexpr unsigned NoteOf(unsigned period) {
    if (period == 0 || period == 0xFFF) return kNoNote;
    // The periods fall along the table, so the first entry not above `period` is its lower
    // neighbour and the entry before it the upper one. Period 420 lies between 428 and 404, is
    // nearer to 428 and gives 37 + 24 = 61. Period 416 is 12 away from both, and a tie goes to the
    // smaller period, note 62.
    for (unsigned i = 0; i < std::size(kPeriods); ++i) {
        if (period >= kPeriods[i]) {
            if (period != kPeriods[i] && i != 0 && kPeriods[i - 1] - period < period - kPeriods[i]) return i + 24;
            return i + 25;
        }
    }
    // A period below the last entry, 28, gets that entry's note, 108. At the other end a period
    // above 3424 stops at entry 0 and gives 25.
    return std::size(kPeriods) + 24;
}

constexpr bool IsAmigaNote(unsigned note) {
    // Notes 49 to 84 pass, the table's periods 856 to 113. A cell without a note passes too, or an
    // empty period would count against the module.
    return note == kNoNote || (note >= kMiddleC - 12 && note < kMiddleC + 24);
}

// What the scans ask of each of the 4096 periods and of each of the 4096
// commands, worked out once: every cell of every stored pattern is looked
// up, twice a run or more.
enum PeriodFlag : std::uint8_t {
    kHasNote = 1,
    kNotAmigaNote = 2,  // libopenmpt: outside the Amiga's three octaves
    kOutOfXmpRange = 4, // libxmp: outside ProTracker's range
};
constexpr auto kPeriodFlags = [] {
    std::array<std::uint8_t, 4096> flags{};
    for (unsigned period = 0; period < flags.size(); ++period) {
        const unsigned note = NoteOf(period);
        unsigned flag = 0;
        if (note != kNoNote) flag |= kHasNote;
        if (!IsAmigaNote(note)) flag |= kNotAmigaNote;
        // This test takes the period itself and not the nearest note, so the two range flags can
        // differ: 907 is note 48 and sets kNotAmigaNote, yet is inside this range. Period FFF has
        // no note but still counts as out of range here.
        if (period != 0 && (period < 108 || period > 907)) flag |= kOutOfXmpRange;
        flags[period] = static_cast<std::uint8_t>(flag);
    }
    return flags;
}();

enum CommandFlag : std::uint16_t {
    // libopenmpt's first scan
    kNotNoiseTracker = 1,  // 7xx to 9xx, E2x and above, Fxx above 1F
    kPatternBreak = 2,     // Dxx: two in one pattern are not NoiseTracker's
    kLeftPanning = 4,      // 8xx below 80
    kExtendedPanning = 8,  // 8xx above 8F, but for A4
    // libopenmpt's second scan, StarTrekker's commands as it reads them
    kTempo = 16,           // Fxx of 20 and above
    kTempoBelow100 = 32,
    kSpeed = 64,           // Fxx below 20
    kFilterOn = 128,       // E0x of an even x
    kFilterOff = 256,
    // libxmp's scan
    kNotProbablyNoiseTracker = 512,  // 7xx to 9xx, Ex with x above 1
};

constexpr std::uint16_t SecondScanFlags(unsigned effect, unsigned param, bool startrekker) {
    // In the StarTrekker reading Exx becomes the empty command and Fxx stops at 1F, so neither the
    // filter flags nor the tempo flags can come out of it. Both changes have to come before the
    // tests below.
    if (startrekker && effect == 0x0E) effect = param = 0;
    if (startrekker && effect == 0x0F && param > 0x1F) param = 0x1F;
    // The parameter is compared as a plain number: F40 is 64 and sets both tempo flags, F7D is 125
    // and sets kTempo alone.
    if (effect == 0x0F && param >= 0x20) return param < 100 ? kTempo | kTempoBelow100 : kTempo;
    if (effect == 0x0F) return kSpeed;
    if (effect == 0x0E && param < 0x10) return param & 0x01 ? kFilterOff : kFilterOn;
    return 0;
}

constexpr std::array<std::uint16_t, 4096> CommandFlags(bool startrekker) {
    std::array<std::uint16_t, 4096> flags{};
    for (unsigned command = 0; command < flags.size(); ++command) {
        const unsigned effect = command >> 8, param = command & 0xFF;
        // The StarTrekker changes are made to the callee's own copies, so they touch this group of
        // flags alone. The tests below judge the command as stored, and both tables agree on their
        // flags.
        unsigned flag = SecondScanFlags(effect, param, startrekker);
        if ((effect > 0x06 && effect < 0x0A) || (effect == 0x0E && param > 0x01) || (effect == 0x0F && param > 0x1F)) {
            flag |= kNotNoiseTracker;
        }
        if (effect == 0x0D) flag |= kPatternBreak;
        if (effect == 0x08 && param < 0x80) flag |= kLeftPanning;
        // Parameters 80 to 8F, and A4, set neither of the two panning flags, so they speak neither
        // for nor against seven-bit panning.
        if (effect == 0x08 && param > 0x8F && param != 0xA4) flag |= kExtendedPanning;
        // Only the low digit of an E command counts here, while kNotNoiseTracker compares the
        // whole parameter. E10 therefore sets that flag but not this one, and E12 sets both.
        if ((effect > 0x06 && effect < 0x0A) || (effect == 0x0E && (param & 0x0F) > 1)) flag |= kNotProbablyNoiseTracker;
        flags[command] = static_cast<std::uint16_t>(flag);
    }
    return flags;
}
constexpr auto kCommandFlags = CommandFlags(false);
constexpr auto kStarTrekkerCommandFlags = CommandFlags(true);

// The panning 8xx and E8x set, as libopenmpt's first scan weighs it.
constexpr auto kPanning = [] {
    // Commands that set no panning stay 0, so a maximum can be taken over all cells without asking
    // which command each holds. E8C counts as C0, on the same scale as 8xx.
    std::array<std::uint8_t, 4096> panning{};
    for (unsigned command = 0; command < panning.size(); ++command) {
        const unsigned effect = command >> 8, param = command & 0xFF;
        if (effect == 0x08) panning[command] = static_cast<std::uint8_t>(param);
        if (effect == 0x0E && (param & 0xF0) == 0x80) panning[command] = static_cast<std::uint8_t>((param & 0x0F) << 4);
    }
    return panning;
}();

// One channel of a pattern fills 64 cells of 4 bytes, so a pattern of any channel count is a whole
// number of units, one for each channel. That lets unit results be reused after patterns have
// moved, and four of them stand for a 1024-byte stretch.
constexpr std::uint64_t kUnitBytes = 256;

// Most cells are empty and add nothing to any scan: the scans pass over
// four of them at a time where they can.
bool IsEmpty(const std::uint8_t* cell) {
    std::uint32_t bytes;
    // The copy avoids an aligned read, which `cell` does not promise, and the test against 0 gives
    // the same answer in either byte order.
    std::memcpy(&bytes, cell, sizeof bytes);
    return bytes == 0;
}

bool AreEmpty(const std::uint8_t* cells, std::size_t count) {
    std::uint64_t bytes[2], seen = 0;
    std::size_t at = 0;
    // Whole groups of four cells go through here and the rest byte by byte below. A row of six
    // channels is 24 bytes: one group of 16, then 8 single bytes.
    for (; at + sizeof bytes <= count * kProTrackerCellSize; at += sizeof bytes) {
        std::memcpy(bytes, cells + at, sizeof bytes);
        seen |= bytes[0] | bytes[1];
    }
    for (; at < count * kProTrackerCellSize; ++at) seen |= cells[at];
    return seen == 0;
}

// A unit's scan as its cells come.
struct UnitTally {
    // A unit has 64 cells, so both counts stay within the 8 bits that Scan narrows them to.
    unsigned commands = 0, periods = 0, panning = 0, breaks = 0, malformed = 0;

    // `flags` and `periodFlags` as the tables give them for the cell.
    void Add(const Cell& cell, unsigned flags, unsigned periodFlags, std::uint8_t firstByte) {
        commands |= flags;
        periods |= periodFlags;
        panning = std::max<unsigned>(panning, kPanning[cell.command]);
        breaks += (flags & kPatternBreak) != 0;
        malformed += (firstByte & 0xE0) != 0;
    }
    UnitScan Scan() const {
        UnitScan scan;
        scan.commands = static_cast<std::uint16_t>(commands);
        scan.periods = static_cast<std::uint8_t>(periods);
        scan.panning = static_cast<std::uint8_t>(panning);
        scan.breaks = static_cast<std::uint8_t>(breaks);
        scan.malformed = static_cast<std::uint8_t>(malformed);
        scan.highSamples = malformed != 0;
        return scan;
    }
};

UnitScan ScanUnit(const std::uint8_t* bytes) {
    UnitTally tally;
    for (std::uint64_t at = 0; at < kUnitBytes; at += kProTrackerCellSize) {
        if (at % 16 == 0 && AreEmpty(bytes + at, 4)) {
            // Together with the loop's own step of 4 this moves on 16 bytes, to the next group of
            // four cells.
            at += 12;
            continue;
        }
        if (IsEmpty(bytes + at)) continue;
        const Cell cell = CellOf(bytes + at);
        tally.Add(cell, kCommandFlags[cell.command], kPeriodFlags[cell.period], bytes[at]);
    }
    return tally.Scan();
}

// The units of a 1024-byte stretch together.
UnitScan Joined(const UnitScan (&units)[4]) {
    UnitScan joined;
    unsigned breaks = 0, malformed = 0;
    for (const UnitScan& unit : units) {
        joined.commands |= unit.commands;
        joined.periods |= unit.periods;
        joined.panning = std::max(joined.panning, unit.panning);
        // Counts are added and not merged like flags, because the test for more than one pattern
        // break applies to the whole 1024 bytes: one break in each of two units has to come out as
        // 2.
        breaks += unit.breaks;
        malformed += unit.malformed;
        joined.highSamples = joined.highSamples || unit.highSamples;
    }
    // Four units of 64 cells can add up to 256, which would wrap to 0 in eight bits. Held at 255
    // the sum still lies above every limit it is compared with.
    joined.breaks = static_cast<std::uint8_t>(std::min(breaks, 255u));
    joined.malformed = static_cast<std::uint8_t>(std::min(malformed, 255u));
    return joined;
}

// Where a unit is a whole number of rows, the units' scans are made in
// the same pass, into `units` (one for each channel's worth of 256 bytes).
PatternScan ScanPattern(const std::uint8_t* cells, unsigned channels, bool startrekker,
                        std::span<UnitScan> units = {}) {
    // Four channels give 16 rows to a unit and eight give 8. A value of 0 turns the unit scans
    // off. When they are on, `units` must have one entry for each channel, as 64 rows make just
    // that many units.
    const unsigned rowsInUnit = units.empty() ? 0 : kUnitBytes / (channels * kProTrackerCellSize);
    UnitTally unit;
    PatternScan scan;
    scan.channels = channels;
    scan.startrekker = startrekker;
    std::array<unsigned, kMostChannels> lastSample{};
    std::array<unsigned, kMostChannels> swapsInARow{};
    unsigned commands = 0, xmpCommands = 0, xmpPeriods = 0;
    // What the filter was set to before this pattern is not known here, so both cases are
    // followed: index 0 starts with it off, index 1 with it on. A pattern holding only E00 counts
    // one change from off and none from on, and ends on in both. The caller can then chain
    // patterns without scanning them again.
    bool filterOn[2] = {false, true};
    unsigned filterChanges[2] = {};
    unsigned unitRows = 0;  // of the unit now scanned
    std::size_t unitsDone = 0;
    for (unsigned row = 0; row < kProTrackerRows; ++row) {
        // The finished unit is handed over when the first row of the next one arrives, and that
        // row already counts as one. This has to come before empty rows are skipped, or the unit
        // borders would slip. The last unit has no row after it and is handed over behind the
        // loop.
        if (rowsInUnit != 0 && unitRows++ == rowsInUnit) {
            units[unitsDone++] = unit.Scan();
            unit = {};
            unitRows = 1;
        }
        if (AreEmpty(cells + row * channels * kProTrackerCellSize, channels)) continue;  // changes no state
        unsigned rowFlags = 0;
        for (unsigned channel = 0; channel < channels; ++channel) {
            const std::uint8_t* bytes = cells + (row * channels + channel) * kProTrackerCellSize;
            if (IsEmpty(bytes)) continue;
            const Cell cell = CellOf(bytes);
            const unsigned plainFlags = kCommandFlags[cell.command];
            const unsigned flags = startrekker ? kStarTrekkerCommandFlags[cell.command] : plainFlags;
            const unsigned periodFlags = kPeriodFlags[cell.period];
            // Units take the plain flags even in a StarTrekker module, so that their results match
            // what ScanUnit finds in the same bytes.
            if (rowsInUnit != 0) unit.Add(cell, plainFlags, periodFlags, bytes[0]);
            rowFlags |= flags;
            xmpCommands |= plainFlags;
            xmpPeriods |= periodFlags;
            if (flags & (kFilterOn | kFilterOff)) {
                const bool on = flags & kFilterOn;
                for (unsigned start = 0; start < 2; ++start) {
                    if (on != filterOn[start]) {
                        filterOn[start] = on;
                        ++filterChanges[start];
                    }
                }
            }
            const bool hasNote = periodFlags & kHasNote;
            // Counts cells that name a new sample without a note. With sample 1 set on a channel,
            // 2, 1, 2, 1 without notes are four changes and set `swapping`. A note starts the
            // count again. Repeating the same sample neither adds nor resets, and a channel's
            // first sample is no change.
            if (!hasNote && cell.sample > 0) {
                if (lastSample[channel] > 0 && lastSample[channel] != cell.sample && ++swapsInARow[channel] >= 4) {
                    scan.swapping = true;
                }
            } else if (hasNote) {
                swapsInARow[channel] = 0;
            }
            if (cell.sample != 0) lastSample[channel] = cell.sample;
        }
        // The row's flags are kept apart from the pattern's because speed and tempo have to meet
        // on one row, in whichever channels. Over the whole pattern the two together would prove
        // nothing.
        if ((rowFlags & kSpeed) && (rowFlags & kTempo)) scan.speedAndTempoOnARow = true;
        commands |= rowFlags;
    }
    if (rowsInUnit != 0) units[unitsDone] = unit.Scan();
    scan.commands = static_cast<std::uint16_t>(commands);
    scan.xmpCommands = static_cast<std::uint16_t>(xmpCommands);
    scan.xmpPeriods = static_cast<std::uint8_t>(xmpPeriods);
    for (unsigned start = 0; start < 2; ++start) {
        scan.filterChanges[start] = static_cast<std::uint16_t>(filterChanges[start]);
        scan.filterOnAtEnd[start] = filterOn[start];
    }
    return scan;
}

// The scanned bytes, counted from 1084: the module's own front, or the
// front of the module with only the `kept` stored patterns (in that order)
// followed by what follows the patterns. The scans read a stretch of cells
// straight from memory; where it reaches past what the file gave (bytes
// that read as 0) or across patterns that are no longer neighbours, a copy
// stands in. Where the scans of the module as stored are at hand, what
// they found is taken instead of reading the cells again.
class Front {
public:
    Front(const Stored& stored, const Scans* scans) : stored_(stored), bytes_(stored.front), scans_(scans) {}
    // `after` supplies the signature and file size of the shortened module, while `front` is still
    // the bytes with all `storedPatterns` patterns in place. PatternBytes reads stored_, so that
    // member must stay declared before storedEnd_. The bytes, scans and kept numbers are only
    // referred to and must outlive this object.
    Front(const Stored& after, std::span<const std::uint8_t> front, const Scans* scans, unsigned storedPatterns,
          std::span<const unsigned> kept)
        : stored_(after), bytes_(front), scans_(scans), kept_(kept), rearranged_(true),
          storedEnd_(storedPatterns * PatternBytes()) {}

    // `count` bytes from `offset`.
    const std::uint8_t* Bytes(std::uint64_t offset, std::uint64_t count) const {
        if (!rearranged_) {
            if (offset + count <= bytes_.size()) return bytes_.data() + offset;
            // The padded copy is kept between calls and rebuilt only for a longer reach. A rebuild
            // makes pointers from earlier calls invalid, so use each result before asking for more
            // bytes.
            if (copy_.size() < offset + count) {
                copy_.assign(bytes_.begin(), bytes_.end());
                copy_.resize(static_cast<std::size_t>(offset + count), 0);
            }
            return copy_.data() + offset;
        }
        // Starting from zeros makes whatever the stored front does not cover read as 0. The buffer
        // is filled anew on each call, so a pointer from an earlier call does not keep its
        // contents.
        piece_.assign(static_cast<std::size_t>(count), 0);
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t from = Source(offset + done);
            const std::uint64_t run = std::min(count - done, RunAt(offset + done));
            if (from < bytes_.size()) {
                const std::uint64_t have = std::min(run, bytes_.size() - from);
                std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(from), have,
                            piece_.begin() + static_cast<std::ptrdiff_t>(done));
            }
            done += run;
        }
        return piece_.data();
    }

    UnitScan Unit(std::uint64_t unit) const {
        if (scans_ == nullptr) return ScanUnit(Bytes(unit * kUnitBytes, kUnitBytes));
        // Patterns are whole units, so a unit never straddles two of them and mapping its first
        // byte is enough. Past the scanned units the bytes would read as 0, for which an empty
        // scan stands.
        const std::uint64_t from = rearranged_ ? Source(unit * kUnitBytes) / kUnitBytes : unit;
        return from < scans_->units.size() ? scans_->units[from] : UnitScan{};
    }

    // Whether a cell of the 1024 bytes from `offset` has a sample number
    // above 31 (libxmp's test for pattern data).
    bool HighSamples(std::uint64_t offset) const {
        if (scans_ != nullptr) return FourChannelPattern(offset).highSamples;
        const std::uint8_t* bytes = Bytes(offset, kFourChannelPattern);
        unsigned high = 0;
        for (unsigned at = 0; at < kFourChannelPattern; at += kProTrackerCellSize) high |= bytes[at] & 0xE0u;
        return high != 0;
    }

    // The 1024 bytes from `offset`, a whole number of units.
    UnitScan FourChannelPattern(std::uint64_t offset) const {
        if (scans_ == nullptr) {
            const std::uint8_t* bytes = Bytes(offset, kFourChannelPattern);
            return Joined({ScanUnit(bytes), ScanUnit(bytes + kUnitBytes), ScanUnit(bytes + 2 * kUnitBytes),
                           ScanUnit(bytes + 3 * kUnitBytes)});
        }
        const std::uint64_t unit = offset / kUnitBytes;
        return Joined({Unit(unit), Unit(unit + 1), Unit(unit + 2), Unit(unit + 3)});
    }

    // libopenmpt's second scan of a pattern read as `channels` channels.
    PatternScan Pattern(unsigned pattern, unsigned channels, bool startrekker) const {
        const PatternScan* known = Known(pattern, channels);
        // The StarTrekker reading changes the tempo and filter flags, so a stored scan serves only
        // a question asked with the same reading.
        if (known != nullptr && known->startrekker == startrekker) return *known;
        const std::uint64_t size = std::uint64_t{channels} * kProTrackerRows * kProTrackerCellSize;
        return ScanPattern(Bytes(pattern * size, size), channels, startrekker);
    }
    // libxmp's, which reads every family's commands alike.
    PatternScan XmpPattern(unsigned pattern, unsigned channels) const {
        const PatternScan* known = Known(pattern, channels);
        // The `startrekker` setting of a known scan does not matter here, as xmpCommands and
        // xmpPeriods are gathered from the plain tables in either case.
        return known != nullptr ? *known : Pattern(pattern, channels, false);
    }

    // Whether the file holds `count` bytes from `offset`.
    bool Holds(std::uint64_t offset, std::uint64_t count) const {
        return kPatternStart + offset + count <= stored_.fileSize;
    }

private:
    const PatternScan* Known(unsigned pattern, unsigned channels) const {
        // In a rearranged front `pattern` numbers the kept patterns, and kept_ leads back to the
        // scan of the stored one. A number past the stored or kept patterns has no scan, and
        // neither has a pattern read with another channel count, so the cells are then read
        // through Bytes.
        if (scans_ == nullptr || pattern >= (rearranged_ ? kept_.size() : scans_->patterns.size())) return nullptr;
        const PatternScan& known = scans_->patterns[rearranged_ ? kept_[pattern] : pattern];
        return known.channels == channels ? &known : nullptr;
    }
    std::uint64_t PatternBytes() const {
        return std::uint64_t{stored_.signature.channels} * kProTrackerRows * kProTrackerCellSize;
    }
    // Where the byte at `offset` lies in the front as stored, and how many
    // bytes from it lie there in a row.
    std::uint64_t Source(std::uint64_t offset) const {
        // Take three stored patterns of 1024 bytes with 0 and 2 kept. Offset 1100 is byte 76 of
        // the second kept pattern and lies at 2 * 1024 + 76 = 2124. Offset 2100 is 52 bytes past
        // the kept patterns and lies at 3072 + 52 = 3124.
        const std::uint64_t keptEnd = kept_.size() * PatternBytes();
        if (offset >= keptEnd) return storedEnd_ + (offset - keptEnd);
        return kept_[offset / PatternBytes()] * PatternBytes() + offset % PatternBytes();
    }
    std::uint64_t RunAt(std::uint64_t offset) const {
        const std::uint64_t keptEnd = kept_.size() * PatternBytes();
        // Behind the patterns nothing was rearranged, so the run has no end of its own and the
        // caller's byte count limits it.
        if (offset >= keptEnd) return ~0ull;
        return PatternBytes() - offset % PatternBytes();
    }

    const Stored& stored_;
    std::span<const std::uint8_t> bytes_;
    const Scans* scans_ = nullptr;
    std::span<const unsigned> kept_;
    bool rearranged_ = false;
    std::uint64_t storedEnd_ = 0;
    // Bytes is const but refills these buffers, so one Front must not be used from two threads at
    // once. copy_ serves the front as stored, piece_ the rearranged one.
    mutable std::vector<std::uint8_t> copy_;
    mutable std::vector<std::uint8_t> piece_;
};

// Pattern data that looks like sample data: sample numbers above 31.
bool LooksLikePatterns(const Front& front, std::uint64_t at, unsigned threshold) {
    // A stretch that runs past the end of the file is no pattern, whatever its bytes. Otherwise at
    // most `threshold` of its 256 cells may have a sample number above 31.
    if (!front.Holds(at, kFourChannelPattern)) return false;
    return front.FourChannelPattern(at).malformed <= threshold;
}

// `weighCells` false leaves out the scans of the cells, which only the
// guesses on how to play the song need.
void GuessOpenmpt(const Stored& stored, const Front& front, bool weighCells, Guesses& guesses) {
    const ProTrackerHeader& header = *stored.header;
    const Family family = stored.signature.family;
    const bool mk = family == Family::ProTracker;
    const bool startrekker = family == Family::StarTrekker || family == Family::StarTrekkerPairs;
    bool genericChannels = family == Family::Channels;
    bool noiseTracker = family == Family::NoiseTracker || family == Family::HisMastersNoise;
    unsigned channels = stored.signature.channels;

    std::uint64_t totalSampleLength = 0;
    std::uint64_t wowSampleLength = 0;
    bool maybeWow = mk && header.restart == 0;
    bool hasRepeatLength0 = false;
    for (const ProTrackerSample& sample : header.samples) {
        const unsigned length = sample.length;
        // Lengths count 16-bit words. A length of one word is left out of this sum but not of
        // wowSampleLength, so the two size tests below can start from different totals.
        if (length != 1) totalSampleLength += 2ull * length;
        if (length != 0 && sample.loopLength == 0) hasRepeatLength0 = true;
        wowSampleLength += 2ull * length;
        if (sample.finetune != 0 || (length > 0 && sample.volume != 64)) maybeWow = false;
    }
    // A sum of 0 switches off the eight-channel test below.
    if (!maybeWow) wowSampleLength = 0;

    unsigned orders = header.songLength;
    if (orders > kProTrackerOrderEntries) {
        orders = kProTrackerOrderEntries;
    } else if (orders == 0) {
        // With no song length given, the song is taken to run to the last order entry that is not
        // 0, and to have at least one entry.
        orders = kProTrackerOrderEntries;
        while (orders > 1 && header.orders[orders - 1] == 0) --orders;
    }
    // Three counts of patterns, each the highest number plus one: `patterns` over all entries
    // below 128, `official` over those within the song, `illegal` with the numbers from 128 up as
    // well. A song playing 0, 1, 2 with a leftover 5 behind its end gives 6, 3 and 6. The file
    // size then decides between them.
    unsigned patterns = 0, official = 0, illegal = 0;
    for (unsigned entry = 0; entry < kProTrackerOrderEntries; ++entry) {
        const unsigned pattern = header.orders[entry];
        if (pattern < 128 && patterns <= pattern) {
            patterns = pattern + 1;
            if (entry < orders) official = patterns;
        }
        if (pattern >= illegal) illegal = pattern + 1;
    }
    const std::uint64_t withoutPatterns = totalSampleLength + kPatternStart;
    const std::uint64_t patternSize = std::uint64_t{channels} * 256;
    if (wowSampleLength != 0 &&
        wowSampleLength + kPatternStart + std::uint64_t{patterns} * 8 * 256 == (stored.fileSize & ~1ull)) {
        // The size already fits eight channels. With four, the patterns would end at this offset,
        // so the next 1024 bytes decide: pattern data there means that the patterns are twice as
        // long.
        if (LooksLikePatterns(front, std::uint64_t{patterns} * kFourChannelPattern, 16)) {
            channels = 8;
            guesses.openmptEightChannels = true;
            genericChannels = true;
        }
    } else if (patterns != official && withoutPatterns + official * patternSize == stored.fileSize) {
        // The size fits the smaller count, but the larger one stays if the bytes right behind the
        // song's own patterns still look like patterns.
        if (!LooksLikePatterns(front, official * patternSize, 64)) patterns = official;
    }
    if (illegal > patterns && withoutPatterns + illegal * patternSize == stored.fileSize) patterns = illegal;
    guesses.openmptPatterns = patterns;
    // The counts above need little more than the header and the file size. Every field set below
    // keeps its initial value in a caller that asked for counts alone.
    if (!weighCells) return;

    // The first scan reads every pattern as four channels.
    bool onlyAmigaNotes = true;
    bool sevenBitPanning = false;
    unsigned maxPanning = 0;
    constexpr unsigned kPanningThreshold = 0x30;
    // Where the signature already names NoiseTracker this scan is left out, so onlyAmigaNotes
    // stays true and maxPanning 0 for the results at the end.
    if (!noiseTracker) {
        bool leftPanning = false, extendedPanning = false;
        noiseTracker = mk;
        unsigned seen = 0, periodsSeen = 0;
        for (unsigned pattern = 0; pattern < patterns; ++pattern) {
            // The step is 1024 bytes even when a pattern is longer. With eight channels,
            // `patterns` steps cover only the first half of the pattern data.
            const UnitScan scan = front.FourChannelPattern(std::uint64_t{pattern} * kFourChannelPattern);
            seen |= scan.commands;
            periodsSeen |= scan.periods;
            maxPanning = std::max<unsigned>(maxPanning, scan.panning);
            if (scan.breaks > 1) noiseTracker = false;
        }
        if (seen & kNotNoiseTracker) noiseTracker = false;
        if (periodsSeen & kNotAmigaNote) noiseTracker = onlyAmigaNotes = false;
        leftPanning = seen & kLeftPanning;
        extendedPanning = seen & kExtendedPanning;
        sevenBitPanning = leftPanning && !extendedPanning && maxPanning >= kPanningThreshold;
    }

    // The second scan reads the patterns as stored.
    bool tempoBelow100 = false, speedAndTempoOnARow = false, swapping = false;
    // The filter starts off and its setting is carried through the patterns by number, not in
    // playing order. It picks which of the two cases in each scan applies.
    bool filterOn = false;
    int filterChanges = 0;
    unsigned seen = 0;
    for (unsigned pattern = 0; pattern < patterns; ++pattern) {
        const PatternScan scan = front.Pattern(pattern, channels, startrekker);
        seen |= scan.commands;
        speedAndTempoOnARow = speedAndTempoOnARow || scan.speedAndTempoOnARow;
        swapping = swapping || scan.swapping;
        filterChanges += scan.filterChanges[filterOn];
        filterOn = scan.filterOnAtEnd[filterOn];
    }
    tempoBelow100 = seen & kTempoBelow100;

    const bool proTrackerSignature = mk || family == Family::ProTrackerLarge;
    guesses.noiseTracker = noiseTracker;
    // The signature is asked for here but not for `amiga` below, which can thus hold for other
    // families as long as the channel count is not a generic one.
    guesses.amigaLimits = onlyAmigaNotes && !hasRepeatLength0 && proTrackerSignature;
    guesses.ignorePanning = guesses.amigaLimits && maxPanning < kPanningThreshold;
    guesses.sevenBitPanning = sevenBitPanning;
    guesses.amiga = onlyAmigaNotes && !genericChannels && filterChanges < 7;
    guesses.sampleSwap = guesses.amigaLimits || swapping;
    // Tempos below 100 hint that the values were meant as speeds, but a row that sets both speed
    // and tempo shows that the song tells the two apart.
    guesses.maybeVBlank = mk && tempoBelow100 && !speedAndTempoOnARow;
}

// ---- libxmp (src/loaders/mod_load.c) -------------------------------------

enum XmpTracker {
    kXmpProTracker = 0,
    kXmpNoiseTracker = 1,
    kXmpSoundTracker = 2,
    kXmpFastTracker = 3,
    kXmpFastTracker2 = 4,
    kXmpOctalyser = 5,
    kXmpTakeTracker = 6,
    kXmpDigitalTracker = 7,
    kXmpFlexTrax = 8,
    kXmpModsGrave = 9,
    kXmpScreamTracker3 = 10,
    kXmpOpenMpt = 11,
    kXmpProbablyNoiseTracker = 20,
    kXmpUnknownConverted = 95,
    kXmpConvertedSt = 96,
    kXmpConverted = 97,
    kXmpClone = 98,
    kXmpUnknown = 99,
};

bool IsSoundTrackerName(const std::uint8_t* name) {
    // Matches names such as "ST-01:bass" in either case: two digits between the hyphen and the
    // colon. Only the first six bytes are looked at.
    return (name[0] == 's' || name[0] == 'S') && (name[1] == 't' || name[1] == 'T') && name[2] == '-' &&
           name[5] == ':' && name[3] >= '0' && name[3] <= '9' && name[4] >= '0' && name[4] <= '9';
}

int XmpTrackerFromHeader(const ProTrackerHeader& header, unsigned channels, unsigned patterns, int id) {
    bool loop0 = false, volumeInEmpty = false;
    for (const ProTrackerSample& sample : header.samples) {
        if (sample.loopLength == 0) loop0 = true;
        if (sample.length == 0 && sample.volume > 0) volumeInEmpty = true;
    }
    const unsigned restart = header.restart;
    // The order of these tests matters, as the pattern count can equal one of the fixed values:
    // with 120 patterns a restart byte of 78 hex is caught here. Branches that return are final,
    // while the others set an `id` that the sample headers below may replace.
    if (restart == patterns) {
        id = channels == 4 ? kXmpSoundTracker : kXmpUnknown;
    } else if (restart == 0x78) {
        return channels == 4 ? kXmpProbablyNoiseTracker : kXmpUnknown;
    } else if (restart < 0x7F) {
        id = channels == 4 && !volumeInEmpty ? kXmpNoiseTracker : kXmpUnknown;
    } else if (restart == 0x7F) {
        if (channels == 4) {
            if (loop0) id = kXmpClone;
        } else {
            id = kXmpScreamTracker3;
        }
        return id;
    } else {
        return kXmpUnknown;
    }
    const auto& samples = header.samples;
    auto anySoundTrackerName = [&] {
        return std::any_of(std::begin(samples), std::end(samples),
                           [](const ProTrackerSample& s) { return IsSoundTrackerName(s.name); });
    };
    if (!loop0) {
        for (const ProTrackerSample& sample : samples) {
            if (sample.length == 1 && sample.volume == 0) return kXmpConverted;
        }
        // A SoundTracker disk name in any sample ends the judgement with the `id` from the restart
        // byte. Without one, the first sample with length 0 and loop length 1 decides, and if
        // there is none, the channel count alone.
        if (!anySoundTrackerName()) {
            for (const ProTrackerSample& sample : samples) {
                if (sample.length != 0 || sample.loopLength != 1) continue;
                switch (channels) {
                    case 4: return volumeInEmpty ? kXmpOpenMpt : kXmpNoiseTracker;
                    case 6:
                    case 8: return kXmpOctalyser;
                    default: return kXmpUnknown;
                }
            }
            if (channels == 4) {
                id = kXmpProTracker;
            } else if (channels == 6 || channels == 8) {
                id = kXmpFastTracker;
            } else {
                id = kXmpUnknown;
            }
        }
    } else {
        bool setPast15 = false;
        // A converted 15-sample song leaves samples 16 to 31 unnamed and empty. This has to be
        // asked before the search through all names, which would match such a song too.
        for (std::size_t i = 15; i < kProTrackerSamples; ++i) {
            if (samples[i].name[0] != 0 || samples[i].length > 0) setPast15 = true;
        }
        if (!setPast15 && IsSoundTrackerName(samples[14].name)) return kXmpConvertedSt;
        if (anySoundTrackerName()) return kXmpUnknownConverted;
        if (channels == 4 || channels == 6 || channels == 8) return kXmpFastTracker;
        id = kXmpUnknown;
    }
    return id;
}

void GuessXmp(const Stored& stored, const Front& front, bool weighCells, Guesses& guesses) {
    const ProTrackerHeader& header = *stored.header;
    const std::uint8_t* magic = header.signature;
    auto is = [magic](const char* text) { return std::memcmp(magic, text, 4) == 0; };
    const bool digits2 = magic[0] >= '0' && magic[0] <= '9' && magic[1] >= '0' && magic[1] <= '9';
    const bool xxch = std::memcmp(magic + 2, "CH", 2) == 0 && digits2 &&
                      (magic[0] - '0') * 10 + (magic[1] - '0') > 0 && (magic[0] - '0') * 10 + (magic[1] - '0') <= 32;
    const bool xchn = std::memcmp(magic + 1, "CHN", 3) == 0 && magic[0] > '0' && magic[0] <= '9';

    struct Magic {
        const char* text;
        bool detected;
        int tracker;
        unsigned channels;
    };
    // `detected` means the signature settles the tracker, so the size and header tests further
    // down are skipped. 6CHN and 8CHN also fit the xCHN form, but their entry here goes first and
    // leaves them open to those tests. 4CHN has no entry and counts as detected.
    constexpr Magic kMagics[] = {
        {"M.K.", false, kXmpProTracker, 4}, {"M!K!", true, kXmpProTracker, 4},
        {"M&K!", true, kXmpNoiseTracker, 4}, {"6CHN", false, kXmpFastTracker, 6},
        {"8CHN", false, kXmpFastTracker, 8}, {"CD81", true, kXmpOctalyser, 8},
        {"TDZ4", true, kXmpTakeTracker, 4},
    };
    const Magic* found = nullptr;
    for (const Magic& entry : kMagics) {
        if (is(entry.text)) found = &entry;
    }

    unsigned sampleBytes = 0;
    for (const ProTrackerSample& sample : header.samples) sampleBytes += 2u * sample.length;
    unsigned patterns = 0;
    for (std::uint8_t entry : header.orders) {
        // The first entry above 7F ends the list: orders 0, 3, FF, 9 give four patterns. The count
        // for libopenmpt passes over such entries and goes on, so the two can differ.
        if (entry > 0x7F) break;
        patterns = std::max<unsigned>(patterns, entry);
    }
    ++patterns;

    // mod_test: a signature of its table, sample headers that look right,
    // no UNIC layout, and pattern data that looks like patterns.
    if (!xxch && !xchn) {
        // The xxCH and xCHN signatures skip all of these tests. A return from here on leaves
        // xmpTakesIt and the other libxmp fields as they were.
        if (found == nullptr) return;
        for (const ProTrackerSample& sample : header.samples) {
            if (((sample.finetune & 0xF0) != 0 && sample.finetune != 0x20) || sample.volume > 0x40) return;
        }
        // 300 hex is 768 bytes, a pattern of 64 rows and four channels at three bytes a cell. A
        // file whose size fits that exactly is not taken.
        if (kPatternStart + std::uint64_t{patterns} * 0x300 + sampleBytes == stored.fileSize) return;
        unsigned odd = 0;
        for (unsigned pattern = 0; pattern < patterns; ++pattern) {
            const std::uint64_t at = std::uint64_t{pattern} * kFourChannelPattern;
            if (!front.Holds(at, kFourChannelPattern)) return;
            if (front.HighSamples(at)) ++odd;
        }
        // Up to two patterns may hold sample numbers above 31, however many such cells each has.
        if (odd > 2) return;
    }
    guesses.xmpTakesIt = true;

    // mod_load
    unsigned channels = 0;
    int tracker = kXmpProTracker;
    bool detected = false;
    if (found != nullptr) {
        channels = found->channels;
        tracker = found->tracker;
        detected = found->detected;
    } else if (xxch) {
        channels = (magic[0] - '0') * 10u + (magic[1] - '0');
    } else {
        channels = magic[0] - '0';
    }
    if (found == nullptr) {
        tracker = channels & 1 ? kXmpTakeTracker : kXmpFastTracker2;
        detected = true;
    }
    bool maybeWow = header.restart == 0;
    for (const ProTrackerSample& sample : header.samples) {
        if (sample.length != 0 && (sample.finetune != 0 || sample.volume != 64)) maybeWow = false;
        // 8000 hex words are 64 KB. Such a sample overrides even a tracker named by the signature,
        // and setting `detected` skips the size tests below.
        if (sample.length >= 0x8000) {
            tracker = kXmpOpenMpt;
            detected = true;
        }
    }
    if (!detected) {
        const std::uint64_t end = kPatternStart + std::uint64_t{patterns} * 4 * channels * 64 + sampleBytes;
        if (end < stored.fileSize && stored.flexAfterSamples) {
            tracker = kXmpFlexTrax;
        } else if (is("M.K.") && maybeWow &&
                   kPatternStart + std::uint64_t{patterns} * 32 * 64 + sampleBytes == (stored.fileSize & ~1ull)) {
            channels = 8;
            tracker = kXmpModsGrave;
        } else if (is("M.K.") && kPatternStart + std::uint64_t{patterns} * 0x400 == stored.fileSize) {
            tracker = kXmpProTracker;
        } else {
            tracker = XmpTrackerFromHeader(header, channels, patterns, tracker);
        }
    }

    guesses.xmpPatterns = patterns;
    guesses.xmpChannels = channels;
    if (!weighCells) return;

    bool outOfRange = false;
    for (unsigned pattern = 0; pattern < patterns; ++pattern) {
        const PatternScan scan = front.XmpPattern(pattern, channels);
        const unsigned periodsSeen = scan.xmpPeriods, commandsSeen = scan.xmpCommands;
        if (periodsSeen & kOutOfXmpRange) outOfRange = true;
        if (tracker == kXmpProbablyNoiseTracker && (commandsSeen & kNotProbablyNoiseTracker)) tracker = kXmpUnknown;
        if (outOfRange) {
            // outOfRange stays set once a pattern has raised it, so both tests run again for each
            // later pattern. A tracker made unknown by the second test can therefore become
            // kXmpScreamTracker3 at the next pattern, which makes their order part of the result.
            if (tracker == kXmpUnknown && header.restart == 0x7F) tracker = kXmpScreamTracker3;
            if (tracker == kXmpProTracker || tracker == kXmpNoiseTracker || tracker == kXmpProbablyNoiseTracker ||
                tracker == kXmpSoundTracker) {
                tracker = kXmpUnknown;
            }
        }
    }
    guesses.xmpTracker = tracker;
    // The period range follows the tracker, notes out of ProTracker's range
    // and more than four channels.
    const bool amigaTracker = tracker != kXmpProTracker && tracker != kXmpProbablyNoiseTracker &&
                              tracker != kXmpNoiseTracker && tracker != kXmpSoundTracker && tracker != kXmpOctalyser &&
                              tracker != kXmpFlexTrax && tracker != kXmpModsGrave && tracker != kXmpConvertedSt &&
                              tracker != kXmpConverted && tracker != kXmpOpenMpt &&
                              tracker != kXmpDigitalTracker;
    // A four-channel song taken for ProTracker with its periods in range gives false. One period
    // outside 108 to 907, or a fifth channel, is enough for true.
    guesses.xmpAmigaPeriods = amigaTracker || outOfRange || tracker == kXmpModsGrave || channels > 4;
}

bool ReadsStarTrekkerCommands(const Stored& stored) {
    return stored.signature.family == Family::StarTrekker || stored.signature.family == Family::StarTrekkerPairs;
}

Guesses Guess(const Stored& stored, const Front& front, bool weighCells = true) {
    Guesses guesses;
    GuessOpenmpt(stored, front, weighCells, guesses);
    GuessXmp(stored, front, weighCells, guesses);
    return guesses;
}

}  // namespace

Scans ScansOf(const Stored& stored) {
    const Front front(stored, nullptr);
    Scans scans;
    // Rounds up, so a last unit that is only partly filled is scanned with zeros behind it: 2500
    // bytes make 10 units.
    const std::uint64_t units = (stored.front.size() + kUnitBytes - 1) / kUnitBytes;
    scans.units.resize(static_cast<std::size_t>(units));
    const unsigned channels = stored.signature.channels;
    const std::uint64_t patternSize = std::uint64_t{channels} * kProTrackerRows * kProTrackerCellSize;
    // A pattern's units are scanned with it where each is a whole number
    // of its rows (4 channels, 8, ...); the others, and what follows the
    // patterns, on their own.
    const bool unitsInRows = kUnitBytes % (channels * kProTrackerCellSize) == 0;
    std::uint64_t unitsDone = 0;
    scans.patterns.reserve(stored.patterns);
    for (unsigned pattern = 0; pattern < stored.patterns; ++pattern) {
        const std::uint64_t first = pattern * patternSize / kUnitBytes;
        // Near the end of a cut-off file a pattern may reach past the last unit. It is then
        // scanned without units, as there is no room to store them all.
        const bool withUnits = unitsInRows && first + channels <= units;
        const std::span<UnitScan> ownUnits =
            withUnits ? std::span<UnitScan>(scans.units).subspan(static_cast<std::size_t>(first), channels)
                      : std::span<UnitScan>();
        scans.patterns.push_back(ScanPattern(front.Bytes(pattern * patternSize, patternSize), channels,
                                             ReadsStarTrekkerCommands(stored), ownUnits));
        // Advances only while the patterns fill the units without a gap, so the loop below picks
        // up every unit from the first one not yet done.
        if (withUnits && first == unitsDone) unitsDone = first + channels;
    }
    for (std::uint64_t unit = unitsDone; unit < units; ++unit) scans.units[unit] = front.Unit(unit);
    return scans;
}

Guesses GuessesOf(const Stored& stored) { return Guess(stored, Front(stored, nullptr)); }

Guesses CountsOf(const Stored& stored) { return Guess(stored, Front(stored, nullptr), false); }

// Gives what the overload without scans gives but rereads few cells, provided `scans` came from
// ScansOf for this same module.
Guesses GuessesOf(const Stored& stored, const Scans& scans) { return Guess(stored, Front(stored, &scans)); }

Guesses GuessesWithout(const Stored& stored, const Scans& scans, std::span<const unsigned> kept, const Stored& after) {
    // `kept` lists pattern numbers of `stored`, each below its pattern count, in their new order.
    // `after` must have the same channel count, since its signature gives the pattern size for
    // both layouts. Its own front is not read, but its header, file size and flexAfterSamples are
    // what gets judged.
    return Guess(after, Front(after, stored.front, &scans, stored.patterns, kept));
}

}  // namespace korven::protracker
