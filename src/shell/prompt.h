// The animated "Press a key to continue" that ends a run on a terminal.
#pragma once

#include <string_view>

namespace korven {

inline constexpr std::string_view kPromptText = "Press a key to continue";

// The whole text at (column, row), letters before the highlight in 12,
// the highlight in 15, the rest in 9, all on 0; leaves 9 on 0 current.
void DrawPrompt(int column, int row, int highlight, int length);

// Bounces a highlight over the prompt on the current row, centred on the
// screen's width (columns 29 to 51 of 80), until a key is pressed; drains
// every waiting key; wipes the text.
//
// The program sleeps until the next frame is due (every four retraces) or a
// key comes, whichever is first: a key ends the prompt at once, and the
// frame it interrupts is not drawn. Each frame writes only the letters that
// change. A resize or a stop and continue draws the text again on the row
// the cursor is on then. A screen too narrow for the text shows what fits,
// still.
void ClosingPrompt();

// The next highlight of the bounce, turning at 1 and at length.
struct Bounce {
    int highlight;
    bool falling;
};
Bounce NextBounce(Bounce now, int length);

}  // namespace korven
