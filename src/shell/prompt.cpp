#include "shell/prompt.h"

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/retrace.h"

namespace korven {

constexpr int kRetracesPerFrame = 4;
constexpr int kRetracesPerWipedLetter = 2;
constexpr int kCentreColumn = 40;

void DrawPrompt(std::uint8_t column, std::uint8_t row, std::uint8_t highlight, std::uint8_t length) {
    console::GoToColumnRow(column, row);
    console::SetForeground(12);
    console::SetBackground(0);
    for (int i = 1; i <= length; ++i) {
        if (i == highlight) {
            console::SetForeground(15);
            console::WriteChar(static_cast<std::uint8_t>(kPromptText[i - 1]));
            console::SetForeground(9);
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
    const int row = console::CurrentRow();
    const int length = static_cast<int>(kPromptText.size());
    const int column = kCentreColumn - length / 2;
    Bounce bounce{1, false};

    // A key is noticed only between frames: a frame under way is finished.
    while (!keyboard::KeyWaiting()) {
        for (int i = 0; i < kRetracesPerFrame; ++i) retrace::WaitRetrace();
        bounce = NextBounce(bounce, length);
        DrawPrompt(static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row),
                   static_cast<std::uint8_t>(bounce.highlight), static_cast<std::uint8_t>(length));
    }
    while (keyboard::KeyWaiting()) keyboard::ReadKey();

    for (int i = 1; i <= length; ++i) {
        console::GoToColumnRow(column + i - 1, row);
        for (int wait = 0; wait < kRetracesPerWipedLetter; ++wait) retrace::WaitRetrace();
        console::WriteChar(' ');
    }
    console::Flush();
}

}  // namespace korven
