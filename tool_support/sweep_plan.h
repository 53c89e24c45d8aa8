// The frequencies of a sweep from a start to a stop frequency, for every
// front end that offers one (the SCPI server's SWEep mode; the points then
// go to the library's sweep engine, kq6082_RunSweep, which does the
// stepping).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kq6082::tools {

enum class SweepSpacing { kLinear, kLogarithmic };

// `points` frequencies from `start` to `stop` (either may be the higher), both ends
// included, in whole Hz: equal steps (linear, exact, the steps between rounded half away
// from `start`) or equal ratios (logarithmic). One point is `start` alone. Nothing when there is no
// such sweep: no points, or a logarithmic sweep from or to 0 Hz.
std::optional<std::vector<std::uint64_t>> SweepFrequencies(std::uint64_t start, std::uint64_t stop,
                                                           std::uint32_t points,
                                                           SweepSpacing spacing);

}  // namespace kq6082::tools
