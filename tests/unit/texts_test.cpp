/*
 * Pins exact results of small text helpers: hexadecimal digits and bytes, the banner's width and
 * opening, and the prompt's moving highlight. The tests share no state; the prompt test feeds each
 * Bounce into the next call, so its frames must run in order.
 */
#include <gtest/gtest.h>

#include "shell/prompt.h"
#include "core/hex.h"
#include "shell/texts.h"

namespace {

TEST(Hex, DigitsAndBytes) {
    // Just the low four bits count: 0x3C gives C, and 16 (0x10) wraps to 0.
    EXPECT_EQ(korven::HexDigit(0x3C), 'C');
    EXPECT_EQ(korven::HexDigit(16), '0');
    EXPECT_EQ(korven::HexDigit(0x0F), 'F');
    EXPECT_EQ(korven::HexByte(0x0A), "0A");
    EXPECT_EQ(korven::HexByte(255), "FF");
    EXPECT_EQ(korven::HexByte(0), "00");
    EXPECT_EQ(korven::HexByte(0x2A), "2A");
}

TEST(Banner, FillsOneRowWithTheBetaSign) {
    EXPECT_EQ(korven::kBannerLead.size() + korven::kBannerCredit.size(), 80u);
    EXPECT_EQ(korven::kBannerLead.substr(0, 13), "KORVEN v1.01\xE1");
    EXPECT_EQ(korven::kBannerLead.back(), ' ');
}

TEST(Prompt, HighlightBouncesOverTheTextIn44Frames) {
    const int length = static_cast<int>(korven::kPromptText.size());
    ASSERT_EQ(length, 23);
    std::vector<int> seen;
    korven::Bounce bounce{1, false};
    // One frame more than the cycle of 22 steps out and 22 back, so the restart shows.
    for (int frame = 0; frame < 45; ++frame) {
        bounce = korven::NextBounce(bounce, length);
        seen.push_back(bounce.highlight);
    }
    EXPECT_EQ(seen[0], 2);    // the first frame picks out the r of Press
    EXPECT_EQ(seen[21], 23);  // the far end, once
    EXPECT_EQ(seen[22], 22);
    EXPECT_EQ(seen[43], 1);   // letter 1 only on the way back
    EXPECT_EQ(seen[44], 2);   // and the cycle starts again
    EXPECT_EQ(std::count(seen.begin(), seen.begin() + 44, 23), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.begin() + 44, 1), 1);
}

}  // namespace
