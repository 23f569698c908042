// Crash states: the file-system calls of a real run are recorded, and every
// state a crash or a power loss could leave on the disk is rebuilt from them
// (the model is described in support/crash.h). In each one the module's
// name must hold the original module or the result, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "hostile/commit_promises.h"
#include "support/crash.h"
#include "support/fixture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::Format;
using fixture::Song;

// The stored pattern count: the header's, or for MOD the one loaders derive
// from the order table.
unsigned PatternCount(const Bytes& module, Format format) {
    switch (format) {
        case Format::Impulse: return fixture::Read16(module, fixture::it::kPatternCount);
        case Format::Scream: return fixture::Read16(module, fixture::s3m::kPatternCount);
        case Format::Extended: return fixture::Read16(module, fixture::xm::kPatternCount);
        case Format::ProTracker: return fixture::mod::LayoutOf(module).patterns;
    }
    return 0;
}

std::string ExtensionOf(Format format) { return fixture::NameOf(format); }

void Report(const std::string& what, const crash::Report& report) {
    std::printf("[ crash    ] %s: %s\n", what.c_str(), report.Summary().c_str());
    ::testing::Test::RecordProperty("crash_states", static_cast<int>(report.Total().states));
    ::testing::Test::RecordProperty("damaged_states", static_cast<int>(report.Total().damaged));
}

// korven run on `module` under the recorder; every crash state checked.
void ExpectCrashAtomic(const Bytes& module, Format format, const std::string& what) {
    tempdir::TempDir dir;
    const std::string name = "song." + ExtensionOf(format);
    fixture::Save(dir / name, module);
    const crash::Original before = crash::OriginalAt(dir / name);
    run::Options options;
    options.directory = dir.Path().string();
    const crash::Recording recording = crash::Record({name}, options);
    ASSERT_EQ(recording.result.status, 0) << recording.result.output;
    const Bytes result = fixture::Load(dir / name);
    ASSERT_LT(PatternCount(result, format), PatternCount(module, format)) << "the pattern count must drop";
    EXPECT_EQ(dir.Listing(), name);

    const crash::Report report = crash::Check(recording.calls, {before}, before.path, module, result);
    Report(what, report);
    ASSERT_TRUE(report.replayEndsAtResult) << "the replayed calls do not end at the result: the record misses some";
    ASSERT_GT(report.afterCalls.states, 1u);
    const bool rewritten = format == Format::Extended || format == Format::ProTracker;
    if (!rewritten && !promises::kInPlaceWriteBackIsAtomic) {
        GTEST_SKIP() << "in-place write-back is not atomic yet: " << report.Total().damaged << " of "
                     << report.Total().states << " crash states damaged";
    }
    EXPECT_EQ(report.Total().damaged, 0u) << report.Summary();
    EXPECT_TRUE(report.resultDurable) << "a crash right after the run may lose the change";
}

struct Case {
    const char* label;
    Song song;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

// An order list of `length` entries that plays the odd-numbered patterns
// of `patterns` stored ones, for tables that run past the first sectors.
Bytes OddPatterns(std::size_t length, unsigned patterns) {
    Bytes orders;
    for (std::size_t i = 0; i < length; ++i) orders.push_back(static_cast<std::uint8_t>((i % (patterns / 2)) * 2 + 1));
    orders.push_back(255);
    return orders;
}

Case Make(const char* label, Format format, Bytes orders, unsigned patterns,
          const std::function<void(Song&)>& extra = [](Song&) {}) {
    Song song;
    song.format = format;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    extra(song);
    return {label, song};
}

class CrashStates : public ::testing::TestWithParam<Case> {};

TEST_P(CrashStates, TheNameHoldsTheOriginalOrTheResult) {
    ExpectCrashAtomic(fixture::Build(GetParam().song), GetParam().song.format, GetParam().label);
}

// Modules whose pattern count drops, with and without data after the tables
// (which moves down with the table).
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CrashStates,
    ::testing::Values(
        // The whole change inside the first sector, in one write.
        Make("it_tables_only", Format::Impulse, {0, 3, 5, 3, 255}, 7),
        Make("it_long_tables", Format::Impulse, OddPatterns(200, 80), 80),
        Make("it_edit_history", Format::Impulse, {0, 3, 255}, 5, [](Song& s) { s.editHistory = true; }),
        Make("it_midi_macros", Format::Impulse, {3, 1, 255}, 5, [](Song& s) { s.midiConfig = true; }),
        Make("it_pattern_and_channel_names", Format::Impulse, {6, 2, 255}, 7,
             [](Song& s) { s.patternNames = s.channelNames = true; }),
        Make("it_everything_and_a_message", Format::Impulse, {0, 3, 5, 3, 255}, 7,
             [](Song& s) {
                 s.editHistory = s.midiConfig = s.patternNames = s.channelNames = true;
                 s.message = "a message\nof two lines";
                 s.instruments = 2;
             }),
        // 320,000 bytes of history: the block moves in several steps.
        Make("it_long_edit_history", Format::Impulse, {0, 3, 5, 3, 255}, 7,
             [](Song& s) {
                 s.editHistory = s.patternNames = true;
                 s.editHistoryEntries = 40000;
             }),
        Make("s3m_tables_only", Format::Scream, {0, 2, 4, 255}, 6),
        Make("s3m_long_tables", Format::Scream, OddPatterns(200, 80), 80),
        Make("s3m_panning_table", Format::Scream, {0, 2, 4, 255}, 6, [](Song& s) { s.defaultPanning = true; }),
        Make("s3m_panning_and_filler", Format::Scream, {1, 3, 255}, 5,
             [](Song& s) {
                 s.defaultPanning = true;
                 s.bytesBeforeData = 300;
             }),
        Make("xm_patterns_only", Format::Extended, {5, 1, 3}, 6),
        Make("xm_instruments_and_trailing_bytes", Format::Extended, {0, 2}, 4,
             [](Song& s) {
                 s.firstSampleLength = 20000;
                 s.trailing = Bytes(700, 0x5A);
             }),
        // Before 1.04: the instruments' headers first, the sample data last.
        Make("xm_1_02_instruments_first", Format::Extended, {0, 2}, 4,
             [](Song& s) {
                 s.xmVersion = 0x0102;
                 s.samples = 3;
                 s.samplesIn = {{1, 0}};
                 s.firstSampleLength = 20000;
                 s.trailing = Bytes(300, 0x5A);
             }),
        Make("mod_patterns_and_samples", Format::ProTracker, {3, 1}, 5,
             [](Song& s) {
                 s.orderTail = {4};
                 s.firstSampleLength = 20000;
                 s.trailing = Bytes(33, 0x5A);
             })),
    [](const auto& info) { return std::string(info.param.label); });

