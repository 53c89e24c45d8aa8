/*
 * Builds a checked sweep plan from the typed options and, for a list, from the lines of a CSV
 * stream. BuildSweepPlan leads: it parses the default gain and dwell and the repeat count, takes
 * the points either from ReadList or from SweepFrequencies, and ends with a pass that gathers what
 * the points set. A refusal travels up as an empty result with its reason in `error`, and for a
 * list BuildSweepPlan puts the source's name in front. The instrument is not touched here.
 */
#include "sweep_plan_cli.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <istream>
#include <sstream>

#include "decimal.h"
#include "sweep_plan.h"
#include "values.h"

namespace kq6082::cli {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for the negative values a
// plain char can hold. The length stays the same, which ParseDwell relies on.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// ---------------------------------------------------------------- the list

enum Column { kFrequency, kGain, kAttenuation1, kAttenuation2, kPath, kAmplifier, kFilter, kDwell };
// Column's values are positions in kSweepColumns: ReadHeader casts a position to a Column, and
// ReadList looks up names by it for its messages. The two lists must keep the same order and
// length.
constexpr std::size_t kColumnCount = std::size(kSweepColumns);

std::string ColumnNames() {
    std::string names;
    for (const char *name : kSweepColumns) names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

// One CSV line's cells, each trimmed and taken out of its double quotes
// ("" inside quotes is one quote).
std::vector<std::string> SplitCells(std::string_view line) {
    // Starting with one empty cell and adding one at each unquoted comma keeps empty cells in
    // place: `1G,,"a,b"` splits into 1G, an empty cell and a,b.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Tested before the closing quote, because a doubled quote begins like one; the second
            // is skipped so that it does not end the quoted part.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    // Trimming comes after the quotes are gone, so blanks just inside quotes go too.
    for (std::string &cell : cells) cell = std::string(Trim(cell));
    return cells;
}

// The header's columns by position; nothing, with `error`, for an unknown or
// repeated name.
std::optional<std::vector<Column>> ReadHeader(const std::vector<std::string> &cells,
                                              std::string &error) {
    std::vector<Column> columns;
    bool seen[kColumnCount] = {};
    for (const std::string &cell : cells) {
        const std::string name = Lower(cell);
        const auto *found = std::find_if(std::begin(kSweepColumns), std::end(kSweepColumns),
                                         [&](const char *known) { return name == known; });
        if (found == std::end(kSweepColumns)) {
            error = "unknown column " + Quoted(cell) + " (the columns: " + ColumnNames() + ")";
            return std::nullopt;
        }
        const auto column = static_cast<Column>(found - std::begin(kSweepColumns));
        if (seen[column]) {
            error = "the column " + Quoted(cell) + " is named twice";
            return std::nullopt;
        }
        seen[column] = true;
        columns.push_back(column);
    }
    // One field bit covers both attenuations, so a point cannot set just one of them; ReadList
    // holds each row to the same rule.
    if (seen[kAttenuation1] != seen[kAttenuation2]) {
        error = "attenuation1 and attenuation2 go together: name both columns, or neither";
        return std::nullopt;
    }
    return columns;
}

// What the points share: --gain and --dwell fill a row's empty cells.
struct PointDefaults {
    // No value means a point without a gain cell leaves the gain as it is, which 0 dB could not
    // express.
    std::optional<float> gain;
    std::uint32_t dwell_us = 0;
};

// One cell into `point`; an empty string when it is good, else why not.
std::string SetCell(Column column, const std::string &cell, KQ6082SweepPoint &point) {
    const auto byte = [&](std::uint64_t max) { return ParseUnsigned(cell, max); };
    switch (column) {
        case kFrequency: {
            const auto hertz = ParseFrequency(cell);
            if (!hertz) return Quoted(cell) + " is not a frequency in Hz";
            if (*hertz > KQ6082_FREQUENCY_MAX_HZ)
                return "frequency " + Quoted(cell) +
                       " lies above the highest the instrument takes (" +
                       std::to_string(KQ6082_FREQUENCY_MAX_HZ) + " Hz)";
            point.frequency = *hertz;
            point.fields |= KQ6082_SWEEP_FREQUENCY;
            return {};
        }
        case kGain: {
            const auto gain = ParseGain(cell);
            if (!gain) return Quoted(cell) + " is not a gain in dB from -327.67 to 327.67";
            point.rf_gain = *gain;
            point.fields |= KQ6082_SWEEP_RF_GAIN;
            return {};
        }
        case kAttenuation1:
        case kAttenuation2: {
            const auto value = byte(0xFF);
            if (!value) return Quoted(cell) + " is not an attenuation byte 0-255";
            // Either column sets the shared bit, so one cell alone would pass off the other's 0 as
            // a setting. ReadList refuses such a row.
            point.rf_attenuation[column == kAttenuation1 ? 0 : 1] =
                static_cast<std::uint8_t>(*value);
            point.fields |= KQ6082_SWEEP_RF_ATTENUATION;
            return {};
        }
        case kPath: {
            const auto value = byte(1);
            if (!value) return Quoted(cell) + " is not a path, 0 or 1";
            point.rf_path = static_cast<std::uint8_t>(*value);
            point.fields |= KQ6082_SWEEP_RF_PATH;
            return {};
        }
        case kAmplifier: {
            const auto on = ParseOnOff(cell);
            if (!on) return Quoted(cell) + " is not an amplifier setting, on or off (1 or 0)";
            point.rf_amplifier = *on ? 1 : 0;
            point.fields |= KQ6082_SWEEP_RF_AMPLIFIER;
            return {};
        }
        case kFilter: {
            const auto value = byte(0xFF);
            if (!value) return Quoted(cell) + " is not a filter number 0-255";
            point.rf_filter = static_cast<std::uint8_t>(*value);
            point.fields |= KQ6082_SWEEP_RF_FILTER;
            return {};
        }
        case kDwell: {
            const auto dwell = ParseDwell(cell);
            if (!dwell) return Quoted(cell) + " is not a dwell time (e.g. 10ms, 0.5s, 250us)";
            point.dwell_us = *dwell;
            return {};
        }
    }
    return "unknown column";
}

// Turns the list into points, stopping at the first line that is wrong. The first line that is
// neither blank nor a comment is the header, and the ones after it are read by its columns.
std::optional<std::vector<KQ6082SweepPoint>> ReadList(std::istream &in,
                                                      const PointDefaults &defaults,
                                                      std::string &error) {
    std::optional<std::vector<Column>> columns;
    std::vector<KQ6082SweepPoint> points;
    // Counts blank and comment lines as well, so the number in a message matches an editor's.
    std::size_t number = 0;
    const auto fail = [&](const std::string &message) {
        // The new text is complete before it is assigned, so a caller may pass `error` itself as
        // the message, as the header check does.
        error = "line " + std::to_string(number) + ": " + message;
        return std::nullopt;
    };
    for (std::string line; std::getline(in, line);) {
        ++number;
        // The mark is not whitespace, so Trim would leave it on the first column's name, which
        // would then match no known column.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a BOM
        // This also drops the carriage return that std::getline leaves from a CRLF line.
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#') continue;  // blank lines, comments
        const std::vector<std::string> cells = SplitCells(text);
        if (!columns) {
            columns = ReadHeader(cells, error);
            if (!columns) return fail(error);
            continue;
        }
        if (cells.size() != columns->size()) {
            return fail(std::to_string(cells.size()) + " values, but the header names " +
                        std::to_string(columns->size()) + " columns");
        }
        // Checked before the row is added, so exactly kMaxSweepPoints points still pass.
        if (points.size() == kMaxSweepPoints)
            return fail("more than " + std::to_string(kMaxSweepPoints) + " points");
        // Zeroed, so no setting counts as given until a cell or a default sets its bit. A row of
        // empty cells is still a point with a dwell.
        KQ6082SweepPoint point{};
        point.dwell_us = defaults.dwell_us;
        bool attenuation[2] = {};
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (cells[i].empty()) continue;  // not set at this point
            const Column column = (*columns)[i];
            if (column == kAttenuation1 || column == kAttenuation2)
                attenuation[column == kAttenuation1 ? 0 : 1] = true;
            const std::string problem = SetCell(column, cells[i], point);
            if (!problem.empty()) return fail(kSweepColumns[column] + std::string(": ") + problem);
        }
        if (attenuation[0] != attenuation[1])
            return fail("give attenuation1 and attenuation2 together, or leave both empty");
        // Runs after the cells so that a row's own gain wins. With --gain=-3, a gain cell of 5
        // stays 5 and an empty one becomes -3; the default also applies when the list has no gain
        // column.
        if (!(point.fields & KQ6082_SWEEP_RF_GAIN) && defaults.gain) {
            point.rf_gain = *defaults.gain;
            point.fields |= KQ6082_SWEEP_RF_GAIN;
        }
        points.push_back(point);
    }
    // Asked first, because a read error ends the loop just as the end of the file does and would
    // otherwise pass for a short list.
    if (in.bad()) {
        error = "the list cannot be read";
        return std::nullopt;
    }
    if (!columns) {
        error = "the list is empty: it needs a header naming its columns (" + ColumnNames() + ")";
        return std::nullopt;
    }
    if (points.empty()) {
        error = "the list has a header but no points";
        return std::nullopt;
    }
    return points;
}

// ---------------------------------------------------------------- start/stop

std::optional<std::uint64_t> Frequency(const std::string &text, const char *option,
                                       std::string &error) {
    const auto hertz = ParseFrequency(text);
    if (!hertz) {
        error = std::string(option) + ": " + Quoted(text) + " is not a frequency in Hz";
    } else if (*hertz > KQ6082_FREQUENCY_MAX_HZ) {
        error = std::string(option) + ": " + Quoted(text) +
                " lies above the highest frequency the instrument takes (" +
                std::to_string(KQ6082_FREQUENCY_MAX_HZ) + " Hz)";
        return std::nullopt;
    }
    return hertz;
}

// Refuses missing or clashing options, then leaves the arithmetic to SteppedFrequencies or
// SpacedFrequencies. --stop may lie below --start; a stepped sweep then runs downwards.
std::optional<std::vector<std::uint64_t>> SweepFrequencies(const SweepArguments &a,
                                                           std::string &error) {
    const std::string spacing = Lower(a.spacing.empty() ? "lin" : a.spacing);
    if (spacing != "lin" && spacing != "log") {
        error = "--spacing: " + Quoted(a.spacing) + " is not lin or log";
        return std::nullopt;
    }
    if (a.start.empty() || a.stop.empty()) {
        error = "give --start and --stop (or --list FILE)";
        return std::nullopt;
    }
    // Equal means both are missing or both are given, and either is refused.
    if (a.points.empty() == a.step.empty()) {
        error = "give --points N or --step F with --start and --stop (one of them)";
        return std::nullopt;
    }
    const auto start = Frequency(a.start, "--start", error);
    if (!start) return std::nullopt;
    const auto stop = Frequency(a.stop, "--stop", error);
    if (!stop) return std::nullopt;
    const bool logarithmic = spacing == "log";
    if (logarithmic && (*start == 0 || *stop == 0)) {
        error = "--spacing log needs --start and --stop above 0 Hz";
        return std::nullopt;
    }
    if (!a.step.empty()) {
        if (logarithmic) {
            error = "--step makes even steps: it goes with --spacing lin, not log (use --points)";
            return std::nullopt;
        }
        const auto step = ParseFrequency(a.step);
        if (!step || *step == 0) {
            error = "--step: " + Quoted(a.step) + " is not a frequency step above 0 Hz";
            return std::nullopt;
        }
        // The step is above 0 by now, so an empty result can only mean too many points.
        auto stepped = SteppedFrequencies(*start, *stop, *step);
        if (!stepped) {
            error = "--step " + a.step + " makes more than " + std::to_string(kMaxSweepPoints) +
                    " points";
        }
        return stepped;
    }
    const auto points = ParseUnsigned(a.points, kMaxSweepPoints);
    if (!points || *points < 2) {
        error = "--points: " + Quoted(a.points) + " is not a number of points from 2 to " +
                std::to_string(kMaxSweepPoints);
        return std::nullopt;
    }
    return SpacedFrequencies(*start, *stop, static_cast<std::uint32_t>(*points), logarithmic);
}

}  // namespace

