// Where the survey's text goes: the progress line on standard error, and
// standard output collected into large writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korven::survey {

// The line on standard error that says how far the survey is. It is never
// wider than the terminal, so that a redraw always covers it.
class Progress {
public:
    explicit Progress(bool shown) : shown_(shown) {}

    bool Shown() const { return shown_; }
    void Begin(const char* what, std::uint64_t total);
    void Step() { ++done_; }
    // Redraws at most ten times a second, unless forced.
    void Draw(bool force = false);
    // Any text of one row (the count of files before the survey).
    void Show(const std::string& text);
    void Clear();

private:
    using Clock = std::chrono::steady_clock;
    bool shown_;
    bool visible_ = false;
    const char* what_ = "";
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_;
};

// Standard output, collected and written in large pieces, or at once on a
// terminal. A failed write ends the survey: a closed pipe (the reader had
// enough, as `| head` has) is no fault of the survey's; anything else is.
class Output {
public:
    Output(bool terminal, Progress& progress) : terminal_(terminal), progress_(progress) {}

    void Add(const std::string& text);
    void Flush();
    bool Failed() const { return error_ != 0; }
    int Error() const { return error_; }
    bool PipeClosed() const;

private:
    bool terminal_;
    Progress& progress_;
    std::string pending_;
    int error_ = 0;
};

}  // namespace korven::survey
