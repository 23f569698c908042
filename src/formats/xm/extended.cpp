#include "formats/xm/extended.h"

#include <algorithm>
#include <array>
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

constexpr std::uint16_t kOldestLayout = 0x0104;  // patterns before instruments
constexpr std::uint64_t kHeaderSizeBase = 60;    // the header size counts from here
constexpr std::uint32_t kSmallestHeaderSize = 21;  // room for at least one order entry
constexpr std::size_t kOrderTableSize = 256;

void RefuseLayoutsNotDescribed(const ExtendedHeader& header) {
    const std::uint32_t headerSize = header.headerSize;
    if (header.version < kOldestLayout) RefuseModule("XM versions before 1.04 store it in another layout");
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
std::uint64_t RefuseSizesPointingBack(files::File& module, std::uint64_t at, unsigned instruments) {
    constexpr std::uint32_t kNegative = 0x80000000u;
    constexpr std::size_t kSampleCountAt = 27;
    constexpr std::size_t kSampleHeaderSizeAt = 29;
    constexpr std::uint64_t kSampleHeaderSize = 40;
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

// The pattern names libopenmpt reads after the instruments: a "PNAM"
// chunk of 32 bytes a pattern, after an optional "text" and "MIDI" chunk.
// They belong to the patterns by number, so they follow the renumbering.
struct PatternNames {
    std::uint64_t at = 0;     // the first name
    std::size_t length = 0;   // of the names that belong to stored patterns (0: none)
};

PatternNames FindPatternNames(files::File& module, std::uint64_t at, unsigned patternCount) {
    constexpr std::uint64_t kNameSize = 32;
    PatternNames names;
    if (at == 0) return names;
    std::uint8_t chunk[8];
    auto chunkAt = [&](const char* id) {
        return files::ReadAt(module, at, chunk, sizeof chunk) == sizeof chunk && std::memcmp(chunk, id, 4) == 0;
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
                                          const UsedFlagsTable& kept, unsigned patternCount) {
    constexpr std::size_t kNameSize = 32;
    std::vector<std::uint8_t> asStored(names.length), now(names.length, 0);
    if (files::ReadAt(module, names.at, asStored.data(), asStored.size()) != asStored.size()) return asStored;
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

KeptPatterns WalkPatterns(files::File& module, const UsedFlagsTable& usedFlags, unsigned patternCount,
                          OrderListTable& orderList, unsigned songLength, rewrite::Rewrite& rewrite) {
    KeptPatterns kept;
    // The pattern headers lie close together: read through one window, a
    // few reads serve the whole list, where a read and a seek for each
    // pattern would cost two system calls or more apiece.
    files::Window window(module);
    const std::uint64_t size = files::Size(module);
    std::uint64_t at = files::Position(module);
    for (unsigned pattern = 0; pattern < patternCount; ++pattern) {
        ExtendedPatternHeader patternHeader;
        if (files::ReadAt(window, at, &patternHeader, sizeof patternHeader) != sizeof patternHeader) {
            fatal::Fail(fatal::kShortRead);
        }
        rewrite::DependsOn(rewrite, at, {reinterpret_cast<const std::uint8_t*>(&patternHeader), sizeof patternHeader});
        const std::uint32_t headerLength = patternHeader.headerLength;
        if (headerLength < sizeof patternHeader) RefuseModule("a pattern header is shorter than 9 bytes");
        const std::uint64_t length = headerLength + std::uint64_t{patternHeader.packedSize};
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

    OrderListTable orderList{};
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
    rewrite::DependsOn(rewrite, 0, {reinterpret_cast<const std::uint8_t*>(&header), sizeof header});
    rewrite::DependsOn(rewrite, sizeof header, {ordersAsStored.data(), tableSize});
    const bool playsEveryPattern = PlaysEveryPattern(usedFlags, patternCount);
    if (!playsEveryPattern) rewrite::Prepare(run, rewrite);

    Report(header);
    run.findings.format = "xm";
    run.findings.title.assign(reinterpret_cast<const char*>(header.moduleName), sizeof header.moduleName);
    run.findings.tracker.assign(reinterpret_cast<const char*>(header.trackerName), sizeof header.trackerName);

    files::Skip(run.module, headerEnd - 80 - tableSize);  // whatever a longer header holds
    const KeptPatterns patterns = WalkPatterns(run.module, usedFlags, patternCount, orderList, songLength, rewrite);
    const unsigned newPatternCount = static_cast<unsigned>(patterns.ranges.size());
    // Players differ on order entries that name no stored pattern, but all
    // play the first number past the stored ones as an empty pattern: keep
    // such entries pointing just past the patterns that remain.
    if (patternCount < kMaxExtendedPatterns) RenumberOrders(orderList, songLength, patternCount, newPatternCount);

    // Every instrument starts with a 4-byte header size: a tail shorter than
    // that is a module cut short, which libopenmpt only takes while the
    // dropped patterns pad it out.
    const std::uint64_t instrumentsAt = files::Position(run.module);
    const std::uint64_t tail = files::Size(run.module) - instrumentsAt;
    if (tail < 4ull * header.instrumentCount) RefuseModule("it is cut short inside its instruments");
    const std::uint64_t instrumentsEnd = RefuseSizesPointingBack(run.module, instrumentsAt, header.instrumentCount);
    const PatternNames names = FindPatternNames(run.module, instrumentsEnd, patternCount);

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
    for (const Range& range : patterns.ranges) rewrite::Keep(plan, range.from, range.length);
    if (names.length > 0) {
        rewrite::Keep(plan, instrumentsAt, names.at - instrumentsAt);
        rewrite::Put(plan, RenumberedNames(run.module, names, usedFlags, patternCount));
        rewrite::Keep(plan, names.at + names.length, instrumentsAt + tail - names.at - names.length);
    } else {
        rewrite::Keep(plan, instrumentsAt, tail);
    }
    rewrite::Commit(run, rewrite, plan);
}

}  // namespace korven
