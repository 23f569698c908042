#include "shell/formats.h"

#include "inplace/impulse.h"
#include "inplace/scream.h"
#include "xm/extended.h"

namespace korven::formats {
namespace {

// The first row that takes a file decides. IT comes first: its signature
// is at offset 0, and an IT header may hold any bytes at 44, where S3M
// looks. S3M comes before XM, as the DOS original tried them, so that a
// file carrying both signatures keeps being taken as S3M.
constexpr Format kFormats[] = {
    {"it", kImpulseHeaderSize, ProbeImpulse, ProcessImpulse},
    {"s3m", kScreamHeaderSize, ProbeScream, ProcessScream},
    {"xm", kExtendedHeaderSize, ProbeExtended, ProcessExtended},
};

}  // namespace

std::span<const Format> Table() { return kFormats; }

const Format* Detect(std::span<const std::uint8_t> first) {
    for (const Format& format : kFormats) {
        if (format.probe(first)) return &format;
    }
    return nullptr;
}

}  // namespace korven::formats
