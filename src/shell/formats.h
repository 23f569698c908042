// The formats KORVEN knows, as rows of one table: a name, a probe that looks
// at the file's first bytes, and the handler that takes the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/run.h"

namespace korven::formats {

struct Format {
    const char* name;            // as players name it: "it", "s3m", "xm"
    std::size_t headerSize;      // bytes the handler reads from offset 0
    bool (*probe)(std::span<const std::uint8_t> first);
    void (*handler)(Run& run);
};

// The most bytes any probe looks at.
constexpr std::size_t kProbeSize = 192;

std::span<const Format> Table();

// The first row whose probe takes these bytes, or nullptr.
const Format* Detect(std::span<const std::uint8_t> first);

}  // namespace korven::formats
