// korven --shrink on IT and S3M modules of our own: the result is the
// in-place result without the bytes of the removed patterns, every pointer
// leads to the same bytes as before, and both players hear the same song.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "handlers/handler_support.h"
#include "support/crash.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Place;
using fixture::Song;
using handlertest::Outcome;
using handlertest::RunOn;
namespace it = fixture::it;
namespace s3m = fixture::s3m;

Outcome ShrinkOn(const Bytes& module, const std::string& name, bool dryRun = false) {
    tempdir::TempDir dir;
    fixture::Save(dir / name, module);
    run::Options options;
    options.directory = dir.Path().string();
    Outcome outcome;
    outcome.result = dryRun ? run::Plain({"--dry-run", "--shrink", name}, options) : run::Plain({"--shrink", name}, options);
    outcome.after = fixture::Load(dir / name);
    outcome.listing = dir.Listing();
    const std::string& out = outcome.result.output;
    const std::string opening = shelltest::OpeningFor(name);
    outcome.report = out.rfind(opening, 0) == 0 ? out.substr(opening.size()) : out;
    return outcome;
}

Song Base(Format format) {
    Song song;
    song.format = format;
    song.orders = {0, 2, 255};
    song.patternCount = 4;  // 1 and 3 are never played
    song.samples = 2;
    song.rows = 16;
    return song;
}

std::size_t RoundUp16(std::size_t n) { return (n + 15) / 16 * 16; }

// The bytes a stored pattern takes in the fixture's file.
std::size_t PatternBytes(const Song& song, const Bytes& module, std::size_t at) {
    if (song.format == Format::Impulse) return it::kPatternHeaderBytes + fixture::Read16(module, at);
    return RoundUp16(fixture::Read16(module, at) + (song.lengthCountsItself ? 0 : 2));
}

// What a shrink frees: the data of the stored slots in `dropped`, each
// pattern's bytes once, less those that a kept slot shares.
std::size_t Freed(const Song& song, const Bytes& module, std::set<unsigned> dropped) {
    std::vector<std::size_t> patterns = song.format == Format::Impulse ? it::LayoutOf(module).patterns
                                                                       : s3m::LayoutOf(module).patterns;
    std::set<std::size_t> kept, gone;
    for (unsigned slot = 0; slot < patterns.size(); ++slot) {
        (dropped.count(slot) != 0 ? gone : kept).insert(patterns[slot]);
    }
    std::size_t freed = 0;
    for (std::size_t at : gone) {
        if (at != 0 && kept.count(at) == 0) freed += PatternBytes(song, module, at);
    }
    return freed;
}

Bytes Slice(const Bytes& bytes, std::size_t at, std::size_t length) {
    if (at > bytes.size()) return {};
    length = std::min(length, bytes.size() - at);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Every pointer of the shrunk IT leads to the bytes the in-place result has
// at its own pointer; everything before the first data is the same but the
// message offset.
void ExpectSameImpulseContent(const Bytes& inPlace, const Bytes& shrunk, const std::string& label) {
    const it::Layout a = it::LayoutOf(inPlace);
    const it::Layout b = it::LayoutOf(shrunk);
    ASSERT_EQ(a.patterns.size(), b.patterns.size()) << label;
    Bytes headA = Slice(inPlace, 0, a.firstData), headB = Slice(shrunk, 0, b.firstData);
    ASSERT_EQ(a.firstData, b.firstData) << label;
    // Masks what the shrink lowers.
    for (Bytes* head : {&headA, &headB}) {
        fixture::Write32(*head, it::kMessageOffset, 0);
        for (std::size_t i = a.instrumentOffsets; i < a.afterTable; ++i) (*head)[i] = 0;
    }
    EXPECT_EQ(headA, headB) << label;
    for (std::size_t i = 0; i < a.instruments.size(); ++i) {
        EXPECT_EQ(Slice(inPlace, a.instruments[i], 554), Slice(shrunk, b.instruments[i], 554)) << label << " instrument " << i;
    }
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        Bytes headerA = Slice(inPlace, a.samples[i], 80), headerB = Slice(shrunk, b.samples[i], 80);
        const std::uint32_t dataA = fixture::Read32(headerA, it::kSampleDataPointer);
        const std::uint32_t dataB = fixture::Read32(headerB, it::kSampleDataPointer);
        fixture::Write32(headerA, it::kSampleDataPointer, 0);
        fixture::Write32(headerB, it::kSampleDataPointer, 0);
        EXPECT_EQ(headerA, headerB) << label << " sample " << i;
        const std::uint32_t length = fixture::Read32(headerA, 0x30);
        if (length == 0) {
            // Without data, it pointed to the file's end, and still does.
            EXPECT_EQ(dataA, inPlace.size()) << label;
            EXPECT_EQ(dataB, shrunk.size()) << label;
        } else {
            EXPECT_EQ(Slice(inPlace, dataA, length), Slice(shrunk, dataB, length)) << label << " sample data " << i;
        }
    }
    for (std::size_t slot = 0; slot < a.patterns.size(); ++slot) {
        ASSERT_EQ(a.patterns[slot] == 0, b.patterns[slot] == 0) << label;
        if (a.patterns[slot] == 0) continue;
        const std::size_t length = it::kPatternHeaderBytes + fixture::Read16(inPlace, a.patterns[slot]);
        EXPECT_EQ(Slice(inPlace, a.patterns[slot], length), Slice(shrunk, b.patterns[slot], length))
            << label << " pattern " << slot;
    }
    if (a.message != 0) {
        const std::size_t length = fixture::Read16(inPlace, it::kMessageLength);
        EXPECT_EQ(Slice(inPlace, a.message, length), Slice(shrunk, b.message, length)) << label << " message";
    }
}

