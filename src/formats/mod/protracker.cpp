#include "formats/mod/protracker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/refusal.h"
#include "formats/mod/guesses.h"
#include "formats/mod/signature.h"
#include "formats/outline.h"
#include "formats/rewrite.h"
#include "platform/console.h"
#include "platform/files.h"

namespace korven {
namespace {

using protracker::Family;
using protracker::Guesses;
using protracker::Signature;
using protracker::Stored;

constexpr std::uint64_t kPatternStart = sizeof(ProTrackerHeader);
constexpr unsigned kEntryLimit = 128;  // order entries name patterns 0 to 127
constexpr const char* kTempTag = "MOD";
// The players' scans read patterns of fewer than four channels as four
// channels, and libopenmpt looks one four-channel pattern past the last
// one: this much of what follows the patterns is read with them.
constexpr std::uint64_t kFourChannelPattern = 1024;

// A flag for each pattern number.
using PatternSet = std::array<bool, kEntryLimit>;

std::uint64_t PatternSize(const Signature& signature) {
    return std::uint64_t{signature.channels} * kProTrackerRows * kProTrackerCellSize;
}

std::uint64_t SampleBytes(const ProTrackerHeader& header) {
    std::uint64_t bytes = 0;
    for (const ProTrackerSample& sample : header.samples) bytes += 2ull * sample.length;
    return bytes;
}

// Loaders derive the stored count from the whole order table.
unsigned StoredPatterns(const ProTrackerHeader& header) {
    unsigned highest = 0;
    for (std::uint8_t entry : header.orders) highest = std::max<unsigned>(highest, entry);
    return highest + 1;
}

// Layouts whose meaning players disagree on, or that the rewrite could
// damage, are left as they are.
void RefuseLayoutsNotShared(const ProTrackerHeader& header, const Signature& signature) {
    if (signature.family == Family::StarTrekkerPairs) RefuseModule("FLT8 modules store each pattern as a pair");
    // His Master's Noise keeps the waveforms of its "Mupp" instruments in
    // pattern slots, which the rewrite would move.
    const bool hisMastersNoise =
        signature.family == Family::HisMastersNoise ||
        (signature.family == Family::NoiseTracker &&
         std::any_of(std::begin(header.samples), std::end(header.samples),
                     [](const ProTrackerSample& sample) { return std::memcmp(sample.name, "Mupp", 4) == 0; }));
    if (hisMastersNoise) RefuseModule("His Master's Noise instruments keep their waveforms in patterns");
    // A song of no orders plays what each loader makes of it.
    if (header.songLength == 0) RefuseModule("its song has no orders");
    if (header.songLength > kProTrackerOrderEntries) RefuseModule("its song is longer than its order table");
    // Loaders count such entries, stop at them or leave them out.
    for (std::uint8_t entry : header.orders) {
        if (entry >= kEntryLimit) RefuseModule("an order entry is 128 or more");
    }
}

// The count players derive and the channels the signature names hold only
// if the file is as long as they make it: otherwise one of them is not
// what it seems.
void RefuseSizesNotFitting(const ProTrackerHeader& header, const Signature& signature, std::uint64_t fileSize) {
    const std::uint64_t patterns = StoredPatterns(header);
    const std::uint64_t samples = SampleBytes(header);
    const std::uint64_t eightChannels = kPatternStart + patterns * 2 * PatternSize(signature) + samples;
    if (signature.channels == 4 && eightChannels == (fileSize & ~1ull)) {
        RefuseModule("its size fits 8 channels, not the 4 of its signature");
    }
    if (fileSize < kPatternStart + patterns * PatternSize(signature) + samples) {
        RefuseModule("its size does not fit its patterns and samples");
    }
}

struct Module {
    ProTrackerHeader header{};
    Signature signature;
    unsigned patterns = 0;
    std::uint64_t patternSize = 0;
    std::uint64_t fileSize = 0;
    std::vector<std::uint8_t> front;  // the patterns and the bytes the scans read after them
    bool flexAfterSamples = false;

