#include "sweep_plan.h"

#include <cmath>

namespace kq6082::tools {

std::optional<std::vector<std::uint64_t>> SweepFrequencies(std::uint64_t start, std::uint64_t stop,
                                                           std::uint32_t points,
                                                           SweepSpacing spacing) {
    if (points == 0) return std::nullopt;
    if (spacing == SweepSpacing::kLogarithmic && (start == 0 || stop == 0)) return std::nullopt;
    std::vector<std::uint64_t> frequencies;
    frequencies.reserve(points);
    const double first = static_cast<double>(start);
    const double last = static_cast<double>(stop);
    for (std::uint32_t i = 0; i < points; ++i) {
        // The ends exactly as given; the points between rounded to the nearest hertz.
        if (i == 0 || i + 1 == points) {
            frequencies.push_back(i == 0 ? start : stop);
            continue;
        }
        const double fraction = static_cast<double>(i) / (points - 1);
        const double hertz = spacing == SweepSpacing::kLinear
                                 ? first + (last - first) * fraction
                                 : first * std::pow(last / first, fraction);
        frequencies.push_back(static_cast<std::uint64_t>(std::llround(hertz)));
    }
    return frequencies;
}

}  // namespace kq6082::tools
