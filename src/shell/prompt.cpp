#include "shell/prompt.h"

#include <algorithm>
#include <cstdint>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/retrace.h"
#include "platform/terminal.h"

namespace korven {
namespace {

constexpr int kRetracesPerFrame = 4;
constexpr int kRetracesPerWipedLetter = 2;

// The letters' colours: before the highlight, the highlight, after it.
constexpr std::uint8_t kBeforeColour = console::kLightRed;
constexpr std::uint8_t kHighlightColour = console::kWhite;
constexpr std::uint8_t kAfterColour = console::kLightBlue;

// Where the text goes on a screen `columns` wide: centred (columns 29 to 51
// of 80). A screen with no room for the text and the cursor after it gets
// what fits, from column 1, and no animation.
struct Layout {
    int column;
    int length;
    bool animated;
};

Layout LayoutFor(int columns) {
    const int length = static_cast<int>(kPromptText.size());
    if (columns > length) return {std::max(1, columns / 2 - length / 2), length, true};
    return {1, std::max(0, columns - 1), false};
}

struct Prompt {
    Layout layout;
    int row;
    Bounce bounce{1, false};
    bool drawn = false;
};

std::uint8_t ColourOf(int letter, int highlight) {
    if (letter < highlight) return kBeforeColour;
    return letter == highlight ? kHighlightColour : kAfterColour;
}

void DrawWhole(const Prompt& prompt) {
    const Layout& layout = prompt.layout;
    // Text that does not move picks out no letter.
    const int highlight = layout.animated ? prompt.bounce.highlight : layout.length + 1;
    DrawPrompt(layout.column, prompt.row, highlight, layout.length);
}

// One step of the bounce changes two letters: the one the highlight left
// and the one it reached. Nothing else is written.
void DrawStep(const Prompt& prompt, Bounce before) {
    const int first = std::min(before.highlight, prompt.bounce.highlight);
    console::GoToColumnRow(prompt.layout.column + first - 1, prompt.row);
    for (int letter = first; letter <= first + 1; ++letter) {
        console::SetForeground(ColourOf(letter, prompt.bounce.highlight));
        console::WriteChar(static_cast<std::uint8_t>(kPromptText[letter - 1]));
    }
}

// After a resize or a stop the text is drawn again on the row the cursor is
// on now, laid out for the screen's width now; whatever the terminal left of
// it on that row goes first.
void DrawAgain(Prompt& prompt) {
    console::EraseRow();
    prompt.row = console::CurrentRow();
    prompt.layout = LayoutFor(console::Columns());
    if (prompt.drawn) DrawWhole(prompt);
}

// Frames are due every four retraces of the grid. A key wakes the wait at
// once; the frame it was waiting for is then not drawn.
void Animate(Prompt& prompt) {
    const std::int64_t start = retrace::CurrentTick();
    std::int64_t frameTick = start;
    while (!keyboard::KeyWaiting()) {
        // Text that does not move is drawn once; then only a key or a
        // signal ends the wait.
        const bool frameDue = prompt.layout.animated || !prompt.drawn;
        const std::int64_t deadline = frameDue ? retrace::TickTime(frameTick + kRetracesPerFrame) : -1;
        console::Flush();
        if (keyboard::WaitForKey(deadline)) break;
        if (console::Disturbed()) {
            DrawAgain(prompt);
            continue;
        }
        if (!frameDue || retrace::Now() < deadline) continue;  // a signal that changed nothing
        // The last frame of the grid that is due; after a long stop the
        // frames missed meanwhile are not made up.
        frameTick = start + (retrace::CurrentTick() - start) / kRetracesPerFrame * kRetracesPerFrame;
        if (!prompt.layout.animated) {
            DrawWhole(prompt);
        } else {
            const Bounce before = prompt.bounce;
            prompt.bounce = NextBounce(prompt.bounce, prompt.layout.length);
            if (prompt.drawn) {
                DrawStep(prompt, before);
            } else {
                DrawWhole(prompt);
            }
        }
        prompt.drawn = true;
    }
}

// Letter by letter, two retraces each: the first blank goes at once, so the
// key shows at once, and each letter's two retraces pass before the next,
// the last one's too, so the wipe lasts its 46 retraces.
void Wipe(const Prompt& prompt) {
    // A bounce step may leave the highlight's colour current; the blanks are
    // written in the colours a whole frame leaves.
    if (prompt.drawn && prompt.layout.animated) console::SetForeground(kAfterColour);
    const std::int64_t start = retrace::CurrentTick();
    for (int i = 1; i <= prompt.layout.length; ++i) {
        if (i > 1) retrace::SleepUntilTick(start + kRetracesPerWipedLetter * (i - 1));
        if (console::Disturbed()) {
            console::EraseRow();  // the rest of the text, wherever the terminal put it
            return;
        }
        console::GoToColumnRow(prompt.layout.column + i - 1, prompt.row);
        console::WriteChar(' ');
    }
    retrace::SleepUntilTick(start + kRetracesPerWipedLetter * prompt.layout.length);
}

}  // namespace

void DrawPrompt(int column, int row, int highlight, int length) {
    console::GoToColumnRow(column, row);
    console::SetForeground(kBeforeColour);
    console::SetBackground(console::kBlack);
    for (int i = 1; i <= length; ++i) {
        if (i == highlight) {
            console::SetForeground(kHighlightColour);
            console::WriteChar(static_cast<std::uint8_t>(kPromptText[i - 1]));
            console::SetForeground(kAfterColour);
        } else {
            console::WriteChar(static_cast<std::uint8_t>(kPromptText[i - 1]));
        }
    }
}

Bounce NextBounce(Bounce now, int length) {
    if (now.falling) {
        --now.highlight;
        if (now.highlight == 1) now.falling = false;
    } else {
        ++now.highlight;
        if (now.highlight == length) now.falling = true;
    }
    return now;
}

void ClosingPrompt() {
    console::Disturbed();  // the layout is taken from the screen as it is now
    Prompt prompt{LayoutFor(console::Columns()), console::CurrentRow()};
    terminal::EraseRowOnStop(true);  // it is drawn again where the cursor is on continue
    Animate(prompt);
    while (keyboard::KeyWaiting()) keyboard::ReadKey();
    Wipe(prompt);
    console::Flush();
    terminal::EraseRowOnStop(false);
}

}  // namespace korven
