/*
 * Checks the text shown for each of the 256 byte values: none may be empty or hold a control
 * character, and a sample of them must match exact glyphs.
 */
#include <gtest/gtest.h>

#include "platform/cp437.h"

namespace {

TEST(Cp437, NoByteBecomesAControlCharacter) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int byte = 0; byte < 256; ++byte) {
        std::string_view glyph = korven::cp437::Glyph(static_cast<std::uint8_t>(byte));
        ASSERT_FALSE(glyph.empty()) << byte;
        // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative and pass.
        for (unsigned char c : glyph) {
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << byte;
        }
        // No C1 controls (U+0080 to U+009F, UTF-8 C2 80 to C2 9F) either.
        if (glyph.size() == 2 && static_cast<unsigned char>(glyph[0]) == 0xC2) {
            EXPECT_GE(static_cast<unsigned char>(glyph[1]), 0xA0) << "byte " << byte;
        }
    }
}

TEST(Cp437, GlyphsOfTheTextScreen) {
    struct Case {
        std::uint8_t byte;
        const char* glyph;
    };
    const Case cases[] = {
        {0x00, " "}, {0x01, "☺"}, {0x0A, "◙"}, {0x0D, "♪"}, {0x1B, "←"}, {0x1F, "▼"}, {' ', " "},
        {'A', "A"},  {'~', "~"},  {0x7F, "⌂"}, {0x80, "Ç"}, {0xB3, "│"}, {0xDB, "█"}, {0xE1, "ß"},
        {0xFE, "■"}, {0xFF, "\u00a0"},
    };
    for (const Case& c : cases) EXPECT_EQ(korven::cp437::Glyph(c.byte), c.glyph) << int(c.byte);
}

}  // namespace
