// The animated "Press a key to continue" that ends every successful run.
#pragma once

#include <cstdint>
#include <string_view>

namespace korven {

inline constexpr std::string_view kPromptText = "Press a key to continue";

void DrawPrompt(std::uint8_t column, std::uint8_t row, std::uint8_t highlight, std::uint8_t length);

// Bounces a highlight over the prompt, centred on column 40 of the current
// row, until a key is pressed; drains every waiting key; wipes the text.
void ClosingPrompt();

// The next highlight of the bounce, turning at 1 and at length.
struct Bounce {
    int highlight;
    bool falling;
};
Bounce NextBounce(Bounce now, int length);

}  // namespace korven
