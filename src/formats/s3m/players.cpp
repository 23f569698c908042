#include "formats/s3m/players.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/s3m/records.h"
#include "platform/le.h"

namespace korven {
namespace {

constexpr unsigned kParapointerWidth = 2;
constexpr std::uint64_t kParagraph = 16;
constexpr std::uint16_t kPanningGuessBelow = 0x1320;

// Whether a parapointer leads to a pattern players read: 0 is none.
bool LeadsToPattern(std::uint16_t parapointer, std::uint64_t fileSize) {
    return parapointer != 0 && parapointer * kParagraph < fileSize;
}

void CountZxx(std::uint8_t param, formats::ZxxCount& count) {
    if (param > 0x0F) count.high = true;
    else if (param < 0x08) ++count.left;
    else if (param > 0x08) ++count.right;
}

// What a pattern's rows give away about the song (its Zxx commands, the
// channels it touches), read from its start as far as players read them,
// for a pattern whose rows the check did not see end within that reach.
formats::RowsSeen TraitsOf(files::Window& module, std::uint64_t fileSize, std::uint16_t parapointer) {
    formats::RowsSeen seen;
    if (!LeadsToPattern(parapointer, fileSize)) return seen;
    const std::uint64_t at = parapointer * kParagraph;
    std::vector<std::uint8_t> pattern(static_cast<std::size_t>(std::min(fileSize - at, kPlayersReach)));
    pattern.resize(files::ReadAt(module, at, pattern.data(), pattern.size()));
    WalkScreamRows(pattern, seen);
    return seen;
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
bool PanningGuess(const formats::ZxxCount& count, unsigned channels) {
    const int total = static_cast<int>(count.left + count.right);
    return !count.high && total >= static_cast<int>(channels) &&
           static_cast<int>(count.right) - static_cast<int>(count.left) < static_cast<int>(channels);
}

// libopenmpt counts the Zxx commands of every stored pattern of a module
// from before Scream Tracker 3.20 to guess whether they mean panning.
void KeepForPanningGuess(const ScreamHeader& header, const formats::PatternRowsSeen& traits,
                         const UsedFlagsTable& used, formats::PlayersKeep& keep) {
    if (header.trackerVersion >= kPanningGuessBelow) return;
    formats::ZxxCount all, played;
    for (unsigned slot = 0; slot < traits.size(); ++slot) {
        all.Add(traits[slot].zxx);
        if (used[slot] != 0) played.Add(traits[slot].zxx);
    }
    const unsigned channels = ChannelCount(header);
    // The guess only changes the Zxx commands the song plays.
    if (!played.any() || PanningGuess(played, channels) == PanningGuess(all, channels)) return;
    for (unsigned slot = 0; slot < traits.size(); ++slot) {
        const formats::ZxxCount& count = traits[slot].zxx;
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
void KeepChannelsTouched(const ScreamHeader& header, const formats::PatternRowsSeen& traits,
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

std::size_t WalkScreamRows(const std::vector<std::uint8_t>& pattern, formats::RowsSeen& seen) {
    constexpr unsigned kRows = 64;
    constexpr std::uint8_t kZxx = 26;  // 'Z'
    seen = {};
    const std::size_t size = pattern.size();
    std::size_t at = 2;
    for (unsigned row = 0; row < kRows;) {
        if (at >= size) return 0;
        const std::uint8_t what = pattern[at++];
        if (what == 0) {
            ++row;
            continue;
        }
        seen.channels |= std::uint32_t{1} << (what & 31);
        at += ((what & 0x20) ? 2 : 0) + ((what & 0x40) ? 1 : 0);
        if (what & 0x80) {
            if (at + 1 < size && pattern[at] == kZxx) CountZxx(pattern[at + 1], seen.zxx);
            at += 2;
        }
    }
    if (at > size) return 0;
    seen.known = at <= kPlayersReach;
    return at;
}

void KeepForScreamPlayers(files::Window& module, std::span<const std::uint8_t> headerBytes,
                          const inplace::Tables& tables, const formats::PatternRowsSeen& seen,
                          const UsedFlagsTable& used, formats::PlayersKeep& keep) {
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
    formats::PatternRowsSeen traits = seen;
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        if (!traits[slot].known) traits[slot] = TraitsOf(module, tables.fileSize, parapointer(slot));
    }
    KeepForPanningGuess(header, traits, used, keep);
    KeepChannelsTouched(header, traits, used, keep);
}

}  // namespace korven

