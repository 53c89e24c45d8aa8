/*
 * Computes a sweep's points in one pass, taking the ends as given and deriving each point between
 * from its index alone, so rounding errors do not add up along the sweep.
 */
#include "sweep_plan.h"

#include <cmath>

namespace kq6082::tools {

std::optional<std::vector<std::uint64_t>> SweepFrequencies(std::uint64_t start, std::uint64_t stop,
                                                           std::uint32_t points,
                                                           SweepSpacing spacing) {
    if (points == 0) return std::nullopt;
    const bool logarithmic = spacing == SweepSpacing::kLogarithmic;
    if (logarithmic && (start == 0 || stop == 0)) return std::nullopt;
    std::vector<std::uint64_t> frequencies;
    frequencies.reserve(points);
    const std::uint64_t last = points > 1 ? points - 1 : 1;
    for (std::uint64_t i = 0; i < points; ++i) {
        // The ends exactly as given; the points between rounded to the nearest hertz.
        if (i == 0) {
            frequencies.push_back(start);
        } else if (i == last) {
            frequencies.push_back(stop);
        } else if (logarithmic) {
            // A falling sweep just has a ratio below 1. From 100 to 10000 in 3 points the ratio is
            // 100 and the middle is 100 * 100^(1/2) = 1000.
            const long double ratio = static_cast<long double>(stop) / start;
            frequencies.push_back(static_cast<std::uint64_t>(
                std::llroundl(start * std::pow(ratio, static_cast<long double>(i) / last))));
        } else {
            // Exact: the span times i fits 128 bits; rounded half up.
            const bool up = stop >= start;
            const unsigned __int128 span = up ? stop - start : start - stop;
            // Adding last before dividing by 2 * last does the rounding: 0 to 5 in 3 points gives
            // (5 * 1 * 2 + 2) / 4 = 3, and 5 down to 0 gives 5 - 3 = 2.
            const auto offset = static_cast<std::uint64_t>((span * i * 2 + last) / (2 * last));
            frequencies.push_back(up ? start + offset : start - offset);
        }
    }
    return frequencies;
}

}  // namespace kq6082::tools
