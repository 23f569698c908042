#include "inplace/scream.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "inplace/common.h"
#include "inplace/compact.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/le.h"
#include "shell/state.h"
#include "shell/texts.h"

namespace korven {
namespace {

constexpr std::size_t kParapointerWidth = 2;

void Report(const ScreamHeader& header) {
    inplace::ReportTitle(header.songName, sizeof header.songName);

    // The high four bits of the high byte name the tracker, not the version.
    const std::uint16_t version = le::Read16(header.trackerVersion);
    console::SetForeground(15);
    console::Write("Created with Scream Tracker version ");
    console::SetForeground(11);
    console::WriteChar(static_cast<std::uint8_t>(HexDigit(static_cast<std::uint8_t>(version >> 8))));
    console::SetForeground(15);
    console::Write(".");
    console::SetForeground(11);
    console::Write(HexByte(static_cast<std::uint8_t>(version & 0xFF)));
    console::LineEnd();

    inplace::ReportCount(le::Read16(header.orderCount), " orders used", 7);
    inplace::ReportCount(le::Read16(header.patternCount), " patterns used", 15);

    console::SetForeground(14);
}

constexpr std::uint64_t kParagraph = 16;

// Where a sample's data lies, from its instrument header, when it has a
// length. Players read it whatever the instrument's type says, and a
// paragraph of 0 is the start of the file.
void NoteSampleData(inplace::FirstData& first, std::uint16_t instrument) {
    constexpr std::size_t kHeaderBytes = 0x14;  // type, file name, data paragraph, length
    std::uint8_t bytes[kHeaderBytes];
    if (files::ReadAt(state::ModuleFile, instrument * kParagraph, bytes, sizeof bytes) != sizeof bytes) return;
    if (le::Read32At(bytes + 0x10) == 0) return;
    const std::uint32_t paragraph = (std::uint32_t{bytes[0x0D]} << 16) | le::Read16At(bytes + 0x0E);
    inplace::Note(first, paragraph * kParagraph);
}

// Whether the 64 packed rows of a pattern end inside these bytes (its length
// word, then the rows); players read them whatever the length says.
bool ScreamRowsEnd(const std::vector<std::uint8_t>& pattern) {
    constexpr unsigned kRows = 64;
    std::size_t at = 2;
    for (unsigned row = 0; row < kRows;) {
        if (at >= pattern.size()) return false;
        const std::uint8_t what = pattern[at++];
        if (what == 0) {
            ++row;
            continue;
        }
        at += ((what & 0x20) ? 2 : 0) + ((what & 0x40) ? 1 : 0) + ((what & 0x80) ? 2 : 0);
    }
    return true;
}

// The first byte that a parapointer, or a sample's data pointer, points
// to; a pattern parapointer of 0 points to nothing.
std::uint64_t FirstDataOffset(const std::vector<std::uint8_t>& instruments, unsigned patternCount,
                              std::uint64_t fileSize) {
    inplace::FirstData first = inplace::StartFirstData(fileSize);
    for (std::size_t at = 0; at < instruments.size(); at += kParapointerWidth) {
        // Some players read an instrument at paragraph 0 from the file's own
        // header, which never changes; its sample data may lie anywhere.
        const std::uint16_t instrument = le::Read16At(&instruments[at]);
        if (instrument != 0) inplace::Note(first, instrument * kParagraph);
        NoteSampleData(first, instrument);
    }
    for (unsigned slot = 0; slot < patternCount; ++slot) {
        const std::uint16_t pattern = le::Read16At(&state::PatternTable[slot * kParapointerWidth]);
        if (pattern != 0) inplace::NotePattern(first, pattern * kParagraph, 0, ScreamRowsEnd);  // the length counts itself
    }
    return first.offset;
}

void WritePosition(const char* label, std::uint64_t position) {
    console::Write(label);
    console::WriteNumber(static_cast<long long>(position));
    console::LineEnd();
}

}  // namespace

void ProcessScream() {
    using namespace state;
    const ScreamHeader& header = Scream;
    Report(header);

    const unsigned orderCount = le::Read16(header.orderCount);
    const unsigned patternCount = le::Read16(header.patternCount);
    inplace::RefuseCountsBeyondTables(orderCount, patternCount);

    const unsigned oldPatternCount = patternCount & 0xFF;
    OrderList.fill(0);
    const std::uint64_t orderListPosition = files::Position(ModuleFile);
    WritePosition("Orderp: ", orderListPosition);
    files::Read(ModuleFile, OrderList.data(), orderCount);
    std::vector<std::uint8_t> instruments(kParapointerWidth * le::Read16(header.instrumentCount));
    files::Read(ModuleFile, instruments.data(), instruments.size());
    const std::uint64_t patternTablePosition = files::Position(ModuleFile);
    WritePosition("Patp: ", patternTablePosition);
    files::Read(ModuleFile, PatternTable.data(), kParapointerWidth * patternCount);
    inplace::RefuseDataInsideTables(FirstDataOffset(instruments, patternCount, files::Size(ModuleFile)),
                                    patternTablePosition + kParapointerWidth * patternCount);

    const CompactionResult compaction =
        CompactPatterns(OrderList, orderCount, PatternTable, kParapointerWidth, patternCount, UsedFlags);
    NewPatternCount = compaction.newPatternCount;
    KilledCount = compaction.killedCount;

    // The header, the order list and the pattern table go back over the
    // bytes they came from, the table with its old length.
    const std::size_t tableEnd = static_cast<std::size_t>(patternTablePosition) + kParapointerWidth * oldPatternCount;
    inplace::Region region = inplace::CaptureRegion(tableEnd);
    inplace::Put(region, 0, &header, sizeof header);
    inplace::Put(region, static_cast<std::size_t>(orderListPosition), OrderList.data(), orderCount);
    inplace::Put(region, static_cast<std::size_t>(patternTablePosition), PatternTable.data(),
                 kParapointerWidth * oldPatternCount);
    inplace::WriteBack(region);
    WritePosition("FP : ", files::Position(ModuleFile));

    inplace::ReportResult(oldPatternCount, "Scream Tracker");
    files::Close(ModuleFile);
}

}  // namespace korven
