#include "formats/xm/extended.h"

#include <algorithm>
#include <array>
#include <vector>

#include <cstring>

#include "core/exit_status.h"
#include "core/hex.h"
#include "core/refusal.h"
#include "core/replace.h"
#include "core/tables.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/le.h"
#include "formats/xm/records.h"

namespace korven {
namespace {

constexpr std::uint16_t kOldestLayout = 0x0104;  // patterns before instruments
constexpr std::uint64_t kHeaderSizeBase = 60;    // the header size counts from here
constexpr std::uint32_t kSmallestHeaderSize = 21;  // room for at least one order entry
constexpr std::size_t kOrderTableSize = 256;

// Memory use never depends on the module's size: every byte goes through
// the kernel's copy or this one buffer, as large as a plain copy's.
using CopyBuffer = std::array<std::uint8_t, 128 * 1024>;
CopyBuffer copyBuffer;

// Moves n bytes from the module to the temporary file.
void ChunkedCopy(files::File& module, files::File& temp, std::uint64_t n) {
    files::Copy(module, temp, n, copyBuffer.data(), copyBuffer.size());
}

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
// gives (some trackers store 0 or 18 there).
// Returns where the walk ends, the first byte after the instruments (0 when
// it ran out of the file).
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

// The names as they read once the patterns `kept` (old numbers, in their
// new order) are all that is stored: a dropped pattern's name goes, the
// slots past the patterns that remain are blank.
std::vector<std::uint8_t> RenumberedNames(const std::vector<std::uint8_t>& names, const std::vector<unsigned>& kept) {
    constexpr std::size_t kNameSize = 32;
    std::vector<std::uint8_t> now(names.size(), 0);
    for (std::size_t slot = 0; slot < kept.size() && (kept[slot] + 1) * kNameSize <= names.size(); ++slot) {
        std::copy_n(names.begin() + static_cast<std::ptrdiff_t>(kept[slot] * kNameSize), kNameSize,
                    now.begin() + static_cast<std::ptrdiff_t>(slot * kNameSize));
    }
    return now;
}

void WriteField(const std::uint8_t* field, std::size_t size) {
    console::Write({reinterpret_cast<const char*>(field), size});
}

void Report(const ExtendedHeader& header) {
    console::SetForeground(15);
    console::Write("Songname : ");
    console::SetForeground(11);
    WriteField(header.moduleName, sizeof header.moduleName);
    console::LineEnd();

    console::SetForeground(15);
    console::Write("Tracker  : ");
    console::SetForeground(11);
    WriteField(header.trackerName, sizeof header.trackerName);
    console::LineEnd();

    const std::uint16_t version = header.version;
    console::SetForeground(15);
    console::Write("Version  : ");
    console::SetForeground(11);
    console::WriteChar(static_cast<std::uint8_t>(HexDigit(static_cast<std::uint8_t>(version >> 8))));
    console::SetForeground(15);
    console::Write(".");
    console::SetForeground(11);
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

}  // namespace

std::string TempName(const std::string& argument) {
    const std::string::size_type slash = argument.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : argument.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? argument : argument.substr(slash + 1);
    const std::string::size_type dot = name.find('.');
    return folder + (dot == std::string::npos ? "" : name.substr(0, dot + 1)) + "XM_";
}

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
    // does a dry run, which only checks that it could; both only read past
    // what a rewrite would copy.
    replace::Replacement replacement;
    files::File* temp = nullptr;
    if (!PlaysEveryPattern(usedFlags, patternCount)) {
        // Named through symbolic links, the module is the file they lead
        // to: the copy is made beside that file and takes its name, and the
        // links stay as they are.
        const std::string target = files::FinalTarget(run.argument);
        const std::string tempName = TempName(target);
        auto cantWrite = [&tempName] {
            console::Write("Can't write temporary file ");
            console::WriteUserText(tempName);
            console::LineEnd();
            fatal::EndProgram(status::kFileProblem, "Can't write temporary file " + tempName);
        };
        if (run.options.dryRun) {
            if (!replace::CouldBegin(tempName)) cantWrite();
        } else {
            if (!replace::Holds(target, run.found)) RefuseChangedModule();
            if (!replace::Begin(replacement, target, tempName)) cantWrite();
            temp = &replacement.temp;
        }
    }
    auto write = [&](const void* bytes, std::size_t count) {
        if (temp != nullptr) files::Write(*temp, bytes, count);
    };
    auto keep = [&](std::uint64_t count) {
        if (temp != nullptr) return ChunkedCopy(run.module, *temp, count);
        files::Skip(run.module, count);
    };

