#include "platform/retrace.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "platform/console.h"

namespace korven::retrace {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t ComputePeriod() {
    double rate = kDefaultRate;
    if (const char* text = std::getenv("KORVEN_RETRACE_HZ")) {
        char* end = nullptr;
        double wanted = std::strtod(text, &end);
        if (end != text && wanted >= 1.0 && wanted <= 100000.0) rate = wanted;
    }
    return static_cast<std::int64_t>(static_cast<double>(kNanosecondsPerSecond) / rate + 0.5);
}

std::int64_t gridStart = -1;

std::int64_t GridStart() {
    if (gridStart < 0) gridStart = Now();
    return gridStart;
}

}  // namespace

std::int64_t Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

std::int64_t PeriodNanoseconds() {
    static const std::int64_t period = ComputePeriod();
    return period;
}

std::int64_t CurrentTick() {
    const std::int64_t start = GridStart();
    return (Now() - start) / PeriodNanoseconds();
}

std::int64_t TickTime(std::int64_t tick) { return GridStart() + tick * PeriodNanoseconds(); }

void SleepUntilTick(std::int64_t tick) {
    console::Flush();  // what was drawn is on screen before the wait
    const std::int64_t due = TickTime(tick);
    const timespec at{static_cast<time_t>(due / kNanosecondsPerSecond),
                      static_cast<long>(due % kNanosecondsPerSecond)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        // A signal (Ctrl-C, a resize) woke us early; the next console
        // operation deals with it, the tick stays where it is.
    }
}

}  // namespace korven::retrace