void ExpectSameScreamContent(const Bytes& inPlace, const Bytes& shrunk, bool countsItself, const std::string& label) {
    const s3m::Layout a = s3m::LayoutOf(inPlace);
    const s3m::Layout b = s3m::LayoutOf(shrunk);
    ASSERT_EQ(a.patterns.size(), b.patterns.size()) << label;
    Bytes headA = Slice(inPlace, 0, a.instrumentPointers), headB = Slice(shrunk, 0, b.instrumentPointers);
    EXPECT_EQ(headA, headB) << label;
    const std::size_t firstA = a.instruments.empty() ? a.afterTable : a.instruments.front();
    EXPECT_EQ(Slice(inPlace, a.afterTable, firstA - a.afterTable), Slice(shrunk, b.afterTable, firstA - a.afterTable))
        << label << " block after the table";
    for (std::size_t i = 0; i < a.instruments.size(); ++i) {
        Bytes headerA = Slice(inPlace, a.instruments[i], 80), headerB = Slice(shrunk, b.instruments[i], 80);
        auto paragraph = [](const Bytes& header) {
            return (std::size_t{header[s3m::kDataParagraphHigh]} << 16) | fixture::Read16(header, s3m::kDataParagraphLow);
        };
        const std::size_t dataA = paragraph(headerA) * 16, dataB = paragraph(headerB) * 16;
        for (Bytes* header : {&headerA, &headerB}) {
            for (std::size_t k = 0; k < 3; ++k) (*header)[s3m::kDataParagraphHigh + k] = 0;
        }
        EXPECT_EQ(headerA, headerB) << label << " instrument " << i;
        const std::uint32_t length = fixture::Read32(headerA, s3m::kInstrumentLength);
        if (length == 0) {
            EXPECT_EQ(dataA, inPlace.size()) << label;
            EXPECT_EQ(dataB, shrunk.size()) << label;
        } else {
            EXPECT_EQ(Slice(inPlace, dataA, length), Slice(shrunk, dataB, length)) << label << " sample data " << i;
        }
    }
    for (std::size_t slot = 0; slot < a.patterns.size(); ++slot) {
        ASSERT_EQ(a.patterns[slot] == 0, b.patterns[slot] == 0) << label;
        if (a.patterns[slot] == 0) continue;
        const std::size_t length = fixture::Read16(inPlace, a.patterns[slot]) + (countsItself ? 0 : 2);
        EXPECT_EQ(Slice(inPlace, a.patterns[slot], length), Slice(shrunk, b.patterns[slot], length))
            << label << " pattern " << slot;
    }
}

struct Case {
    std::string label;
    Song song;
    std::set<unsigned> dropped;  // stored slots whose data a shrink cuts
    std::function<void(const Bytes& shrunk)> check = nullptr;  // what else must hold of the result
    std::function<void(Bytes& module)> alter = nullptr;  // a change to the built module
};

// Extension chunks of a modern tracker, which libopenmpt looks for right
// after the furthest pattern, sample header or sample data.
Bytes Extension() {
    Bytes chunk = {'S', 'T', 'P', 'M', 'Z', 'Z', 'Z', 'Z', 2, 0, 7, 7};
    return chunk;
}

