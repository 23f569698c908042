#include "xm/extended.h"

#include <algorithm>
#include <array>

#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/le.h"
#include "shell/exit_status.h"
#include "shell/refusal.h"
#include "shell/state.h"
#include "shell/texts.h"

namespace korven {
namespace {

constexpr std::uint16_t kOldestLayout = 0x0104;  // patterns before instruments
constexpr std::uint64_t kHeaderSizeBase = 60;    // the header size counts from here
constexpr std::uint32_t kSmallestHeaderSize = 21;  // room for at least one order entry
constexpr std::size_t kOrderTableSize = 256;
constexpr unsigned kMaxPatterns = 256;

std::array<std::uint8_t, 4096> CopyBuffer;

// Moves n bytes from the module to the temporary file. Memory use never
// depends on the module's size: the bytes go through the kernel's copy or
// the one copy buffer.
void ChunkedCopy(std::uint64_t n) {
    files::Copy(state::ModuleFile, state::TempFile, n, CopyBuffer.data(), CopyBuffer.size());
}

// Reads past n bytes, so that a module cut short inside them is noticed.
void ChunkedSkip(std::uint64_t n) {
    while (n > CopyBuffer.size()) {
        files::Read(state::ModuleFile, CopyBuffer.data(), CopyBuffer.size());
        n -= CopyBuffer.size();
    }
    if (n > 0) files::Read(state::ModuleFile, CopyBuffer.data(), n);
}

void RefuseLayoutsNotDescribed(const ExtendedHeader& header) {
    const std::uint32_t headerSize = le::Read32(header.headerSize);
    if (le::Read16(header.version) < kOldestLayout) RefuseModule("XM versions before 1.04 store it in another layout");
    if (headerSize < kSmallestHeaderSize) RefuseModule("its header size is too small");
    const std::uint64_t tableSize = std::min<std::uint64_t>(kOrderTableSize, headerSize - 20u);
    if (le::Read16(header.songLength) > tableSize) RefuseModule("its song is longer than its order table");
    if (le::Read16(header.patternCount) > kMaxPatterns) RefuseModule("it has more than 256 patterns");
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

    const std::uint16_t version = le::Read16(header.version);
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

void RenumberOrders(unsigned songLength, unsigned from, unsigned to) {
    for (unsigned k = 0; k < songLength; ++k) {
        if (state::OrderList[k] == from) state::OrderList[k] = static_cast<std::uint8_t>(to);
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

void ProcessExtended() {
    using namespace state;
    ExtendedHeader& header = Extended;
    RefuseLayoutsNotDescribed(header);

    const std::string tempName = TempName(Argument);
    // Creating the temporary file must never empty the module itself.
    if (tempName == Argument || files::SameFile(ModuleFile, tempName) ||
        !files::Create(TempFile, tempName, files::Permissions(ModuleFile))) {
        console::Write("Can't write temporary file ");
        console::Write(tempName);
        console::LineEnd();
        fatal::EndProgram(status::kFileProblem);
    }
    fatal::RemoveOnFailure(tempName);

    Report(header);

    const unsigned songLength = le::Read16(header.songLength);
    const unsigned patternCount = le::Read16(header.patternCount);
    const std::uint64_t headerEnd = kHeaderSizeBase + le::Read32(header.headerSize);
    const std::size_t tableSize = static_cast<std::size_t>(std::min<std::uint64_t>(kOrderTableSize, headerEnd - 80));

    files::Write(TempFile, &header, sizeof header);
    files::Read(ModuleFile, OrderList.data(), tableSize);
    files::Write(TempFile, OrderList.data(), tableSize);
    ChunkedCopy(headerEnd - 80 - tableSize);  // whatever a longer header holds

    UsedFlags.fill(0);
    for (unsigned k = 0; k < songLength; ++k) UsedFlags[OrderList[k]] = 1;

    NewPatternCount = 0;
    for (unsigned pattern = 0; pattern < patternCount; ++pattern) {
        ExtendedPatternHeader patternHeader;
        files::Read(ModuleFile, &patternHeader, sizeof patternHeader);
        const std::uint32_t headerLength = le::Read32(patternHeader.headerLength);
        if (headerLength < sizeof patternHeader) RefuseModule("a pattern header is shorter than 9 bytes");
        const std::uint64_t rest = headerLength - sizeof patternHeader;
        const std::uint16_t packedSize = le::Read16(patternHeader.packedSize);
        if (UsedFlags[pattern] != 0) {
            RenumberOrders(songLength, pattern, NewPatternCount);
            ++NewPatternCount;
            files::Write(TempFile, &patternHeader, sizeof patternHeader);
            ChunkedCopy(rest);
            ChunkedCopy(packedSize);
        } else {
            ChunkedSkip(rest);
            ChunkedSkip(packedSize);
        }
    }
    // Players differ on order entries that name no stored pattern, but all
    // play the first number past the stored ones as an empty pattern: keep
    // such entries pointing just past the patterns that remain.
    if (patternCount < kMaxPatterns) RenumberOrders(songLength, patternCount, NewPatternCount);

    // Every instrument starts with a 4-byte header size: a tail shorter than
    // that is a module cut short, which players only take while the dropped
    // patterns pad it out.
    const std::uint64_t tail = files::Size(ModuleFile) - files::Position(ModuleFile);
    if (tail < 4ull * le::Read16(header.instrumentCount)) RefuseModule("it is cut short inside its instruments");
    ChunkedCopy(tail);
    files::Seek(TempFile, 0);

    console::SetForeground(11);
    console::WriteNumber(patternCount - NewPatternCount);
    console::SetForeground(15);
    console::Write(" patterns killed");
    console::LineEnd();

    le::Store16(header.patternCount, static_cast<std::uint16_t>(NewPatternCount));
    files::Write(TempFile, &header, sizeof header);
    files::Write(TempFile, OrderList.data(), tableSize);

    // The copy is complete and on the disk before it replaces the module;
    // the rename swaps the two at once, so the name never lacks a module.
    files::CopyOwnerAndMode(ModuleFile, TempFile);
    files::Sync(TempFile);
    files::Close(TempFile);
    if (!files::Rename(TempFile, Argument)) {
        fatal::RemoveAbandoned();
        console::Write("Can't rename temporary file to ");
        console::Write(Argument);
        console::LineEnd();
        fatal::EndProgram(status::kFileProblem);
    }
    fatal::Keep();
    files::SyncFolderOf(Argument);
}

}  // namespace korven