    Report(header);
    run.findings.format = "xm";
    run.findings.title.assign(reinterpret_cast<const char*>(header.moduleName), sizeof header.moduleName);
    run.findings.tracker.assign(reinterpret_cast<const char*>(header.trackerName), sizeof header.trackerName);

    write(&header, sizeof header);
    write(orderList.data(), tableSize);
    keep(headerEnd - 80 - tableSize);  // whatever a longer header holds

    unsigned newPatternCount = 0;
    std::vector<unsigned> keptPatterns;  // old numbers, in their new order
    std::uint64_t bytesDropped = 0;
    for (unsigned pattern = 0; pattern < patternCount; ++pattern) {
        ExtendedPatternHeader patternHeader;
        files::Read(run.module, &patternHeader, sizeof patternHeader);
        const std::uint32_t headerLength = patternHeader.headerLength;
        if (headerLength < sizeof patternHeader) RefuseModule("a pattern header is shorter than 9 bytes");
        const std::uint64_t rest = headerLength - sizeof patternHeader;
        const std::uint16_t packedSize = patternHeader.packedSize;
        if (usedFlags[pattern] != 0) {
            RenumberOrders(orderList, songLength, pattern, newPatternCount);
            ++newPatternCount;
            keptPatterns.push_back(pattern);
            write(&patternHeader, sizeof patternHeader);
            keep(rest);
            keep(packedSize);
        } else {
            files::Skip(run.module, rest + packedSize);
            bytesDropped += headerLength + std::uint64_t{packedSize};
        }
    }
    // Players differ on order entries that name no stored pattern, but all
    // play the first number past the stored ones as an empty pattern: keep
    // such entries pointing just past the patterns that remain.
    if (patternCount < kMaxExtendedPatterns) RenumberOrders(orderList, songLength, patternCount, newPatternCount);

    // Every instrument starts with a 4-byte header size: a tail shorter than
    // that is a module cut short, which libopenmpt only takes while the
    // dropped patterns pad it out.
    const std::uint64_t tail = files::Size(run.module) - files::Position(run.module);
    if (tail < 4ull * header.instrumentCount) RefuseModule("it is cut short inside its instruments");
    const std::uint64_t instrumentsEnd =
        RefuseSizesPointingBack(run.module, files::Position(run.module), header.instrumentCount);
    const PatternNames names = FindPatternNames(run.module, instrumentsEnd, patternCount);

    Findings& findings = run.findings;
    findings.orders = songLength;
    findings.patternsStored = patternCount;
    findings.patternsUsed = newPatternCount;
    findings.patternsRemoved = patternCount - newPatternCount;
    for (unsigned k = 0; k < songLength; ++k) {
        if (orderList[k] != ordersAsStored[k]) ++findings.entriesRenumbered;
    }
    findings.bytesSaved = bytesDropped;
    findings.decided = true;

    if (temp != nullptr) {
        if (names.length > 0) {
            const std::uint64_t before = names.at - files::Position(run.module);
            ChunkedCopy(run.module, *temp, before);
            std::vector<std::uint8_t> asStored(names.length);
            files::Read(run.module, asStored.data(), asStored.size());
            const std::vector<std::uint8_t> now = RenumberedNames(asStored, keptPatterns);
            files::Write(*temp, now.data(), now.size());
            ChunkedCopy(run.module, *temp, tail - before - names.length);
        } else {
            ChunkedCopy(run.module, *temp, tail);
        }
        files::Seek(*temp, 0);
    }

    console::SetForeground(11);
    console::WriteNumber(patternCount - newPatternCount);
    console::SetForeground(15);
    console::Write(" patterns killed");
    console::LineEnd();
    // Closing the module ends the lock: a run waiting for this one need not
    // wait for the closing prompt as well.
    if (temp == nullptr) return files::Close(run.module);

    header.patternCount = static_cast<std::uint16_t>(newPatternCount);
    files::Write(*temp, &header, sizeof header);
    files::Write(*temp, orderList.data(), tableSize);

    if (!replace::Commit(replacement, run.module, run.found)) {
        console::Write("Can't rename temporary file to ");
        console::WriteUserText(run.argument);
        console::LineEnd();
        fatal::EndProgram(status::kFileProblem);
    }
    files::Close(run.module);
}

}  // namespace korven