// One real module per format from the corpus cache (tests/corpus/fetch),
// the first one in name order whose pattern count drops.
class CorpusCrashStates : public ::testing::TestWithParam<Format> {};

TEST_P(CorpusCrashStates, TheNameHoldsTheOriginalOrTheResult) {
    const char* fromEnvironment = std::getenv("KORVEN_CORPUS_CACHE");
    const fs::path cache = fromEnvironment != nullptr && *fromEnvironment ? fromEnvironment : KORVEN_CORPUS_CACHE;
    if (!fs::exists(cache / "complete")) {
        GTEST_SKIP() << "no corpus cache at " << cache << " (ctest -R corpus.fetch fetches it)";
    }
    const Format format = GetParam();
    const std::string extension = "." + ExtensionOf(format);
    std::vector<fs::path> modules;
    for (const auto& entry : fs::directory_iterator(cache / "modules")) {
        std::string suffix = entry.path().extension().string();
        std::transform(suffix.begin(), suffix.end(), suffix.begin(), ::tolower);
        if (suffix == extension) modules.push_back(entry.path());
    }
    std::sort(modules.begin(), modules.end());
    for (const fs::path& path : modules) {
        const Bytes module = fixture::Load(path.string());
        tempdir::TempDir dir;
        fixture::Save(dir / ("song" + extension), module);
        run::Options options;
        options.directory = dir.Path().string();
        if (run::Plain({"song" + extension}, options).status != 0) continue;
        const Bytes after = fixture::Load(dir / ("song" + extension));
        if (PatternCount(after, format) >= PatternCount(module, format)) continue;
        ExpectCrashAtomic(module, format, path.filename().string());
        return;
    }
    GTEST_SKIP() << "no " << extension << " module in the corpus has unused patterns";
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusCrashStates,
                         ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return ExtensionOf(info.param); });

// The recorder and the replay against sequences of calls whose answer is
// known: some commit atomically, some leave damage a crash can show, each
// found by the part of the model named.
struct Sequence {
    const char* name;
    bool atomic;
    crash::Tally crash::Report::*finds = nullptr;  // for those that are not
    bool durable = true;                           // for those that are
};
void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }

class KnownSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(KnownSequences, DamageFoundWhereItCanHappen) {
    // Three pages and a bit; the sequence inverts bytes 100-199 and 5000-8999.
    Bytes original(3 * 4096 + 100);
    std::mt19937 random(7);
    for (auto& byte : original) byte = static_cast<std::uint8_t>(random());
    Bytes expected = original;
    for (auto [from, to] : {std::pair{100, 200}, std::pair{5000, 9000}}) {
        for (int at = from; at < to; ++at) expected[static_cast<std::size_t>(at)] ^= 0xFF;
    }
    tempdir::TempDir dir;
    fixture::Save(dir / "song", original);
    const crash::Original before = crash::OriginalAt(dir / "song");
    run::Options options;
    options.directory = dir.Path().string();
    options.program = {KORVEN_CALL_SEQUENCES_PATH, GetParam().name, "song"};
    const crash::Recording recording = crash::Record({}, options);
    if (recording.result.status == 77) GTEST_SKIP() << recording.result.output;
    ASSERT_EQ(recording.result.status, 0) << recording.result.output;
    ASSERT_EQ(fixture::Load(dir / "song"), expected);
    EXPECT_EQ(dir.Listing(), "song");

    const crash::Report report = crash::Check(recording.calls, {before}, before.path, original, expected);
    Report(GetParam().name, report);
    EXPECT_TRUE(report.replayEndsAtResult);
    if (GetParam().atomic) {
        EXPECT_EQ(report.Total().damaged, 0u) << report.Summary();
        EXPECT_EQ(report.resultDurable, GetParam().durable) << report.Summary();
    } else {
        EXPECT_GT((report.*GetParam().finds).damaged, 0u) << report.Summary();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, KnownSequences,
    ::testing::Values(Sequence{"in-place", false, &crash::Report::afterCalls},
                      Sequence{"in-place-synced", false, &crash::Report::afterCalls},
                      Sequence{"in-place-one-write", false, &crash::Report::torn},
                      Sequence{"truncate-rewrite", false, &crash::Report::afterCalls},
                      Sequence{"rename-unflushed", false, &crash::Report::pages},
                      Sequence{"unlink-then-rename", false, &crash::Report::afterCalls},
                      Sequence{"rename", true}, Sequence{"rename-folder-unflushed", true, nullptr, false},
                      Sequence{"tmpfile-proc-link", true}, Sequence{"tmpfile-empty-path", true},
                      Sequence{"copy-file-range", true}, Sequence{"sendfile", true},
                      Sequence{"allocate-and-truncate", true}, Sequence{"exchange", true}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
