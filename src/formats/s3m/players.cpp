#include "formats/s3m/players.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "formats/s3m/records.h"
#include "platform/le.h"

namespace korven {
namespace {

constexpr unsigned kParapointerWidth = 2;
constexpr std::uint64_t kParagraph = 16;
constexpr unsigned kRows = 64;
constexpr std::uint8_t kZxx = 26;  // 'Z'
constexpr std::uint16_t kPanningGuessBelow = 0x1320;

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

// What a stored pattern gives away about the song, read from its 64 rows
// as players read them (whatever the stored length says): its Zxx
// commands, and the channels it touches.
struct PatternTraits {
    ZxxCount zxx;
    std::uint32_t channels = 0;  // bit c: a cell of channel c
};

// Whether a parapointer leads to a pattern players read: 0 is none.
bool LeadsToPattern(std::uint16_t parapointer, std::uint64_t fileSize) {
    return parapointer != 0 && parapointer * kParagraph < fileSize;
}

PatternTraits TraitsOf(files::Window& module, std::uint64_t fileSize, std::uint16_t parapointer) {
    PatternTraits traits;
    ZxxCount& count = traits.zxx;
    const std::uint64_t at = parapointer * kParagraph;
    if (!LeadsToPattern(parapointer, fileSize)) return traits;
    // The rows are read a piece at a time, as far as the 64 rows go: a
    // pattern is short, and the players would read on up to 64 KiB.
    const std::uint64_t end = at + std::min<std::uint64_t>(fileSize - at, 64 * 1024);
    std::array<std::uint8_t, 512> piece;
    std::uint64_t pieceAt = at, pieceEnd = at;
    std::uint64_t next = at + 2;
    auto byte = [&]() -> int {
        if (next >= end) return -1;
        if (next >= pieceEnd || next < pieceAt) {
            pieceAt = next;
            pieceEnd = next + files::ReadAt(module, next, piece.data(),
                                            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - next)));
            if (next >= pieceEnd) return -1;
        }
        return piece[static_cast<std::size_t>(next++ - pieceAt)];
    };
    for (unsigned row = 0; row < kRows;) {
        const int what = byte();
        if (what < 0) break;
        if (what == 0) {
            ++row;
            continue;
        }
        traits.channels |= std::uint32_t{1} << (what & 31);
        if (what & 0x20) next += 2;
        if (what & 0x40) next += 1;
        if (what & 0x80) {
            const int command = byte();
            const int param = byte();
            if (command != kZxx || param < 0) continue;
            if (param > 0x0F) count.high = true;
            else if (param < 0x08) ++count.left;
            else if (param > 0x08) ++count.right;
        }
    }
    return traits;
}

// libopenmpt's channel count for an S3M: one past the last channel that
// is set, 4 when none is.
unsigned ChannelCount(const ScreamHeader& header) {
    unsigned channels = 4;
    for (unsigned i = 0; i < 32; ++i) {
        if (header.channelSettings[i] != 0xFF) channels = i + 1;
    }
    return channels;
}

// Whether libopenmpt takes Zxx for PixPlay panning (and turns it into S8x).
bool PanningGuess(const ZxxCount& count, unsigned channels) {
    const int total = static_cast<int>(count.left + count.right);
    return !count.high && total >= static_cast<int>(channels) &&
           static_cast<int>(count.right) - static_cast<int>(count.left) < static_cast<int>(channels);
}

// libopenmpt counts the Zxx commands of every stored pattern of a module
// from before Scream Tracker 3.20 to guess whether they mean panning.
void KeepForPanningGuess(const ScreamHeader& header, const std::vector<PatternTraits>& traits,
                         const UsedFlagsTable& used, formats::PlayersKeep& keep) {
    if (header.trackerVersion >= kPanningGuessBelow) return;
    ZxxCount all, played;
    for (unsigned slot = 0; slot < traits.size(); ++slot) {
        all.Add(traits[slot].zxx);
        if (used[slot] != 0) played.Add(traits[slot].zxx);
    }
    const unsigned channels = ChannelCount(header);
    // The guess only changes the Zxx commands the song plays.
    if (!played.any() || PanningGuess(played, channels) == PanningGuess(all, channels)) return;
    for (unsigned slot = 0; slot < traits.size(); ++slot) {
        const ZxxCount& count = traits[slot].zxx;
        if (used[slot] != 0 || !count.any()) continue;
        // One Zxx above 0F anywhere settles it; else every count must stay.
        if (all.high && !count.high) continue;
        keep.Keep(slot, "libopenmpt guesses Zxx panning from it");
        if (all.high) return;
    }
}

// libmikmod mixes the channels that any stored pattern touches (of those
// the header enables), numbered anew from 0: a channel only unused
// patterns touch would go, and the loudness with the count.
void KeepChannelsTouched(const ScreamHeader& header, const std::vector<PatternTraits>& traits,
                         const UsedFlagsTable& used, formats::PlayersKeep& keep) {
    std::uint32_t enabled = 0;
    for (unsigned c = 0; c < 32; ++c) {
        if (header.channelSettings[c] < 32) enabled |= std::uint32_t{1} << c;
    }
    std::uint32_t touched = 0;
    for (unsigned slot = 0; slot < traits.size(); ++slot) {
        if (used[slot] != 0 || keep.pattern[slot]) touched |= traits[slot].channels;
    }
    if (touched == 0) return;  // the song plays no stored pattern: nothing to hear
    for (unsigned slot = 0; slot < traits.size(); ++slot) {
        if (used[slot] != 0 || keep.pattern[slot] || (traits[slot].channels & enabled & ~touched) == 0) continue;
        keep.Keep(slot, "libmikmod mixes the channels it touches");
        touched |= traits[slot].channels;
    }
}

}  // namespace

void KeepForScreamPlayers(files::Window& module, std::span<const std::uint8_t> headerBytes,
                          const inplace::Tables& tables, const UsedFlagsTable& used, formats::PlayersKeep& keep) {
    // Both rules keep only patterns the song does not play: where every
    // stored one plays, nothing need be read.
    auto parapointer = [&](unsigned slot) { return le::Read16At(&tables.patternTable[slot * kParapointerWidth]); };
    bool anyUnplayed = false;
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        anyUnplayed = anyUnplayed || (used[slot] == 0 && LeadsToPattern(parapointer(slot), tables.fileSize));
    }
    if (!anyUnplayed) return;
    ScreamHeader header;
    std::memcpy(&header, headerBytes.data(), sizeof header);
    std::vector<PatternTraits> traits(tables.patternCount);
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        traits[slot] = TraitsOf(module, tables.fileSize, parapointer(slot));
    }
    KeepForPanningGuess(header, traits, used, keep);
    KeepChannelsTouched(header, traits, used, keep);
}

}  // namespace korven

