/*
 * Buffers text for standard output and draws a one-line progress display on standard error. Begin
 * starts a count, Step raises it, and Draw formats it for Show, which marks the line visible until
 * Clear. Before writing to a terminal, Flush clears that line, since both streams can share the
 * screen. A failed write is kept in error_ and stops later ones.
 */
#include "survey/output.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/processes.h"

namespace korven::survey {

void Progress::Begin(const char* what, std::uint64_t total) {
    // Only the pointer is kept, so the text must outlive the drawing.
    what_ = what;
    total_ = total;
    done_ = 0;
    start_ = Clock::now();
    last_ = Clock::time_point{};
}

void Progress::Draw(bool force) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    char line[160];
    int length = std::snprintf(line, sizeof line, "%s %" PRIu64, what_, done_);
    if (total_ > 0) length += std::snprintf(line + length, sizeof line - length, " of %" PRIu64, total_);
    length += std::snprintf(line + length, sizeof line - length, " files, %.0f files/s", rate);
    // The test total_ >= done_ keeps the unsigned subtraction from wrapping. With 700 of 1000 done
    // in 175 seconds the rate is 4, 300 / 4 + 0.5 is cut to 75, and the line ends in "1:15 left".
    if (total_ >= done_ && rate > 0 && done_ > 0) {
        const auto left = static_cast<unsigned long>(static_cast<double>(total_ - done_) / rate + 0.5);
        length += std::snprintf(line + length, sizeof line - length, ", %lu:%02lu left", left / 60, left % 60);
    }
    Show(std::string(line, static_cast<std::size_t>(length)));
}

void Progress::Show(const std::string& text) {
    if (!shown_) return;
    // One cell short of the width: a line that fills the last column would
    // leave the cursor waiting to wrap on some terminals, and a line that
    // wraps leaves its first row behind at the next redraw.
    const unsigned columns = processes::TerminalColumns(STDERR_FILENO);
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    processes::WriteAll(STDERR_FILENO, "\r\x1b[K" + text.substr(0, room));
    visible_ = true;
}

void Progress::Clear() {
    if (!visible_) return;
    processes::WriteAll(STDERR_FILENO, "\r\x1b[K");
    visible_ = false;
    // Forgetting the last redraw lets the next Draw show the line without waiting out the 100 ms.
    last_ = Clock::time_point{};
}

void Output::Add(const std::string& text) {
    pending_ += text;
    if (terminal_ || pending_.size() >= 65536) Flush();
}

void Output::Flush() {
    if (pending_.empty() || Failed()) return;
    if (terminal_) progress_.Clear();
    // EIO stands in when errno is 0, because Failed() reads a zero error_ as success.
    if (!processes::WriteAll(STDOUT_FILENO, pending_)) error_ = errno != 0 ? errno : EIO;
    pending_.clear();
}

bool Output::PipeClosed() const { return error_ == EPIPE; }

}  // namespace korven::survey