    std::uint64_t PatternsEnd() const { return kPatternStart + patterns * patternSize; }
};

// Every read comes before the first write: a module cut short inside its
// patterns ends here, as it was. The patterns are read whole (at most 128
// of 32 channels, 1 MiB); the samples are only ever copied.
Module ReadModule(Run& run) {
    Module module;
    files::Seek(run.module, 0);
    files::Read(run.module, &module.header, sizeof module.header);
    module.signature = protracker::SignatureOf(module.header.signature);
    RefuseLayoutsNotShared(module.header, module.signature);
    module.patterns = StoredPatterns(module.header);
    module.patternSize = PatternSize(module.signature);
    const std::uint64_t patternBytes = module.patterns * module.patternSize;
    const std::uint64_t scanned =
        std::max(patternBytes + kFourChannelPattern, std::uint64_t{module.patterns} * kFourChannelPattern);
    module.front.reserve(static_cast<std::size_t>(scanned));
    files::Prepopulate(module.front.data(), static_cast<std::size_t>(scanned));  // filled next
    module.front.resize(static_cast<std::size_t>(scanned));
    files::Read(run.module, module.front.data(), static_cast<std::size_t>(patternBytes));
    module.fileSize = files::Size(run.module);
    RefuseSizesNotFitting(module.header, module.signature, module.fileSize);

    // What the scans read past the patterns, as far as the file goes.
    const std::size_t got = files::ReadAt(run.module, module.PatternsEnd(), module.front.data() + patternBytes,
                                          static_cast<std::size_t>(scanned - patternBytes));
    module.front.resize(static_cast<std::size_t>(patternBytes) + got);

    const std::uint64_t samplesEnd = module.PatternsEnd() + SampleBytes(module.header);
    std::uint8_t mark[4] = {};
    module.flexAfterSamples =
        files::ReadAt(run.module, samplesEnd, mark, sizeof mark) == sizeof mark && std::memcmp(mark, "FLEX", 4) == 0;
    return module;
}

Stored StoredAs(const Module& module, const ProTrackerHeader& header, unsigned patterns,
                std::span<const std::uint8_t> front, std::uint64_t fileSize) {
    Stored stored;
    stored.header = &header;
    stored.signature = module.signature;
    stored.patterns = patterns;
    stored.front = front;
    stored.fileSize = fileSize;
    stored.flexAfterSamples = module.flexAfterSamples;
    return stored;
}

// The module with some patterns left out: its new header, and the plan
// that writes it (the header, the kept patterns, then the samples and all
// that follows them, as one block).
struct Plan {
    ProTrackerHeader header{};
    std::uint64_t size = 0;  // of the result
    rewrite::Plan writes;    // made once the patterns to keep are settled
};

// The module with only the patterns marked in `kept`: the kept ones
// renumbered from 0 in stored order, the played entries renumbered, the
// entries past the song set to 0, but for one that names the last kept
// pattern when the song does not, so that every loader derives the count.
// False when no entry is left for that.
bool PlanFor(const Module& module, const PatternSet& kept, Plan& plan) {
    std::array<std::uint8_t, kEntryLimit> newNumber{};
    unsigned count = 0;
    plan = Plan{};
    plan.header = module.header;
    for (unsigned pattern = 0; pattern < module.patterns; ++pattern) {
        if (!kept[pattern]) continue;
        newNumber[pattern] = static_cast<std::uint8_t>(count++);
    }
    const unsigned songLength = module.header.songLength;
    unsigned highestPlayed = 0;
    for (unsigned entry = 0; entry < kProTrackerOrderEntries; ++entry) {
        if (entry < songLength) {
            plan.header.orders[entry] = newNumber[module.header.orders[entry]];
            highestPlayed = std::max<unsigned>(highestPlayed, plan.header.orders[entry]);
        } else {
            plan.header.orders[entry] = 0;
        }
    }
    if (highestPlayed + 1 < count) {
        if (songLength >= kProTrackerOrderEntries) return false;
        plan.header.orders[songLength] = static_cast<std::uint8_t>(count - 1);
    }
    plan.size = module.fileSize - std::uint64_t{module.patterns - count} * module.patternSize;
    return true;
}

// The writes of the planned module. The kept patterns are ranges of the
// module the rewrite holds as read, for the check before the rename, and
// takes from there.
void PlanWrites(const Module& module, const PatternSet& kept, Plan& plan) {
    rewrite::Put(plan.writes, {reinterpret_cast<const std::uint8_t*>(&plan.header), sizeof plan.header});
    for (unsigned pattern = 0; pattern < module.patterns; ++pattern) {
        if (kept[pattern]) rewrite::Keep(plan.writes, kPatternStart + pattern * module.patternSize, module.patternSize);
    }
    rewrite::Keep(plan.writes, module.PatternsEnd(), module.fileSize - module.PatternsEnd());
}

// What the players would make of the planned module, from the scans of
// the module as stored.
Guesses GuessesAfter(const Module& module, const protracker::Scans& scans, const PatternSet& kept,
                     const Plan& plan) {
    std::vector<unsigned> keptInOrder;
    for (unsigned pattern = 0; pattern < module.patterns; ++pattern) {
        if (kept[pattern]) keptInOrder.push_back(pattern);
    }
    const Stored stored = StoredAs(module, module.header, module.patterns, module.front, module.fileSize);
    const Stored after =
        StoredAs(module, plan.header, static_cast<unsigned>(keptInOrder.size()), {}, plan.size);
    return protracker::GuessesWithout(stored, scans, keptInOrder, after);
}

// The patterns to keep: the played ones, and as few of the others as keep
// every guess the players take from all stored patterns as it was. Each
// unplayed pattern is dropped in turn, from the last, while the guesses
// stay; keeping them all always does.
PatternSet PatternsToKeep(const Module& module, const protracker::Scans& scans, const PatternSet& used,
                          const Guesses& before, Plan& plan) {
    auto unchanged = [&](const PatternSet& kept) {
        if (!PlanFor(module, kept, plan)) return false;
        const unsigned count = static_cast<unsigned>(std::count(kept.begin(), kept.end(), true));
        Guesses expected = before;
        expected.openmptPatterns = count;
        if (expected.xmpTakesIt) expected.xmpPatterns = count;
        return GuessesAfter(module, scans, kept, plan) == expected;
    };
    PatternSet kept{};
    for (unsigned pattern = 0; pattern < module.patterns; ++pattern) kept[pattern] = used[pattern];
    if (unchanged(kept)) {
        PlanWrites(module, kept, plan);
        return kept;
    }
    for (unsigned pattern = 0; pattern < module.patterns; ++pattern) kept[pattern] = true;
    for (unsigned pattern = module.patterns; pattern-- > 0;) {
        if (used[pattern]) continue;
        kept[pattern] = false;
        if (!unchanged(kept)) kept[pattern] = true;
    }
    PlanFor(module, kept, plan);
    PlanWrites(module, kept, plan);
    return kept;
}

void Report(const Module& module, const std::string& described) {
    inplace::ReportTitle(module.header.title, sizeof module.header.title);
    console::SetForeground(7);
    console::Write("Signature  : ");
    console::SetForeground(11);
    console::Write({reinterpret_cast<const char*>(module.header.signature), sizeof module.header.signature});
    console::SetForeground(15);
    console::Write(" (" + described + ")");
    console::LineEnd();
    inplace::ReportCount(module.header.songLength, " orders used", 15);
    inplace::ReportCount(module.patterns, " patterns used", 7);
    console::SetForeground(14);
}

}  // namespace

namespace protracker {

std::string TempName(const std::string& argument) { return rewrite::TempName(argument, kTempTag); }

}  // namespace protracker

formats::Probe ProbeProTracker(std::span<const std::uint8_t> first) {
    // The signature is the header's last field: a file that holds it holds
    // the whole header.
    if (first.size() < kProTrackerHeaderSize) return formats::Probe::NotThis;
    return protracker::SignatureOf(first.data() + kProTrackerSignatureAt).known ? formats::Probe::This
                                                                               : formats::Probe::NotThis;
}

void ProcessProTracker(Run& run) {
    Module module = ReadModule(run);
    const Stored stored = StoredAs(module, module.header, module.patterns, module.front, module.fileSize);
    PatternSet used{};
    for (unsigned entry = 0; entry < module.header.songLength; ++entry) used[module.header.orders[entry]] = true;
    const unsigned usedCount = static_cast<unsigned>(std::count(used.begin(), used.end(), true));
    // A song that plays every pattern keeps them all: only the counts the
    // players derive are looked at, not the guesses taken from every cell.
    // Otherwise each pattern is scanned once, and the plans below are
    // judged from what the scans found.
    const bool playsEveryPattern = usedCount == module.patterns;
    const protracker::Scans scans = playsEveryPattern ? protracker::Scans{} : protracker::ScansOf(stored);
    const Guesses before = playsEveryPattern ? protracker::CountsOf(stored) : protracker::GuessesOf(stored, scans);
    // The checks above leave both players deriving the same count and the
    // signature's channels; a scan that sees otherwise is not followed.
    if (before.openmptPatterns != module.patterns || before.openmptEightChannels ||
        (before.xmpTakesIt && (before.xmpPatterns != module.patterns ||
                               before.xmpChannels != module.signature.channels))) {
        RefuseModule("players disagree on its patterns");
    }

    Plan plan;
    const auto kept = playsEveryPattern ? used : PatternsToKeep(module, scans, used, before, plan);
    const unsigned keptCount = static_cast<unsigned>(std::count(kept.begin(), kept.end(), true));

    // The temporary file comes before the report, so that a folder that
    // takes none says so first; nothing to remove makes none.
    // The plan was made from the header and the patterns (with what the
    // scans read past them): right before the rename they must still be
    // what was read.
    rewrite::Rewrite rewrite;
    rewrite.tag = kTempTag;
    rewrite::DependsOn(rewrite, 0, {reinterpret_cast<const std::uint8_t*>(&module.header), sizeof module.header});
    rewrite::DependsOn(rewrite, kPatternStart, std::move(module.front));  // read no more
    if (keptCount != module.patterns) rewrite::Prepare(run, rewrite);

    const std::string described = protracker::Described(module.signature);
    Report(module, described);
    Findings& findings = run.findings;
    findings.format = "mod";
    findings.title.assign(reinterpret_cast<const char*>(module.header.title), sizeof module.header.title);
    findings.tracker.assign(reinterpret_cast<const char*>(module.header.signature), sizeof module.header.signature);
    findings.tracker += " (" + described + ")";
    findings.orders = module.header.songLength;
    findings.patternsStored = module.patterns;
    findings.patternsUsed = usedCount;
    findings.patternsRemoved = module.patterns - keptCount;
    findings.bytesSaved = std::uint64_t{module.patterns - keptCount} * module.patternSize;
    if (keptCount != module.patterns) {
        for (unsigned entry = 0; entry < module.header.songLength; ++entry) {
            if (plan.header.orders[entry] != module.header.orders[entry]) ++findings.entriesRenumbered;
        }
    }
    findings.decided = true;

    if (usedCount == module.patterns) {
        console::Write("No patterns removed...they are all used!");
    } else {
        console::WriteNumber(module.patterns - keptCount);
        console::Write(" patterns killed.");
    }
    console::LineEnd();
    // Closing the module ends the lock: a run waiting for this one need not
    // wait for the closing prompt as well.
    if (keptCount == module.patterns) return files::Close(run.module);
    rewrite::Commit(run, rewrite, plan.writes);
}

}  // namespace korven
