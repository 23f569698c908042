#include "formats/xm/extended.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <cstring>

#include "core/hex.h"
#include "core/refusal.h"
#include "core/tables.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/le.h"
#include "formats/rewrite.h"
#include "formats/xm/records.h"

namespace korven {
namespace {

constexpr std::uint16_t kPatternsFirst = 0x0104;      // earlier versions store the instruments first
constexpr std::uint16_t kShortPatternHeaders = 0x0102;  // a one-byte row count
constexpr std::uint64_t kHeaderSizeBase = 60;    // the header size counts from here
constexpr std::uint32_t kSmallestHeaderSize = 21;  // room for at least one order entry
constexpr std::size_t kOrderTableSize = 256;
constexpr std::uint32_t kNegative = 0x80000000u;  // libxmp's sizes are signed
constexpr std::uint64_t kSampleHeaderSize = 40;   // as players read it

template <typename Record>
std::span<const std::uint8_t> BytesOf(const Record& record) {
    return {reinterpret_cast<const std::uint8_t*>(&record), sizeof record};
}

void RefuseLayoutsNotDescribed(const ExtendedHeader& header) {
    const std::uint32_t headerSize = header.headerSize;
    // Before 1.02 libopenmpt reads the pattern headers of 1.03 and libxmp
    // those of 1.02: each finds other packed sizes, and other patterns.
    if (header.version < kShortPatternHeaders) {
        RefuseModule("players read the pattern headers of XM versions before 1.02 in two ways");
    }
    if (headerSize < kSmallestHeaderSize) RefuseModule("its header size is too small");
    const std::uint64_t tableSize = std::min<std::uint64_t>(kOrderTableSize, headerSize - 20u);
    if (header.songLength > tableSize) RefuseModule("its song is longer than its order table");
    if (header.patternCount > kMaxExtendedPatterns) RefuseModule("it has more than 256 patterns");
}

// libxmp takes an instrument's header size, and its samples' header size,
// as signed and steps back by a negative one, into whatever lies before
// the instrument: the patterns, which move when some are dropped. Walks
// the instruments as players do (header, sample headers, sample data) from
// `at`, the first instrument; a chain that runs out of the file ends the
// walk, which the players then see as the file's end. Both players read
// each sample header as the 40 bytes it has, whatever size the instrument
// gives (some trackers store 0 or 18 there). Returns where the walk ends,
// the first byte after the instruments (0 when it ran out of the file).
std::uint64_t RefuseSizesPointingBack(files::Window& module, std::uint64_t at, unsigned instruments) {
    constexpr std::size_t kSampleCountAt = 27;
    constexpr std::size_t kSampleHeaderSizeAt = 29;
    auto refuse = [] { RefuseModule("an instrument's header size points back before it"); };
    for (unsigned instrument = 0; instrument < instruments; ++instrument) {
        std::uint8_t head[kSampleHeaderSizeAt + 4] = {};
        const std::size_t got = files::ReadAt(module, at, head, sizeof head);
        if (got < 4) return 0;
        const std::uint32_t size = le::Read32At(head);
        if (size >= kNegative) refuse();
        const unsigned samples = got >= kSampleHeaderSizeAt ? le::Read16At(head + kSampleCountAt) : 0;
        if (samples == 0) {
            at += size;
            continue;
        }
        if (got < sizeof head) return 0;
        if (le::Read32At(head + kSampleHeaderSizeAt) >= kNegative) refuse();
        std::uint64_t data = 0;
        for (unsigned sample = 0; sample < samples; ++sample) {
            std::uint8_t length[4];
            if (files::ReadAt(module, at + size + std::uint64_t{sample} * kSampleHeaderSize, length, 4) != 4) return 0;
            data += le::Read32At(length);
        }
        at += size + std::uint64_t{samples} * kSampleHeaderSize + data;
    }
    return at;
}

// Before 1.04 the instruments come right after the header: each one's
// header and sample headers, while the sample data of all of them follows
// the patterns. The walk ends where the patterns start.
struct InstrumentsFirst {
    std::uint64_t patternsAt = 0;
    std::uint64_t sampleData = 0;  // how much of what follows the patterns libopenmpt reads as samples
};

// One instrument as a player steps over it: its header and sample headers.
struct Step {
    std::uint64_t length = 0;
    unsigned samples = 0;
};

// libopenmpt takes a header size of 0 for a full header of 263 bytes, and
// finds no samples in a header too short to hold their count.
Step OpenmptStep(const InstrumentHead& head) {
    constexpr std::uint32_t kFullHeader = 263;
    constexpr std::uint32_t kCountEnd = 29;
    const std::uint32_t size = head.headerSize == 0 ? kFullHeader : std::uint32_t{head.headerSize};
    const unsigned samples = size >= kCountEnd ? head.sampleCount : 0;
    return {size + samples * kSampleHeaderSize, samples};
}

// libxmp reads the sample count whatever the size says; it loads no module
// with more than 32 samples to an instrument, a sample header size above
// 256, or samples behind a header shorter than the 33 bytes it reads.
std::optional<Step> XmpStep(const InstrumentHead& head) {
    constexpr unsigned kMostSamples = 32;
    constexpr std::uint32_t kLargestSampleHeader = 0x100;
    const unsigned samples = head.sampleCount;
    if (samples == 0) return Step{head.headerSize, 0};
    if (samples > kMostSamples || head.sampleHeaderSize > kLargestSampleHeader || head.headerSize < sizeof head) {
        return std::nullopt;
    }
    return Step{head.headerSize + samples * kSampleHeaderSize, samples};
}

// The bytes libopenmpt reads as a sample's data: whole frames, or ModPlug's
// ADPCM, a table of 16 bytes and a nibble a sample.
std::uint64_t OpenmptDataLength(const SampleHead& sample) {
    constexpr std::uint8_t k16Bit = 0x10, kStereo = 0x20, kAdpcm = 0xAD;
    const std::uint64_t length = sample.length;
    if (sample.reserved == kAdpcm && (sample.flags & (k16Bit | kStereo)) == 0) return 16 + (length + 1) / 2;
    const std::uint64_t frame = ((sample.flags & k16Bit) != 0 ? 2u : 1u) * ((sample.flags & kStereo) != 0 ? 2u : 1u);
    return length / frame * frame;
}

// Walks the instruments as libopenmpt does, and as libxmp does while it
// still loads the module: where the two part, they would find the patterns
// in different places. Past 255 instruments libopenmpt reads no more, and
// libxmp loads nothing.
InstrumentsFirst WalkInstrumentsFirst(files::Window& module, std::uint64_t at, unsigned instruments,
                                      rewrite::Rewrite& rewrite) {
    constexpr unsigned kMostInstruments = 255;
    auto cutShort = [] { RefuseModule("it is cut short inside its instruments"); };
    const std::uint64_t size = files::Size(module.file);
    InstrumentsFirst walked;
    bool xmpLoads = instruments <= kMostInstruments;
    for (unsigned instrument = 0; instrument < std::min(instruments, kMostInstruments); ++instrument) {
        InstrumentHead head;
        if (files::ReadAt(module, at, &head, sizeof head) != sizeof head) cutShort();
        rewrite::DependsOn(rewrite, at, BytesOf(head));
        const Step openmpt = OpenmptStep(head);
        const std::optional<Step> xmp = xmpLoads ? XmpStep(head) : std::nullopt;
        if (xmp && xmp->samples == 0 && head.headerSize >= kNegative) {
            RefuseModule("an instrument's header size points back before it");
        }
        if (xmp && (xmp->length != openmpt.length || xmp->samples != openmpt.samples)) {
            RefuseModule("players disagree on where its instruments end");
        }
        xmpLoads = xmp.has_value();
        if (openmpt.length > size - at) cutShort();
        const std::uint64_t samplesAt = at + openmpt.length - openmpt.samples * kSampleHeaderSize;
        for (unsigned sample = 0; sample < openmpt.samples; ++sample) {
            SampleHead sampleHead;
            const std::uint64_t sampleAt = samplesAt + sample * kSampleHeaderSize;
            if (files::ReadAt(module, sampleAt, &sampleHead, sizeof sampleHead) != sizeof sampleHead) cutShort();
            rewrite::DependsOn(rewrite, sampleAt, BytesOf(sampleHead));
            walked.sampleData += OpenmptDataLength(sampleHead);
        }
        at += openmpt.length;
    }
    walked.patternsAt = at;
    return walked;
}

// The pattern names libopenmpt reads after the instruments: a "PNAM"
// chunk of 32 bytes a pattern, after an optional "text" and "MIDI" chunk.
// They belong to the patterns by number, so they follow the renumbering.
struct PatternNames {
    std::uint64_t at = 0;     // the first name
    std::size_t length = 0;   // of the names that belong to stored patterns (0: none)
};

PatternNames FindPatternNames(files::File& module, std::uint64_t at, unsigned patternCount,
                              rewrite::Rewrite& rewrite) {
    constexpr std::uint64_t kNameSize = 32;
    PatternNames names;
    if (at == 0) return names;
    std::uint8_t chunk[8];
    auto chunkAt = [&](const char* id) {
        if (files::ReadAt(module, at, chunk, sizeof chunk) != sizeof chunk) return false;
        rewrite::DependsOn(rewrite, at, chunk);
        return std::memcmp(chunk, id, 4) == 0;
    };
    for (const char* id : {"text", "MIDI"}) {
        if (chunkAt(id)) at += sizeof chunk + le::Read32At(chunk + 4);
    }
    if (!chunkAt("PNAM")) return names;
    names.at = at + sizeof chunk;
    const std::uint64_t inFile = files::Size(module) > names.at ? files::Size(module) - names.at : 0;
    const std::uint64_t named = std::min<std::uint64_t>(le::Read32At(chunk + 4), inFile) / kNameSize;
    names.length = static_cast<std::size_t>(std::min<std::uint64_t>(named, patternCount) * kNameSize);
    return names;
}

// The names as they read once the patterns that stay (flagged in `kept`)
// are renumbered from 0: a dropped pattern's name goes, the slots past the
// patterns that remain are blank.
std::vector<std::uint8_t> RenumberedNames(files::File& module, const PatternNames& names,
                                          const UsedFlagsTable& kept, unsigned patternCount,
                                          rewrite::Rewrite& rewrite) {
    constexpr std::size_t kNameSize = 32;
    std::vector<std::uint8_t> asStored(names.length), now(names.length, 0);
    if (files::ReadAt(module, names.at, asStored.data(), asStored.size()) != asStored.size()) return asStored;
    rewrite::DependsOn(rewrite, names.at, asStored);
    std::size_t slot = 0;
    for (unsigned pattern = 0; pattern < patternCount && (pattern + 1) * kNameSize <= names.length; ++pattern) {
        if (kept[pattern] == 0) continue;
        std::copy_n(asStored.begin() + static_cast<std::ptrdiff_t>(pattern * kNameSize), kNameSize,
                    now.begin() + static_cast<std::ptrdiff_t>(slot++ * kNameSize));
    }
    return now;
}

void WriteField(const std::uint8_t* field, std::size_t size) {
    console::Write({reinterpret_cast<const char*>(field), size});
}

void Report(const ExtendedHeader& header) {
    console::SetForeground(console::kWhite);
    console::Write("Songname : ");
    console::SetForeground(console::kLightCyan);
    WriteField(header.moduleName, sizeof header.moduleName);
    console::LineEnd();

    console::SetForeground(console::kWhite);
    console::Write("Tracker  : ");
    console::SetForeground(console::kLightCyan);
    WriteField(header.trackerName, sizeof header.trackerName);
    console::LineEnd();

    const std::uint16_t version = header.version;
    console::SetForeground(console::kWhite);
    console::Write("Version  : ");
    console::SetForeground(console::kLightCyan);
    console::WriteChar(static_cast<std::uint8_t>(HexDigit(static_cast<std::uint8_t>(version >> 8))));
    console::SetForeground(console::kWhite);
    console::Write(".");
    console::SetForeground(console::kLightCyan);
    console::WriteChar(static_cast<std::uint8_t>(HexDigit(static_cast<std::uint8_t>(version & 0xFF))));
    console::LineEnd();
}

// Whether the song plays every stored pattern: the copy would then be the
// module byte for byte (each pattern keeps its number), so nothing is
// replaced.
bool PlaysEveryPattern(const UsedFlagsTable& usedFlags, unsigned patternCount) {
    for (unsigned pattern = 0; pattern < patternCount; ++pattern) {
        if (usedFlags[pattern] == 0) return false;
    }
    return true;
}

void RenumberOrders(OrderListTable& orderList, unsigned songLength, unsigned from, unsigned to) {
    for (unsigned k = 0; k < songLength; ++k) {
        if (orderList[k] == from) orderList[k] = static_cast<std::uint8_t>(to);
    }
}

// A stored range of the module.
struct Range {
    std::uint64_t from, length;
};

// The patterns that stay, each as its header and packed data unchanged,
// read from the module's position on; the order list follows their new
// numbers.
struct KeptPatterns {
    std::vector<Range> ranges;
    std::uint64_t bytesDropped = 0;
};

// A stored pattern's length: its header, as long as the header says, and
// the packed data after it.
template <typename Record>
std::uint64_t PatternLength(files::Window& window, std::uint64_t at, rewrite::Rewrite& rewrite, const char* tooShort) {
    Record patternHeader;
    if (files::ReadAt(window, at, &patternHeader, sizeof patternHeader) != sizeof patternHeader) {
        fatal::Fail(fatal::kShortRead);
    }
    rewrite::DependsOn(rewrite, at, BytesOf(patternHeader));
    const std::uint32_t headerLength = patternHeader.headerLength;
    if (headerLength < sizeof patternHeader) RefuseModule(tooShort);
    return headerLength + std::uint64_t{patternHeader.packedSize};
}

KeptPatterns WalkPatterns(files::File& module, const UsedFlagsTable& usedFlags, unsigned patternCount,
                          bool shortHeaders, OrderListTable& orderList, unsigned songLength,
                          rewrite::Rewrite& rewrite) {
    KeptPatterns kept;
    // The pattern headers lie close together: read through one window, a
    // few reads serve the whole list, where a read and a seek for each
    // pattern would cost two system calls or more apiece.
    files::Window window(module);
    const std::uint64_t size = files::Size(module);
    std::uint64_t at = files::Position(module);
    for (unsigned pattern = 0; pattern < patternCount; ++pattern) {
        const std::uint64_t length =
            shortHeaders ? PatternLength<OldPatternHeader>(window, at, rewrite, "a pattern header is shorter than 8 bytes")
                         : PatternLength<ExtendedPatternHeader>(window, at, rewrite,
                                                                "a pattern header is shorter than 9 bytes");
        if (at > size || length > size - at) fatal::Fail(fatal::kShortRead);
        if (usedFlags[pattern] != 0) {
            RenumberOrders(orderList, songLength, pattern, static_cast<unsigned>(kept.ranges.size()));
            kept.ranges.push_back({at, length});
        } else {
            kept.bytesDropped += length;
        }
        at += length;
    }
    files::Seek(module, at);
    return kept;
}

}  // namespace

std::string TempName(const std::string& argument) { return rewrite::TempName(argument, "XM"); }

formats::Probe ProbeExtended(std::span<const std::uint8_t> first) {
    return formats::ProbeSignature(first, 0, kExtendedSignature, kExtendedHeaderSize);
}

void ProcessExtended(Run& run) {
    ExtendedHeader header;
    files::Seek(run.module, 0);
    files::Read(run.module, &header, sizeof header);
    RefuseLayoutsNotDescribed(header);

    const unsigned songLength = header.songLength;
    const unsigned patternCount = header.patternCount;
    const std::uint64_t headerEnd = kHeaderSizeBase + header.headerSize;
    const std::size_t tableSize = static_cast<std::size_t>(std::min<std::uint64_t>(kOrderTableSize, headerEnd - 80));

    OrderListTable orderList(kOrderTableSize, 0);
    files::Read(run.module, orderList.data(), tableSize);
    const OrderListTable ordersAsStored = orderList;
    UsedFlagsTable usedFlags{};
    for (unsigned k = 0; k < songLength; ++k) usedFlags[orderList[k]] = 1;
    // Players disagree on what a song of no orders plays (libopenmpt plays
    // pattern 0): none of its patterns is known to be unused.
    if (songLength == 0) usedFlags.fill(1);

    // A song that plays every pattern makes no temporary file, and neither
    // does a dry run, which only checks that it could; the temporary file
    // comes before the report, so that a folder that takes none says so
    // first.
    rewrite::Rewrite rewrite;
    rewrite.tag = "XM";
    rewrite::DependsOn(rewrite, 0, BytesOf(header));
    rewrite::DependsOn(rewrite, sizeof header, {ordersAsStored.data(), tableSize});
    const bool playsEveryPattern = PlaysEveryPattern(usedFlags, patternCount);
    if (!playsEveryPattern) rewrite::Prepare(run, rewrite);

    Report(header);
    run.findings.format = "xm";
    run.findings.title.assign(reinterpret_cast<const char*>(header.moduleName), sizeof header.moduleName);
    run.findings.tracker.assign(reinterpret_cast<const char*>(header.trackerName), sizeof header.trackerName);

    files::Skip(run.module, headerEnd - 80 - tableSize);  // whatever a longer header holds
    const bool instrumentsFirst = header.version < kPatternsFirst;
    InstrumentsFirst early;
    if (instrumentsFirst) {
        files::Window window(run.module);  // an instrument's headers in one read
        early = WalkInstrumentsFirst(window, headerEnd, header.instrumentCount, rewrite);
        files::Seek(run.module, early.patternsAt);
    }
    const bool shortHeaders = header.version <= kShortPatternHeaders;
    const KeptPatterns patterns =
        WalkPatterns(run.module, usedFlags, patternCount, shortHeaders, orderList, songLength, rewrite);
    const unsigned newPatternCount = static_cast<unsigned>(patterns.ranges.size());
    // Players differ on order entries that name no stored pattern, but all
    // play the first number past the stored ones as an empty pattern: keep
    // such entries pointing just past the patterns that remain.
    if (patternCount < kMaxExtendedPatterns) RenumberOrders(orderList, songLength, patternCount, newPatternCount);

    // What follows the patterns stays as it is: from 1.04 on the
    // instruments, before it the sample data, each followed by the chunks
    // libopenmpt looks for.
    const std::uint64_t tailAt = files::Position(run.module);
    const std::uint64_t tail = files::Size(run.module) - tailAt;
    std::uint64_t chunksAt = 0;
    if (instrumentsFirst) {
        if (early.sampleData <= tail) chunksAt = tailAt + early.sampleData;
    } else {
        // Every instrument starts with a 4-byte header size: a tail shorter
        // than that is a module cut short, which libopenmpt only takes while
        // the dropped patterns pad it out.
        if (tail < 4ull * header.instrumentCount) RefuseModule("it is cut short inside its instruments");
        files::Window window(run.module);  // an instrument's headers in one read
        chunksAt = RefuseSizesPointingBack(window, tailAt, header.instrumentCount);
    }
    const PatternNames names = FindPatternNames(run.module, chunksAt, patternCount, rewrite);

    Findings& findings = run.findings;
    findings.orders = songLength;
    findings.patternsStored = patternCount;
    findings.patternsUsed = newPatternCount;
    findings.patternsRemoved = patternCount - newPatternCount;
    for (unsigned k = 0; k < songLength; ++k) {
        if (orderList[k] != ordersAsStored[k]) ++findings.entriesRenumbered;
    }
    findings.bytesSaved = patterns.bytesDropped;
    findings.decided = true;

    console::SetForeground(console::kLightCyan);
    console::WriteNumber(patternCount - newPatternCount);
    console::SetForeground(console::kWhite);
    console::Write(" patterns killed");
    console::LineEnd();
    // Closing the module ends the lock: a run waiting for this one need not
    // wait for the closing prompt as well.
    if (playsEveryPattern) return files::Close(run.module);

    header.patternCount = static_cast<std::uint16_t>(newPatternCount);
    rewrite::Plan plan;
    rewrite::Put(plan, {reinterpret_cast<const std::uint8_t*>(&header), sizeof header});
    rewrite::Put(plan, {orderList.data(), tableSize});
    rewrite::Keep(plan, 80 + tableSize, headerEnd - 80 - tableSize);
    if (instrumentsFirst) rewrite::Keep(plan, headerEnd, early.patternsAt - headerEnd);
    for (const Range& range : patterns.ranges) rewrite::Keep(plan, range.from, range.length);
    if (names.length > 0) {
        rewrite::Keep(plan, tailAt, names.at - tailAt);
        rewrite::Put(plan, RenumberedNames(run.module, names, usedFlags, patternCount, rewrite));
        rewrite::Keep(plan, names.at + names.length, tailAt + tail - names.at - names.length);
    } else {
        rewrite::Keep(plan, tailAt, tail);
    }
    rewrite::Commit(run, rewrite, plan);
}

}  // namespace korven
