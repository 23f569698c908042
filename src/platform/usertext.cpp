#include "platform/usertext.h"

#include <cstdint>

namespace korven::usertext {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Marks drawn on the character before them.
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200D}, {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters and the emoji blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Code points a terminal acts on rather than shows, or that reorder the
// text around them.
constexpr Range kHidden[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x061C, 0x061C}, {0x200E, 0x200F},
    {0x202A, 0x202E}, {0x2066, 0x2069},
};

template <std::size_t N>
bool In(const Range (&ranges)[N], char32_t code) {
    for (const Range& range : ranges) {
        if (code >= range.first && code <= range.last) return true;
    }
    return false;
}

int CellsOf(char32_t code) {
    if (In(kCombining, code)) return 0;
    if (In(kWide, code)) return 2;
    return 1;
}

// Length of the well-formed UTF-8 sequence at the front of `text`, with its
// code point; 0 when the first byte does not start one.
std::size_t Decode(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

Unit Escape(std::uint8_t byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    return {std::string{'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F]}, 4};
}

}  // namespace

std::vector<Unit> Units(std::string_view text) {
    std::vector<Unit> units;
    while (!text.empty()) {
        char32_t code = 0;
        std::size_t length = Decode(text, code);
        if (length == 0 || In(kHidden, code)) {
            // Every byte of what cannot be shown is spelled out.
            const std::size_t spelled = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < spelled; ++i) units.push_back(Escape(static_cast<std::uint8_t>(text[i])));
            text.remove_prefix(spelled);
            continue;
        }
        units.push_back({std::string(text.substr(0, length)), CellsOf(code)});
        text.remove_prefix(length);
    }
    return units;
}

std::string Visible(std::string_view text) {
    std::string shown;
    for (const Unit& unit : Units(text)) shown += unit.text;
    return shown;
}

}  // namespace korven::usertext
