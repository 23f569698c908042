#include "formats/s3m/scream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/hex.h"
#include "formats/outline.h"
#include "formats/s3m/players.h"
#include "formats/s3m/records.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/le.h"

namespace korven {
namespace {

constexpr unsigned kParapointerWidth = 2;
constexpr std::uint64_t kParagraph = 16;
constexpr std::size_t kSignatureAt = offsetof(ScreamHeader, signature);
constexpr std::size_t kFileTypeAt = offsetof(ScreamHeader, fileType);
constexpr std::uint8_t kModuleFileType = 16;
constexpr std::uint8_t kPanningTableFollows = 252;
constexpr std::size_t kPanningTableSize = 32;

void Report(const ScreamHeader& header, const ScreamTracker& tracker) {
    inplace::ReportTitle(header.songName, sizeof header.songName);

    const std::uint16_t version = header.trackerVersion;
    console::SetForeground(console::kWhite);
    console::Write("Created with ");
    console::Write(tracker.name);
    console::Write(" version ");
    console::SetForeground(console::kLightCyan);
    console::WriteChar(static_cast<std::uint8_t>(HexDigit(static_cast<std::uint8_t>(version >> 8))));
    console::SetForeground(console::kWhite);
    console::Write(".");
    console::SetForeground(console::kLightCyan);
    console::Write(HexByte(static_cast<std::uint8_t>(version & 0xFF)));
    console::LineEnd();

    inplace::ReportCount(header.orderCount, " orders used", console::kLightGrey);
    inplace::ReportCount(header.patternCount, " patterns used", console::kWhite);

    console::SetForeground(console::kYellow);
}

// Where a sample's data lies, from its instrument header, when it has a
// length; a paragraph of 0 is the start of the file. An AdLib instrument
// keeps its registers where a sample keeps its length and holds no data;
// an empty one (type 0) holds none for libopenmpt, but libxmp reads its
// length from its paragraph all the same. libxmp takes the paragraph's low
// word only, libopenmpt all 24 bits. Data that lies at or past the end of
// the file, a module cut short in its last samples, is read by neither.
void NoteSampleData(files::Window& module, inplace::FirstData& first, std::uint16_t instrument) {
    // Only the type, file name, data paragraph and length are needed.
    constexpr std::size_t kNeeded = offsetof(ScreamInstrumentHeader, loopBegin);
    constexpr std::uint8_t kEmpty = 0, kSample = 1;
    ScreamInstrumentHeader header;
    if (files::ReadAt(module, instrument * kParagraph, &header, kNeeded) != kNeeded) return;
    if (header.length == 0 || (header.type != kEmpty && header.type != kSample)) return;
    auto note = [&first](std::uint64_t offset) {
        if (offset < first.fileSize) inplace::Note(first, offset);
    };
    note(std::uint64_t{header.memSeg} * kParagraph);
    if (header.type == kSample) note(((std::uint64_t{header.memSegHigh} << 16) | header.memSeg) * kParagraph);
}

// The first byte that a parapointer, or a sample's data pointer, points
// to; a pattern parapointer of 0 points to nothing.
std::uint64_t FirstDataOffset(files::Window& module, std::span<const std::uint8_t>, const inplace::Tables& tables,
                              formats::PatternRowsSeen& seen) {
    inplace::FirstData first = inplace::StartFirstData(tables.fileSize);
    const std::vector<std::uint8_t>& instruments = tables.pointers[0];
    for (std::size_t at = 0; at < instruments.size(); at += kParapointerWidth) {
        // libxmp reads an instrument at paragraph 0 from the file's own
        // header, which never changes; its sample data may lie anywhere.
        const std::uint16_t instrument = le::Read16At(&instruments[at]);
        if (instrument != 0) inplace::Note(first, instrument * kParagraph);
        NoteSampleData(module, first, instrument);
    }
    for (unsigned slot = 0; slot < tables.patternCount; ++slot) {
        const std::uint16_t pattern = le::Read16At(&tables.patternTable[slot * kParapointerWidth]);
        // The length word counts itself.
        if (pattern != 0) inplace::NotePattern(module, first, pattern * kParagraph, 0, WalkScreamRows, seen[slot]);
    }
    return first.offset;
}

void WritePosition(const char* label, std::uint64_t position) {
    console::Write(label);
    console::WriteNumber(static_cast<long long>(position));
    console::LineEnd();
}

// The S3M report shows where its tables lie.
void ShowPosition(inplace::Step step, std::uint64_t position) {
    switch (step) {
        case inplace::Step::OrderList: return WritePosition("Orderp: ", position);
        case inplace::Step::PatternTable: return WritePosition("Patp: ", position);
        case inplace::Step::WrittenBack: return WritePosition("FP : ", position);
    }
}

// What stays of the module for a shrink, and where its pointers are.
constexpr std::size_t kMemSegAt = offsetof(ScreamInstrumentHeader, memSegHigh);
constexpr std::uint8_t kSampleStereo = 0x02;
constexpr std::uint8_t kSample16Bit = 0x04;
constexpr std::uint8_t kPackedAdpcm = 1;

// An instrument and its sample's data. Players read the data of any
// instrument with a length, whatever its type; an instrument at paragraph
// 0 is read from the header, whose bytes never move.
void ListInstrument(files::Window& module, std::uint16_t instrument, shrink::Layout& layout) {
    constexpr std::size_t kNeeded = offsetof(ScreamInstrumentHeader, loopBegin);
    const std::uint64_t at = instrument * kParagraph;
    layout.kept.push_back({at, sizeof(ScreamInstrumentHeader)});
    ScreamInstrumentHeader header;
    if (files::ReadAt(module, at, &header, sizeof header) < kNeeded) return;
    const std::uint64_t data = ((std::uint64_t{header.memSegHigh} << 16) | header.memSeg) * kParagraph;
    if (instrument != 0) layout.fields.push_back({at + kMemSegAt, shrink::Width::Segment24, kParagraph, data});
    if (header.length == 0) return;
    // libxmp reads the paragraph's low word only: where that leads into the
    // file and the whole paragraph elsewhere, one stored value cannot follow
    // both through a cut, so nothing is cut.
    const std::uint64_t lowWordData = std::uint64_t{header.memSeg} * kParagraph;
    if (header.memSegHigh != 0 && lowWordData < layout.fileSize) {
        layout.unsure = true;
        layout.kept.push_back({0, layout.fileSize});
        return;
    }
    std::uint64_t bytes = std::uint64_t{header.length} * ((header.flags & kSample16Bit) ? 2 : 1) *
                          ((header.flags & kSampleStereo) ? 2 : 1);
    if (header.pack == kPackedAdpcm || data >= layout.fileSize) {
        // Its end is not known: nothing after its start goes.
        layout.unsure = layout.unsure || data < layout.fileSize;
        bytes = data < layout.fileSize ? layout.fileSize - data : 0;
    }
    layout.kept.push_back({data, bytes});
}

void ListLayout(files::Window& module, std::span<const std::uint8_t>, const inplace::Tables& before,
                const PatternTableBytes& after, unsigned keptCount, shrink::Layout& layout) {
    layout.unit = kParagraph;
    const std::uint64_t tableAt = before.orderListPosition + before.orderCount;
    const std::vector<std::uint8_t>& instruments = before.pointers[0];
    for (std::size_t at = 0; at < instruments.size(); at += kParapointerWidth) {
        const std::uint16_t instrument = le::Read16At(&instruments[at]);
        if (instrument != 0) {
            layout.fields.push_back({tableAt + at, shrink::Width::U16, kParagraph, instrument * kParagraph});
        }
        ListInstrument(module, instrument, layout);
    }
    // The length word may or may not count itself: the rows say which.
    auto extent = [&](std::uint16_t pattern) {
        const std::uint64_t at = pattern * kParagraph;
        return shrink::Extent{at, inplace::PatternExtent(module, layout.fileSize, at, 0, WalkScreamRows)};
    };
    std::vector<std::uint16_t> kept;
    for (unsigned slot = 0; slot < keptCount; ++slot) {
        const std::uint16_t pattern = le::Read16At(&after[slot * kParapointerWidth]);
        if (pattern == 0) continue;
        kept.push_back(pattern);
        layout.fields.push_back(
            {before.patternTablePosition + slot * kParapointerWidth, shrink::Width::U16, kParagraph, pattern * kParagraph});
        layout.kept.push_back(extent(pattern));
    }
    for (unsigned slot = 0; slot < before.patternCount; ++slot) {
        const std::uint16_t pattern = le::Read16At(&before.patternTable[slot * kParapointerWidth]);
        if (pattern == 0 || std::find(kept.begin(), kept.end(), pattern) != kept.end()) continue;
        layout.dropped.push_back(extent(pattern));
    }
}

}  // namespace

ScreamTracker ScreamTrackerOf(std::uint16_t version) {
    static constexpr const char* kTrackers[] = {nullptr,           "Scream Tracker", "Imago Orpheus",
                                                "Impulse Tracker", "Schism Tracker", "OpenMPT",
                                                "BeRoTracker",     "CreamTracker"};
    const unsigned id = version >> 12;
    ScreamTracker tracker;
    tracker.name = id < std::size(kTrackers) && kTrackers[id] != nullptr ? kTrackers[id] : "tracker " + std::to_string(id);
    tracker.version = std::string(1, HexDigit(static_cast<std::uint8_t>(version >> 8))) + "." +
                      HexByte(static_cast<std::uint8_t>(version & 0xFF));
    return tracker;
}

formats::Probe ProbeScream(std::span<const std::uint8_t> first) {
    const formats::Probe answer = formats::ProbeSignature(first, kSignatureAt, kScreamSignature, kScreamHeaderSize);
    if (answer == formats::Probe::NotThis || first[kFileTypeAt] != kModuleFileType) return formats::Probe::NotThis;
    return answer;
}

void ProcessScream(Run& run) {
    ScreamHeader header;
    files::Seek(run.module, 0);
    files::Read(run.module, &header, sizeof header);
    const ScreamTracker tracker = ScreamTrackerOf(header.trackerVersion);
    Report(header, tracker);
    run.findings.format = "s3m";
    run.findings.title.assign(reinterpret_cast<const char*>(header.songName), sizeof header.songName);
    run.findings.tracker = tracker.name + " " + tracker.version;

    inplace::Description description;
    description.trackerName = tracker.name.c_str();  // the song is reloaded in the tracker that saved it
    description.tempTag = "S3M";
    description.patternCountField = offsetof(ScreamHeader, patternCount);
    description.orderCount = header.orderCount;
    description.patternCount = header.patternCount;
    description.entryWidth = kParapointerWidth;
    description.pointerCounts = {header.instrumentCount, 0};
    description.lowersPatternCount = true;
    // Players read the default channel panning right after the pattern
    // parapointers; instruments and patterns they find by parapointer.
    description.block.fixedBytes = header.defaultPanning == kPanningTableFollows ? kPanningTableSize : 0;
    // A panning table that runs into the first data stays where it is read
    // now, and so does the count.
    description.unfittingBlock = inplace::UnfittingBlock::KeepCount;
    description.keepsAPattern = true;
    description.pointerUnit = kParagraph;
    description.patternExtra = 0;  // the length word counts itself
    description.firstData = FirstDataOffset;
    description.listLayout = ListLayout;
    description.keepForPlayers = KeepForScreamPlayers;
    description.at = ShowPosition;
    inplace::Rearrange(run, {reinterpret_cast<std::uint8_t*>(&header), sizeof header}, description);
}

}  // namespace korven