// The end of the furthest block of an IT as libopenmpt finds it.
std::size_t FurthestEnd(const Bytes& module) {
    const it::Layout layout = it::LayoutOf(module);
    std::size_t end = 0;
    for (std::size_t header : layout.samples) {
        end = std::max(end, header + 80);
        const std::size_t data = fixture::Read32(module, header + it::kSampleDataPointer);
        end = std::max(end, data + fixture::Read32(module, header + 0x30));
    }
    for (std::size_t pattern : layout.patterns) {
        if (pattern != 0) end = std::max(end, pattern + it::kPatternHeaderBytes + fixture::Read16(module, pattern));
    }
    return end;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (Format format : {Format::Impulse, Format::Scream}) {
        const std::string name = fixture::NameOf(format) + "_";
        Song song = Base(format);
        cases.push_back({name + "before_the_samples", song, {1, 3}});
        song.placeOf = {{1, Place::BetweenSamples}, {3, Place::BetweenSamples}};
        cases.push_back({name + "between_the_samples", song, {1, 3}});
        song.placeOf = {{1, Place::BetweenSamples}, {3, Place::AfterSamples}};
        cases.push_back({name + "between_and_after", song, {1, 3}});
        song = Base(format);
        song.placeOf = {{0, Place::AfterSamples}, {1, Place::AfterSamples}};
        cases.push_back({name + "after_the_samples_before_a_kept_one", song, {1, 3}});
        song = Base(format);
        song.sharedWith = {{3, 1}};  // two unplayed entries, one pattern
        cases.push_back({name + "two_dropped_entries_share_one_pattern", song, {1, 3}});
        song.sharedWith = {{3, 0}};  // an unplayed entry sharing a played pattern's data
        cases.push_back({name + "a_dropped_entry_shares_a_kept_pattern", song, {1, 3}});
        song = Base(format);
        song.samplesWithoutData = {1};
        song.placeOf = {{3, Place::AfterSamples}};
        cases.push_back({name + "a_sample_without_data", song, {1, 3}});
        song = Base(format);
        song.emptyPatterns = {1};
        cases.push_back({name + "an_empty_slot", song, {1, 3}});
    }
    Song song = Base(Format::Impulse);
    song.message = "a message\nof two lines";
    song.messageAt = fixture::MessageAt::BetweenBlocks;
    song.placeOf = {{1, Place::AfterSamples}};
    cases.push_back({"it_message_between_blocks", song, {1, 3}});
    song.messageAt = fixture::MessageAt::AtEnd;
    cases.push_back({"it_message_after_the_last_block", song, {1, 3}});
    song = Base(Format::Impulse);
    song.editHistory = song.midiConfig = song.patternNames = song.channelNames = true;
    song.placeOf = {{3, Place::BetweenSamples}};
    cases.push_back({"it_block_after_the_table_moves", song, {1, 3}});
    song = Base(Format::Impulse);
    song.placeOf = {{3, Place::AfterSamples}};
    song.extension = Extension();
    // The furthest pattern stays for libopenmpt, which finds the extension
    // after it; the other unplayed one goes.
    cases.push_back({"it_extension_chunks_after_the_furthest_block", song, {1}, [](const Bytes& shrunk) {
                         const std::size_t at = FurthestEnd(shrunk);
                         ASSERT_LE(at + 4, shrunk.size());
                         EXPECT_EQ(std::memcmp(&shrunk[at], "STPM", 4), 0);
                     }});
    song.createdWith = 0x0889;
    song.compatibleWith = 0x0888;
    song.trailingPointer = true;
    cases.push_back({"it_extension_pointer_in_the_last_four_bytes", song, {1}, [](const Bytes& shrunk) {
                         const std::size_t at = fixture::Read32(shrunk, shrunk.size() - 4);
                         EXPECT_EQ(at, shrunk.size() - 4 - Extension().size());
                         EXPECT_EQ(Slice(shrunk, at, Extension().size()), Extension());
                     }});
    // A compressed sample is walked block by block; one whose blocks run
    // out of the file has no known end, so nothing after its start goes.
    song = Base(Format::Impulse);
    song.placeOf = {{3, Place::AfterSamples}};
    auto compress = [](std::uint16_t firstBlock) {
        return [firstBlock](Bytes& module) {
            const std::size_t header = it::LayoutOf(module).samples.back();
            module[header + 0x12] |= 0x08;  // compressed
            fixture::Write16(module, fixture::Read32(module, header + it::kSampleDataPointer), firstBlock);
        };
    };
    cases.push_back({"it_compressed_sample_walked", song, {1, 3}, nullptr, compress(10)});
    cases.push_back({"it_compressed_sample_without_an_end", song, {1}, nullptr, compress(60000)});
    // The second sample's header begins inside the first one's, so that
    // the first one's data pointer is also part of the second one's name:
    // lowering it would rename the second sample, so nothing is cut.
    song = Base(Format::Impulse);
    cases.push_back({"it_sample_headers_overlap", song, {}, nullptr, [](Bytes& module) {
                         const it::Layout layout = it::LayoutOf(module);
                         const std::size_t first = fixture::Read32(module, layout.sampleOffsets);
                         fixture::Write32(module, layout.sampleOffsets + 4, static_cast<std::uint32_t>(first + 53));
                     }});
    song = Base(Format::Scream);
    song.defaultPanning = true;
    song.placeOf = {{3, Place::BetweenSamples}};
    cases.push_back({"s3m_panning_table_moves", song, {1, 3}});
    song = Base(Format::Scream);
    song.lengthCountsItself = false;
    song.placeOf = {{1, Place::BetweenSamples}};
    cases.push_back({"s3m_length_word_without_itself", song, {1, 3}});
    return cases;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

Bytes Built(const Case& c) {
    Bytes module = fixture::Build(c.song);
    if (c.alter) c.alter(module);
    return module;
}

class Shrink : public ::testing::TestWithParam<Case> {};

TEST_P(Shrink, CutsExactlyTheRemovedPatternsAndPlaysTheSame) {
    const Case& c = GetParam();
    const std::string name = "song." + fixture::NameOf(c.song.format);
    const Bytes module = Built(c);
    const Outcome inPlace = RunOn(module, name);
    ASSERT_EQ(inPlace.result.status, 0) << inPlace.result.output;
    const Outcome shrunk = ShrinkOn(module, name);
    ASSERT_EQ(shrunk.result.status, 0) << shrunk.result.output;
    EXPECT_EQ(shrunk.listing, name);

    const std::size_t freed = Freed(c.song, module, c.dropped);
    EXPECT_EQ(inPlace.after.size(), module.size());
    EXPECT_EQ(shrunk.after.size(), module.size() - freed);
    // The same report, but for the last line.
    const std::string reload = c.song.format == Format::Impulse
                                   ? "Now reload this song in Impulse tracker and save it again!\n"
                                   : "Now reload this song in Scream Tracker and save it again!\n";
    std::string expected = inPlace.report;
    ASSERT_NE(expected.find(reload), std::string::npos) << expected;
    expected.replace(expected.find(reload), reload.size(), std::to_string(freed) + " bytes freed.\n");
    EXPECT_EQ(shrunk.report, expected);

    if (c.song.format == Format::Impulse) {
        ExpectSameImpulseContent(inPlace.after, shrunk.after, c.label);
    } else {
        ExpectSameScreamContent(inPlace.after, shrunk.after, c.song.lengthCountsItself, c.label);
    }
    if (c.check) c.check(shrunk.after);
    // A dry run decides the same and writes nothing.
    const Outcome dry = ShrinkOn(module, name, true);
    EXPECT_EQ(dry.result.status, 0);
    EXPECT_EQ(dry.after, module);
    EXPECT_EQ(dry.listing, name);
    EXPECT_NE(dry.report.find(std::to_string(freed) + " bytes freed.\n"), std::string::npos) << dry.report;
    const oracle::Verdict verdict = oracle::Equivalent(module, shrunk.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;

    // Nothing is left to remove or to cut.
    const Outcome again = ShrinkOn(shrunk.after, name);
    EXPECT_EQ(again.result.status, 0);
    EXPECT_EQ(again.after, shrunk.after);
    // Patterns kept for players only: "0 patterns killed.", nothing freed.
    const bool kept = again.report.find("\n0 patterns killed.\n0 bytes freed.\n") != std::string::npos;
    EXPECT_TRUE(kept || again.report.find("No patterns removed...they are all used!") != std::string::npos)
        << again.report;
}

// A shrink commits as every change does: a crash at any moment of it
// leaves the original module or the shrunk one.
TEST_P(Shrink, ACrashLeavesTheOriginalOrTheResult) {
    const Case& c = GetParam();
    const std::string name = "song." + fixture::NameOf(c.song.format);
    const Bytes module = Built(c);
    tempdir::TempDir dir;
    fixture::Save(dir / name, module);
    const crash::Original before = crash::OriginalAt(dir / name);
    run::Options options;
    options.directory = dir.Path().string();
    const crash::Recording recording = crash::Record({"--shrink", name}, options);
    ASSERT_EQ(recording.result.status, 0) << recording.result.output;
    const Bytes result = fixture::Load(dir / name);
    ASSERT_EQ(result.size() < module.size(), !c.dropped.empty());
    const crash::Report report = crash::Check(recording.calls, {before}, before.path, module, result);
    EXPECT_TRUE(report.replayEndsAtResult);
    EXPECT_EQ(report.Total().damaged, 0u) << report.Summary();
    EXPECT_TRUE(report.resultDurable) << report.Summary();
}

INSTANTIATE_TEST_SUITE_P(Modules, Shrink, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
