// A steady virtual vertical retrace, in place of the display adapter's: ticks
// on a fixed grid of a monotonic clock at the VGA text-mode rate of 70 Hz.
// The grid starts at the first use of any of these; tick n is due at the
// start plus n periods, so nothing drawn on it ever drifts.
#pragma once

#include <cstdint>

namespace korven::retrace {

constexpr double kDefaultRate = 70.0;

// The number of the last tick that has passed (0 at the grid's start).
std::int64_t CurrentTick();
// When tick n is due, in nanoseconds of the monotonic clock.
std::int64_t TickTime(std::int64_t tick);
// What was drawn goes out, then one sleep until tick n; at once if it has
// passed. Signals do not cut it short.
void SleepUntilTick(std::int64_t tick);
// Nanoseconds of the monotonic clock.
std::int64_t Now();

// The tick period in nanoseconds. KORVEN_RETRACE_HZ in the environment
// replaces the rate, for tests that need the prompt to run fast.
std::int64_t PeriodNanoseconds();

}  // namespace korven::retrace
