#include "formats/table.h"

#include <array>

#include "formats/it/impulse.h"
#include "formats/mod/protracker.h"
#include "formats/s3m/scream.h"
#include "formats/xm/extended.h"

namespace korven::formats {
namespace {

// The row of each format, from the one list; the switch names every format,
// so a new one does not compile until it has a row.
constexpr Format MakeRow(FormatId id) {
    switch (id) {
        case FormatId::Impulse:
            return {id, "it", kImpulseHeaderSize, kImpulseProbeWindow, ProbeImpulse, ProcessImpulse};
        case FormatId::Scream:
            return {id, "s3m", kScreamHeaderSize, kScreamProbeWindow, ProbeScream, ProcessScream};
        case FormatId::Extended:
            return {id, "xm", kExtendedHeaderSize, kExtendedProbeWindow, ProbeExtended, ProcessExtended};
        case FormatId::ProTracker:
            return {id, "mod", kProTrackerHeaderSize, kProTrackerProbeWindow, ProbeProTracker, ProcessProTracker};
    }
    return {};
}

// The first row that takes a file decides, so the rows stand in the list's
// order. IT comes first: its signature is at offset 0, and an IT header may
// hold any bytes at 44, where S3M looks. S3M comes before XM, as the DOS
// original tried them, so that a file carrying both signatures keeps being
// taken as S3M. MOD comes last: its signature lies at 1080, inside what
// the other three formats hold anything in, and it is only four bytes.
constexpr auto kFormats = [] {
    std::array<Format, std::size(kAllFormats)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = MakeRow(kAllFormats[i]);
    return rows;
}();

// A handler's address is no constant expression to GCC under UBSan, so
// that every row has a handler is a test's check (FormatList), not this one.
static_assert([] {
    for (const Format& row : kFormats) {
        if (NameOf(row.id) != row.name) return false;
    }
    return true;
}(), "every format has a row under its own name");

}  // namespace

std::span<const Format> Table() { return kFormats; }

const Format& RowOf(FormatId id) { return kFormats[static_cast<std::size_t>(id)]; }

std::size_t ProbeWindow() {
    std::size_t window = 0;
    for (const Format& format : kFormats) window = std::max(window, format.probeWindow);
    return window;
}

Detection Detect(std::span<const std::uint8_t> first) {
    for (const Format& format : kFormats) {
        const Probe answer = format.probe(first);
        if (answer != Probe::NotThis) return {&format, answer == Probe::ThisButShort};
    }
    return {};
}

}  // namespace korven::formats
