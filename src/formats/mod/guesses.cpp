#include "formats/mod/guesses.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace korven::protracker {
namespace {

constexpr std::size_t kPatternStart = sizeof(ProTrackerHeader);
constexpr unsigned kFourChannelPattern = kProTrackerRows * 4 * kProTrackerCellSize;  // 1024

// One cell as both players split it: a 12-bit period, a sample number of
// five bits, an effect and its parameter.
struct Cell {
    unsigned period = 0;
    unsigned sample = 0;
    unsigned effect = 0;
    unsigned param = 0;
};

class Front {
public:
    explicit Front(const Stored& stored) : stored_(stored) {}
    std::uint8_t At(std::uint64_t offset) const {
        return offset < stored_.front.size() ? stored_.front[offset] : 0;
    }
    Cell CellAt(std::uint64_t offset) const {
        const std::uint8_t b0 = At(offset), b1 = At(offset + 1), b2 = At(offset + 2), b3 = At(offset + 3);
        return {((b0 & 0x0Fu) << 8) | b1, (b0 & 0x10u) | (b2 >> 4), b2 & 0x0Fu, b3};
    }
    // Whether the file holds `count` bytes from `offset` (counted from 1084).
    bool Holds(std::uint64_t offset, std::uint64_t count) const {
        return kPatternStart + offset + count <= stored_.fileSize;
    }

private:
    const Stored& stored_;
};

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
constexpr unsigned kMiddleC = 61;

// The note libopenmpt reads for a period: the nearest one of its table.
unsigned NoteOf(unsigned period) {
    if (period == 0 || period == 0xFFF) return kNoNote;
    for (unsigned i = 0; i < std::size(kPeriods); ++i) {
        if (period >= kPeriods[i]) {
            if (period != kPeriods[i] && i != 0 && kPeriods[i - 1] - period < period - kPeriods[i]) return i + 24;
            return i + 25;
        }
    }
    return std::size(kPeriods) + 24;
}

bool IsAmigaNote(unsigned note) { return note == kNoNote || (note >= kMiddleC - 12 && note < kMiddleC + 24); }

// Pattern data that looks like sample data: sample numbers above 31.
bool LooksLikePatterns(const Front& front, std::uint64_t at, unsigned threshold) {
    if (!front.Holds(at, kFourChannelPattern)) return false;
    unsigned malformed = 0;
    for (unsigned i = 0; i < kFourChannelPattern; i += kProTrackerCellSize) {
        if (front.At(at + i) & 0xE0) ++malformed;
    }
    return malformed <= threshold;
}

void GuessOpenmpt(const Stored& stored, const Front& front, Guesses& guesses) {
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
        if (length != 1) totalSampleLength += 2ull * length;
        if (length != 0 && sample.loopLength == 0) hasRepeatLength0 = true;
        wowSampleLength += 2ull * length;
        if (sample.finetune != 0 || (length > 0 && sample.volume != 64)) maybeWow = false;
    }
    if (!maybeWow) wowSampleLength = 0;

