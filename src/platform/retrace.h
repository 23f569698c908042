// A steady virtual vertical retrace, in place of the display adapter's: ticks
// on a fixed grid of a monotonic clock at the VGA text-mode rate of 70 Hz.
#pragma once

#include <cstdint>

namespace korven::retrace {

constexpr double kDefaultRate = 70.0;

// Sleeps until the next tick of the grid: at most one period, never a spin.
// The grid starts at the first call, so frames never drift.
void WaitRetrace();

// The tick period in nanoseconds. KORVEN_RETRACE_HZ in the environment
// replaces the rate, for tests that need the prompt to run fast.
std::int64_t PeriodNanoseconds();

}  // namespace korven::retrace
