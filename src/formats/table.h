// The formats KORVEN knows, as rows of one table below both programs: a
// name, the header's size, how many first bytes the probe looks at, the
// probe, and the handler that takes the module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/run.h"
#include "formats/list.h"
#include "formats/probe.h"

namespace korven::formats {

struct Format {
    FormatId id;
    const char* name;            // as players name it: "it", "s3m", "xm"
    std::size_t headerSize;      // bytes the handler reads from offset 0
    std::size_t probeWindow;     // first bytes the probe needs to decide
    Probe (*probe)(std::span<const std::uint8_t> first);
    void (*handler)(Run& run);
};

std::span<const Format> Table();

// The row of one format.
const Format& RowOf(FormatId id);

// The most first bytes any probe looks at.
std::size_t ProbeWindow();

// The first row whose probe takes these bytes (nullptr when none does),
// and whether the file is cut short inside that format's header.
struct Detection {
    const Format* format = nullptr;
    bool cutShort = false;
};
Detection Detect(std::span<const std::uint8_t> first);

}  // namespace korven::formats
