// The sweep's clock: CLOCK_MONOTONIC in nanoseconds, and a wait until an
// absolute time on it, so that a step's schedule never depends on how long
// the steps before it took.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace kq6082::operations {

inline constexpr std::uint64_t kNanosecondsPerSecond = 1000000000u;

inline std::uint64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Deadlines saturate instead of wrapping: a run of many long dwells ends
// up waiting "forever", never at a time in the past.
constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Returns when the monotonic clock reaches `deadline`; at once when it has
// already passed. A signal handler's interruption is waited out.
inline void SleepUntil(std::uint64_t deadline) {
    if (MonotonicNanoseconds() >= deadline) return;
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline / kNanosecondsPerSecond);
    until.tv_nsec = static_cast<long>(deadline % kNanosecondsPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace kq6082::operations
