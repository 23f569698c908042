#include "formats/it/players.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/it/records.h"
#include "platform/le.h"

namespace korven {
namespace {

constexpr unsigned kOffsetWidth = 4;
constexpr std::uint64_t kPatternHeaderSize = 8;
constexpr unsigned kMostRows = 1024;  // libopenmpt skips a pattern of more rows, or of none

std::uint32_t Entry(const std::vector<std::uint8_t>& table, std::size_t index) {
    return le::Read32At(&table[index * kOffsetWidth]);
}
std::uint32_t PatternOffset(const inplace::Tables& tables, unsigned slot) {
    return le::Read32At(&tables.patternTable[slot * kOffsetWidth]);
}

// A stored pattern as libopenmpt reads it before the song: where its
// packed rows end and how many rows it has. How many channels they reach
// is counted only where the decision needs it.
struct PatternReach {
    bool read = false;         // stored, readable, of 1 to 1024 rows
    std::uint64_t dataAt = 0;  // its packed rows
    std::uint64_t end = 0;     // the first byte after them
    unsigned rows = 0;
};

PatternReach ReachOf(files::Window& module, std::uint64_t fileSize, std::uint32_t offset) {
    PatternReach reach;
    std::uint8_t head[kPatternHeaderSize];
    if (offset == 0 || offset >= fileSize) return reach;
    if (files::ReadAt(module, offset, head, sizeof head) != sizeof head) return reach;
    reach.rows = le::Read16At(head + 2);
    if (reach.rows < 1 || reach.rows > kMostRows) return reach;
    reach.read = true;
    reach.dataAt = offset + kPatternHeaderSize;
    reach.end = std::min<std::uint64_t>(reach.dataAt + le::Read16At(head), fileSize);
    return reach;
}

// One past the highest channel a pattern's rows give a note, instrument,
// volume or effect; 0 for a pattern libopenmpt does not read.
unsigned ChannelsReached(files::Window& module, const PatternReach& reach) {
    if (!reach.read) return 0;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(reach.end - reach.dataAt));
    if (!data.empty() && files::ReadAt(module, reach.dataAt, data.data(), data.size()) != data.size()) return 0;
    std::uint8_t masks[128] = {};
    unsigned channels = 0;
    std::size_t at = 0;
    for (unsigned row = 0; row < reach.rows && at < data.size();) {
        const std::uint8_t channelByte = data[at++];
        if (channelByte == 0) {
            ++row;
            continue;
        }
        const unsigned channel = (channelByte & 0x7F) == 0 ? 0 : (channelByte & 0x7F) - 1u;
        std::uint8_t& mask = masks[channel];
        if ((channelByte & 0x80) && at < data.size()) mask = data[at++];
        if (mask & 0x0F) channels = std::max(channels, channel + 1);
        at += ((mask & 1) ? 1 : 0) + ((mask & 2) ? 1 : 0) + ((mask & 4) ? 1 : 0) + ((mask & 8) ? 2 : 0);
    }
    return channels;
}

// Where libopenmpt stops reading a sample: its header, then its data
// (packed in blocks, each with its 16-bit length, or plain), never past the
// end of the file; 0 when it reads none of it.
std::uint64_t SampleEnd(files::Window& module, std::uint64_t fileSize, std::uint32_t offset, std::uint16_t createdWith) {
    ImpulseSampleHeader sample;
    if (offset == 0 || offset >= fileSize) return 0;
    if (files::ReadAt(module, offset, &sample, sizeof sample) != sizeof sample) return 0;
    if (std::memcmp(sample.signature, "IMPS", 4) != 0) return 0;  // read as a sample of nothing at 0
    const std::uint64_t dataAt = sample.samplePointer;
    if (dataAt > fileSize) return offset + sizeof sample;
    const bool wide = (sample.flags & 0x02) != 0;
    const unsigned channels = (sample.flags & 0x04) && createdWith >= 0x0214 ? 2 : 1;
    const std::uint64_t length = sample.length;
    std::uint64_t end = dataAt;
    if (sample.flags & 0x08) {
        const std::uint64_t perBlock = wide ? 0x4000 : 0x8000;
        for (unsigned channel = 0; channel < channels; ++channel) {
            for (std::uint64_t done = 0; done < length && end + 2 <= fileSize;) {
                std::uint8_t size[2];
                if (files::ReadAt(module, end, size, 2) != 2) break;
                end += 2;
                if (le::Read16At(size) == 0) continue;
                end = std::min(end + le::Read16At(size), fileSize);
                done += perBlock;
            }
        }
    } else if (!wide && sample.convert == 0xFF) {
        end += 16 + (length + 1) / 2;  // ADPCM: a table, then four bits a sample
    } else {
        end += length * (wide ? 2 : 1) * channels;
    }
    return std::max<std::uint64_t>(std::min(end, fileSize), offset + sizeof sample);
}

// libopenmpt plays a module it takes for a ModPlug or old OpenMPT save with
// the old mix levels, whose loudness follows the channel count; so does any
// module with instrument extensions after its last block.
bool MixFollowsChannelCount(const ImpulseHeader& header, bool instrumentExtensions) {
    const std::uint16_t created = header.createdWith;
    const std::uint16_t compatible = header.compatibleWith;
    const bool noReserved = std::memcmp(header.reserved, "\0\0\0\0", 4) == 0;
    if ((created & 0xF000) == 0x5000) return std::memcmp(header.reserved, "OMPT", 4) == 0;
    return instrumentExtensions || compatible == 0x0888 || created == 0x0888 ||
           (created == 0x0217 && compatible == 0x0200 && noReserved) ||
           (created == 0x0214 && compatible == 0x0202 && noReserved) ||
           (created == 0x0300 && compatible == 0x0300 && noReserved && header.orderCount == 256 &&
            header.separation == 128 && header.pitchWheelDepth == 0);
}

bool HoldsId(files::Window& module, std::uint64_t at, const char* id) {
    std::uint8_t bytes[4];
    return files::ReadAt(module, at, bytes, 4) == 4 && std::memcmp(bytes, id, 4) == 0;
}

}  // namespace