// Finds the unit by its suffix, in either case, and scales the number before it to microseconds:
// "10ms" gives 10000, "0.5s" gives 500000, and a bare "2" counts as seconds and gives 2000000. The
// first suffix that matches decides; a number that does not parse is refused without trying
// another unit.
std::optional<std::uint32_t> ParseDwell(std::string_view text) {
    text = Trim(text);
    struct Unit {
        const char *suffix;
        int scale;  // the power of ten that turns the number into microseconds
    };
    // Longest suffix first: "ms" and "us" end in "s".
    constexpr Unit kUnits[] = {{"ms", 3}, {"us", 0}, {"s", 6}, {"", 6}};
    const std::string lower = Lower(text);
    for (const Unit &unit : kUnits) {
        const std::string_view suffix = unit.suffix;
        if (lower.size() < suffix.size() ||
            lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string_view number = Trim(text.substr(0, text.size() - suffix.size()));
        const auto microseconds = tools::ScaleDecimal(number, unit.scale);
        // The dwell is kept as 32 bits of microseconds: 4294967295 (4294.967295 s) still fits, one
        // more is refused.
        if (!microseconds || *microseconds > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(*microseconds);
    }
    return std::nullopt;
}

// UINT32_MAX stands for no end, and BuildSweepPlan marks the plan endless by that value, whether
// it was typed as inf or as 4294967295. Zero passes are refused.
std::optional<std::uint32_t> ParseRepeat(std::string_view text) {
    if (Lower(Trim(text)) == "inf") return UINT32_MAX;
    const auto passes = ParseUnsigned(text, UINT32_MAX);
    if (!passes || *passes == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*passes);
}

std::vector<std::uint64_t> SpacedFrequencies(std::uint64_t start, std::uint64_t stop,
                                             std::uint32_t points, bool logarithmic) {
    // The plan's checks have refused what the core gives nothing for (a
    // logarithmic sweep from or to 0 Hz, fewer than 2 points).
    return tools::SweepFrequencies(
               start, stop, points,
               logarithmic ? tools::SweepSpacing::kLogarithmic : tools::SweepSpacing::kLinear)
        .value_or(std::vector<std::uint64_t>{});
}

// Steps from `start` towards `stop`, up or down. `stop` is included only when the span is a whole
// number of steps: 100 to 350 by 100 gives 100, 200, 300, and 350 down to 100 gives 350, 250, 150.
// Equal ends give one point.
std::optional<std::vector<std::uint64_t>> SteppedFrequencies(std::uint64_t start,
                                                             std::uint64_t stop,
                                                             std::uint64_t step) {
    const std::uint64_t span = stop >= start ? stop - start : start - stop;
    // The point count is span / step + 1, so a quotient of kMaxSweepPoints would already be one
    // too many. The zero test must stand before the division.
    if (step == 0 || span / step >= kMaxSweepPoints) return std::nullopt;
    std::vector<std::uint64_t> frequencies;
    for (std::uint64_t offset = 0; offset <= span; offset += step) {
        frequencies.push_back(stop >= start ? start + offset : start - offset);
        if (span - offset < step) break;  // the next would pass stop (and may wrap)
    }
    return frequencies;
}

std::optional<SweepPlan> BuildSweepPlan(const SweepArguments &a, std::istream *list,
                                        std::string &error) {
    PointDefaults defaults;
    if (!a.gain.empty()) {
        defaults.gain = ParseGain(a.gain);
        if (!defaults.gain) {
            error = "--gain: " + Quoted(a.gain) + " is not a gain in dB from -327.67 to 327.67";
            return std::nullopt;
        }
    }
    if (!a.dwell.empty()) {
        const auto dwell = ParseDwell(a.dwell);
        if (!dwell) {
            error = "--dwell: " + Quoted(a.dwell) +
                    " is not a dwell time with a unit s, ms or us, at most 4294.967295 s";
            return std::nullopt;
        }
        defaults.dwell_us = *dwell;
    }
    SweepPlan plan;
    if (!a.repeat.empty()) {
        const auto passes = ParseRepeat(a.repeat);
        if (!passes) {
            error = "--repeat: " + Quoted(a.repeat) + " is not a number of passes from 1, or inf";
            return std::nullopt;
        }
        plan.passes = *passes;
        plan.endless = *passes == UINT32_MAX;
    }

    if (!a.list.empty()) {
        // --gain, --dwell and --repeat are left out of this test, since they apply to both kinds
        // of sweep.
        if (!a.start.empty() || !a.stop.empty() || !a.points.empty() || !a.step.empty() ||
            !a.spacing.empty()) {
            error = "give --list FILE or --start/--stop, not both";
            return std::nullopt;
        }
        if (list == nullptr) {
            error = "--list: no list to read";
            return std::nullopt;
        }
        auto points = ReadList(*list, defaults, error);
        if (!points) {
            error = (a.list == "-" ? std::string("standard input") : a.list) + ": " + error;
            return std::nullopt;
        }
        plan.points = std::move(*points);
    } else {
        const auto frequencies = SweepFrequencies(a, error);
        if (!frequencies) return std::nullopt;
        for (const std::uint64_t hertz : *frequencies) {
            KQ6082SweepPoint point{};
            point.fields = KQ6082_SWEEP_FREQUENCY;
            point.frequency = hertz;
            point.dwell_us = defaults.dwell_us;
            if (defaults.gain) {
                point.fields |= KQ6082_SWEEP_RF_GAIN;
                point.rf_gain = *defaults.gain;
            }
            plan.points.push_back(point);
        }
    }
    // The union of the points' bits gives the CSV its columns, so one row with a gain is enough
    // for a gain column. Frequencies above the rated limit are counted per point, not per pass;
    // the bit is tested first because `frequency` means nothing without it.
    for (const KQ6082SweepPoint &point : plan.points) {
        plan.fields |= point.fields;
        if ((point.fields & KQ6082_SWEEP_FREQUENCY) && point.frequency > KQ6082_FREQUENCY_RATED_HZ)
            ++plan.above_rated;
    }
    return plan;
}

}  // namespace kq6082::cli