    unsigned orders = header.songLength;
    if (orders > kProTrackerOrderEntries) {
        orders = kProTrackerOrderEntries;
    } else if (orders == 0) {
        orders = kProTrackerOrderEntries;
        while (orders > 1 && header.orders[orders - 1] == 0) --orders;
    }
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
        if (LooksLikePatterns(front, std::uint64_t{patterns} * kFourChannelPattern, 16)) {
            channels = 8;
            guesses.openmptEightChannels = true;
            genericChannels = true;
        }
    } else if (patterns != official && withoutPatterns + official * patternSize == stored.fileSize) {
        if (!LooksLikePatterns(front, official * patternSize, 64)) patterns = official;
    }
    if (illegal > patterns && withoutPatterns + illegal * patternSize == stored.fileSize) patterns = illegal;
    guesses.openmptPatterns = patterns;

    // The first scan reads every pattern as four channels.
    bool onlyAmigaNotes = true;
    bool sevenBitPanning = false;
    unsigned maxPanning = 0;
    constexpr unsigned kPanningThreshold = 0x30;
    if (!noiseTracker) {
        bool leftPanning = false, extendedPanning = false;
        noiseTracker = mk;
        for (unsigned pattern = 0; pattern < patterns; ++pattern) {
            unsigned breaks = 0;
            for (unsigned i = 0; i < 256; ++i) {
                const Cell cell = front.CellAt((std::uint64_t{pattern} * 256 + i) * kProTrackerCellSize);
                if (!IsAmigaNote(NoteOf(cell.period))) noiseTracker = onlyAmigaNotes = false;
                if ((cell.effect > 0x06 && cell.effect < 0x0A) || (cell.effect == 0x0E && cell.param > 0x01) ||
                    (cell.effect == 0x0F && cell.param > 0x1F) || (cell.effect == 0x0D && ++breaks > 1)) {
                    noiseTracker = false;
                }
                if (cell.effect == 0x08) {
                    maxPanning = std::max(maxPanning, cell.param);
                    if (cell.param < 0x80) {
                        leftPanning = true;
                    } else if (cell.param > 0x8F && cell.param != 0xA4) {
                        extendedPanning = true;
                    }
                } else if (cell.effect == 0x0E && (cell.param & 0xF0) == 0x80) {
                    maxPanning = std::max(maxPanning, (cell.param & 0x0Fu) << 4);
                }
            }
        }
        sevenBitPanning = leftPanning && !extendedPanning && maxPanning >= kPanningThreshold;
    }

    // The second scan reads the patterns as stored.
    bool tempoBelow100 = false, speedAndTempoOnARow = false, swapping = false;
    bool filterOn = false;
    int filterChanges = 0;
    for (unsigned pattern = 0; pattern < patterns; ++pattern) {
        std::vector<unsigned> lastSample(channels, 0);
        std::vector<unsigned> swapsInARow(channels, 0);
        for (unsigned row = 0; row < kProTrackerRows; ++row) {
            bool speed = false, tempo = false;
            for (unsigned channel = 0; channel < channels; ++channel) {
                const std::uint64_t at =
                    ((std::uint64_t{pattern} * kProTrackerRows + row) * channels + channel) * kProTrackerCellSize;
                Cell cell = front.CellAt(at);
                if (startrekker && cell.effect == 0x0E) cell.effect = cell.param = 0;
                if (startrekker && cell.effect == 0x0F && cell.param > 0x1F) cell.param = 0x1F;
                if (cell.effect == 0x0F && cell.param >= 0x20) {
                    tempo = true;
                    if (cell.param < 100) tempoBelow100 = true;
                } else if (cell.effect == 0x0F) {
                    speed = true;
                } else if (cell.effect == 0x0E && cell.param < 0x10) {
                    const bool on = !(cell.param & 0x01);
                    if (on != filterOn) {
                        filterOn = on;
                        ++filterChanges;
                    }
                }
                const unsigned note = NoteOf(cell.period);
                if (note == kNoNote && cell.sample > 0) {
                    if (lastSample[channel] > 0 && lastSample[channel] != cell.sample && ++swapsInARow[channel] >= 4) {
                        swapping = true;
                    }
                } else if (note != kNoNote) {
                    swapsInARow[channel] = 0;
                }
                if (cell.sample != 0) lastSample[channel] = cell.sample;
            }
            if (speed && tempo) speedAndTempoOnARow = true;
        }
    }

    const bool proTrackerSignature = mk || family == Family::ProTrackerLarge;
    guesses.noiseTracker = noiseTracker;
    guesses.amigaLimits = onlyAmigaNotes && !hasRepeatLength0 && proTrackerSignature;
    guesses.ignorePanning = guesses.amigaLimits && maxPanning < kPanningThreshold;
    guesses.sevenBitPanning = sevenBitPanning;
    guesses.amiga = onlyAmigaNotes && !genericChannels && filterChanges < 7;
    guesses.sampleSwap = guesses.amigaLimits || swapping;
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

void GuessXmp(const Stored& stored, const Front& front, Guesses& guesses) {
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
        if (entry > 0x7F) break;
        patterns = std::max<unsigned>(patterns, entry);
    }
    ++patterns;

    // mod_test: a signature of its table, sample headers that look right,
    // no UNIC layout, and pattern data that looks like patterns.
    if (!xxch && !xchn) {
        if (found == nullptr) return;
        for (const ProTrackerSample& sample : header.samples) {
            if (((sample.finetune & 0xF0) != 0 && sample.finetune != 0x20) || sample.volume > 0x40) return;
        }
        if (kPatternStart + std::uint64_t{patterns} * 0x300 + sampleBytes == stored.fileSize) return;
        unsigned odd = 0;
        for (unsigned pattern = 0; pattern < patterns; ++pattern) {
            const std::uint64_t at = std::uint64_t{pattern} * kFourChannelPattern;
            if (!front.Holds(at, kFourChannelPattern)) return;
            for (unsigned i = 0; i < kFourChannelPattern; i += kProTrackerCellSize) {
                if ((front.At(at + i) >> 4) > 1) {
                    ++odd;
                    break;
                }
            }
        }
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

    bool outOfRange = false;
    for (unsigned pattern = 0; pattern < patterns; ++pattern) {
        for (unsigned i = 0; i < kProTrackerRows * channels; ++i) {
            const std::uint64_t at = (std::uint64_t{pattern} * kProTrackerRows * channels + i) * kProTrackerCellSize;
            const Cell cell = front.CellAt(at);
            if (cell.period != 0 && (cell.period < 108 || cell.period > 907)) outOfRange = true;
            if (tracker == kXmpProbablyNoiseTracker &&
                ((cell.effect > 0x06 && cell.effect < 0x0A) || (cell.effect == 0x0E && (cell.param & 0x0F) > 1))) {
                tracker = kXmpUnknown;
            }
        }
        if (outOfRange) {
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
    guesses.xmpAmigaPeriods = amigaTracker || outOfRange || tracker == kXmpModsGrave || channels > 4;
    guesses.xmpPatterns = patterns;
    guesses.xmpChannels = channels;
}

}  // namespace

Guesses GuessesOf(const Stored& stored) {
    const Front front(stored);
    Guesses guesses;
    GuessOpenmpt(stored, front, guesses);
    GuessXmp(stored, front, guesses);
    return guesses;
}

}  // namespace korven::protracker
