// What a format's probe says of a file's first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace korven::formats {

enum class Probe {
    NotThis,       // not this format
    This,          // this format, its whole header there
    ThisButShort,  // this format's signature, in a file shorter than its header
};

// `signature` at `at` decides; a file that holds it but ends before
// `headerSize` bytes is a module cut short.
inline Probe ProbeSignature(std::span<const std::uint8_t> first, std::size_t at, std::string_view signature,
                            std::size_t headerSize) {
    if (first.size() < at + signature.size() ||
        std::memcmp(first.data() + at, signature.data(), signature.size()) != 0) {
        return Probe::NotThis;
    }
    return first.size() < headerSize ? Probe::ThisButShort : Probe::This;
}

}  // namespace korven::formats