void KeepForImpulsePlayers(files::Window& module, std::span<const std::uint8_t> headerBytes,
                           const inplace::Tables& tables, const formats::PatternRowsSeen& seen,
                           const UsedFlagsTable& used, formats::PlayersKeep& keep) {
    ImpulseHeader header;
    std::memcpy(&header, headerBytes.data(), sizeof header);
    const std::uint64_t fileSize = tables.fileSize;

    std::vector<PatternReach> reach(tables.patternCount);
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        reach[slot] = ReachOf(module, fileSize, PatternOffset(tables, slot));
    }
    auto unused = [&](unsigned slot) { return used[slot] == 0 && reach[slot].read; };
    // Both rules keep only patterns the song does not play: where every
    // stored one plays, the samples need not be read through.
    bool anyUnused = false;
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) anyUnused = anyUnused || unused(slot);
    if (!anyUnused) return;

    // libopenmpt looks for instrument and song extensions right after the
    // furthest end of any sample header, sample data or pattern: where the
    // data of dropped patterns stays, that is the wrong place once the
    // furthest one goes. (A shrink keeps the pattern too, so that every mode
    // makes one decision.)
    const std::vector<std::uint8_t>& samples = tables.pointers[1];
    const std::size_t sampleCount = samples.size() / kOffsetWidth;
    std::uint64_t blocksEnd = sampleCount > 0 ? Entry(samples, sampleCount - 1) + std::uint64_t{sizeof(ImpulseSampleHeader)} : 0;
    for (std::size_t i = 0; i < sampleCount; ++i) {
        blocksEnd = std::max(blocksEnd, SampleEnd(module, fileSize, Entry(samples, i), header.createdWith));
    }
    std::uint64_t allEnd = blocksEnd;
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        if (!reach[slot].read) continue;
        allEnd = std::max(allEnd, reach[slot].end);
        if (used[slot] != 0) blocksEnd = std::max(blocksEnd, reach[slot].end);
    }
    auto extensionAt = [&](std::uint64_t at) {
        return at > 0 && (HoldsId(module, at, "XTPM") || HoldsId(module, at, "STPM"));
    };
    if (blocksEnd < allEnd && (extensionAt(allEnd) || extensionAt(blocksEnd))) {
        for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
            if (unused(slot) && reach[slot].end == allEnd) {
                keep.Keep(slot, "libopenmpt finds the extensions after it");
                break;
            }
        }
    }

    // The channel count comes from every stored pattern, and with the old
    // mix levels so does the loudness. Only the patterns that go can make it
    // wider than the played ones do, so those are counted first, and the
    // played ones only until they reach as far.
    if (!MixFollowsChannelCount(header, allEnd > 0 && HoldsId(module, allEnd, "XTPM"))) return;
    auto goes = [&](unsigned slot) { return unused(slot) && !keep.pattern[slot]; };
    auto channelsOf = [&](unsigned slot) {
        if (!reach[slot].read) return 0u;
        return seen[slot].known ? seen[slot].channelsReached : ChannelsReached(module, reach[slot]);
    };
    std::vector<unsigned> channels(tables.patternCount, 0);
    unsigned widestGone = 0;
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        if (!goes(slot)) continue;
        channels[slot] = channelsOf(slot);
        widestGone = std::max(widestGone, channels[slot]);
    }
    unsigned played = 0;
    for (unsigned slot = 0; slot < tables.patternCount && played < widestGone; ++slot) {
        if (!goes(slot)) played = std::max(played, channelsOf(slot));
    }
    if (played >= widestGone) return;
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        if (goes(slot) && channels[slot] == widestGone) {
            keep.Keep(slot, "libopenmpt's loudness follows the channels it reaches");
            return;
        }
    }
}

}  // namespace korven
