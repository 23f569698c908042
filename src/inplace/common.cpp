/*
 * Prints a module's details, refuses modules whose tables cannot be rewritten in place, and
 * replaces the bytes at the start of the file. A caller starts a FirstData, lowers it through Note
 * and NotePattern for the pointers it finds, and hands the result to RefuseDataInsideTables. It
 * then captures a Region, patches it with Put and passes it to WriteBack, so refusals have to come
 * before that last call. ReportResult reads the new pattern count and the killed count from shared
 * state, which must be set by then.
 */
#include "inplace/common.h"

#include <algorithm>
#include <cstring>

#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/le.h"
#include "shell/refusal.h"
#include "shell/state.h"

namespace korven::inplace {

void ReportTitle(const std::uint8_t* title, std::size_t size) {
    console::SetForeground(7);
    console::Write("Song Title : ");
    console::SetForeground(11);
    console::Write({reinterpret_cast<const char*>(title), size});
    console::LineEnd();
}

void ReportCount(unsigned count, const char* label, std::uint8_t labelColour) {
    console::SetForeground(11);
    console::WriteNumber(count);
    console::SetForeground(labelColour);
    console::Write(label);
    console::LineEnd();
}

void RefuseCountsBeyondTables(unsigned orderCount, unsigned patternCount) {
    if (orderCount > kMaxOrders) RefuseModule("it has more than 256 orders");
    if (patternCount > kMaxPatterns) RefuseModule("it has more than 254 patterns");
}

// Starting at the file size means a module without pointers counts its data as beginning at the
// end.
FirstData StartFirstData(std::uint64_t fileSize) { return FirstData{fileSize, fileSize}; }

void Note(FirstData& first, std::uint64_t offset) {
    if (offset >= first.fileSize) RefuseModule("it points past the end of the file");
    first.offset = std::min(first.offset, offset);
}

void NotePattern(FirstData& first, std::uint64_t offset, std::uint64_t extra, RowsEnd rowsEnd) {
    // More than any pattern's rows can take, so that a window cut short
    // means the file ends inside them.
    constexpr std::uint64_t kLongestPattern = 256 * 1024;
    Note(first, offset);
    // Note has refused offsets at or past the end, so this subtraction cannot wrap.
    const std::uint64_t available = std::min(first.fileSize - offset, kLongestPattern);
    std::vector<std::uint8_t> pattern(static_cast<std::size_t>(available));
    const bool read = files::ReadAt(state::ModuleFile, offset, pattern.data(), pattern.size()) == pattern.size();
    // The size test comes first because the length takes two bytes. With `extra` 8, a pattern at
    // 1000 with length 200 ends at 1208, which may equal the file size but not exceed it.
    if (!read || pattern.size() < 2 || offset + extra + le::Read16At(pattern.data()) > first.fileSize ||
        (available < kLongestPattern && !rowsEnd(pattern))) {
        RefuseModule("a pattern runs past the end of the file");
    }
}

void RefuseDataInsideTables(std::uint64_t firstData, std::uint64_t tablesEnd) {
    if (firstData < tablesEnd) RefuseModule("its data lies inside the tables that would be rewritten");
}

Region CaptureRegion(std::size_t length) {
    Region region;
    region.before.resize(length);
    if (files::ReadAt(state::ModuleFile, 0, region.before.data(), length) != length) {
        fatal::Fail(fatal::kShortRead);
    }
    // Bytes that no Put covers are therefore written back unchanged.
    region.after = region.before;
    return region;
}

// The region does not grow: `position + count` must stay within the captured length.
void Put(Region& region, std::size_t position, const void* bytes, std::size_t count) {
    std::memcpy(region.after.data() + position, bytes, count);
}

void WriteBack(const Region& region) {
    files::Reopen(state::ModuleFile);
    files::Overwrite(state::ModuleFile, region.after, region.before);
}

void ReportResult(unsigned oldPatternCount, const char* trackerName) {
    if (oldPatternCount != state::NewPatternCount) {
        console::WriteNumber(state::KilledCount);
        console::Write(" patterns killed.");
        console::LineEnd();
        console::Write("Now reload this song in ");
        console::Write(trackerName);
        console::Write(" and save it again!");
        console::LineEnd();
    } else {
        console::Write("No patterns removed...they are all used!");
        console::LineEnd();
    }
    console::LineEnd();
}

}  // namespace korven::inplace
