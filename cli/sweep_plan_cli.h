// kq6082 sweep's plan: the points the library's sweep engine steps through,
// built from the command line (--start/--stop with --points or --step,
// linear or logarithmic) or from a CSV list, and checked completely before
// any instrument is touched. Pure: no instrument, no files (the list comes
// as a stream).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq6082.h"

namespace kq6082::cli {

// The most points a plan may have (a list's rows, or a sweep's points): 48
// MB of points, and hours of stepping even at the bus's pace.
inline constexpr std::uint32_t kMaxSweepPoints = 1000000;

// The list's columns, in the order the output prints them.
inline constexpr const char *kSweepColumns[] = {
    "frequency", "gain", "attenuation1", "attenuation2", "path", "amplifier", "filter", "dwell"};

// The options as typed; empty: not given.
struct SweepArguments {
    std::string start, stop, points, step, spacing, list, gain, dwell, repeat;
};

struct SweepPlan {
    std::vector<KQ6082SweepPoint> points;
    std::uint32_t passes = 1;  // UINT32_MAX: --repeat inf, until stopped
    bool endless = false;
    std::uint32_t fields = 0;  // every KQ6082_SWEEP_* bit some point sets
    // Frequencies above the instrument's rated 6 GHz (sent as asked, with a warning).
    std::uint32_t above_rated = 0;
};

// A dwell: a number with the unit s, ms or us ("1ms", "0.5 s", "250us"; a
// bare number is seconds), exact to the microsecond, at most 2^32 - 1 us
// (about 71 minutes). Nothing for anything else.
std::optional<std::uint32_t> ParseDwell(std::string_view text);

// --repeat: a number of passes from 1, or "inf" (any case) for UINT32_MAX.
std::optional<std::uint32_t> ParseRepeat(std::string_view text);

// The frequencies of --start/--stop with `points` points: evenly spaced
// (linear) or in a constant ratio (logarithmic, both ends above 0), rounded
// to whole Hz, the ends exact. Either direction.
std::vector<std::uint64_t> SpacedFrequencies(std::uint64_t start, std::uint64_t stop,
                                             std::uint32_t points, bool logarithmic);
// start, start +- step, ... up to stop (included when the steps land on it).
// Nothing when that makes more than kMaxSweepPoints.
std::optional<std::vector<std::uint64_t>> SteppedFrequencies(std::uint64_t start,
                                                             std::uint64_t stop,
                                                             std::uint64_t step);

// The plan for the arguments; `list` is the list's text when arguments.list
// is given. Nothing, with `error` saying what is wrong in the user's words,
// when the arguments or the list are not a plan.
std::optional<SweepPlan> BuildSweepPlan(const SweepArguments &arguments, std::istream *list,
                                        std::string &error);

}  // namespace kq6082::cli
