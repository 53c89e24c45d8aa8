// The progress of a long EEPROM transfer on standard error, with rate and
// time left, only when standard error is a terminal: one line, redrawn in place,
// never wider than the terminal, and erased when the transfer ends. Redrawn at most ten
// times a second, so that a 32 KiB read costs the same with and without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace kq6082::cli {

// What a bar counts: bytes (the default, with the rate in KiB/s) or steps.
struct ProgressUnit {
    const char *name;       // after the counts: "B"
    double per_rate_unit;   // units in one of the rate's
    const char *rate_name;  // "KiB/s"
};
inline constexpr ProgressUnit kProgressBytes{"B", 1024, "KiB/s"};
inline constexpr ProgressUnit kProgressSteps{"steps", 1, "steps/s"};

// One line of the bar, without the carriage return: label, bar, percentage,
// bytes done, rate and time left, e.g.
// "read user EEPROM [#########---------]  50%  16384/32768 B  1.0 KiB/s  0:16 left",
// at most `columns` wide (the rate, the bar's width and the label give way, in
// that order).
std::string RenderProgress(const std::string &label, std::uint64_t done, std::uint64_t total,
                           double elapsed_seconds,
                           std::size_t columns = std::numeric_limits<std::size_t>::max(),
                           const ProgressUnit &unit = kProgressBytes);

class ProgressBar {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kRedrawInterval = std::chrono::milliseconds(100);

    // Draws on `out` when `enabled`; otherwise every call does nothing.
    ProgressBar(std::string label, std::uint64_t total, bool enabled, std::FILE *out = stderr,
                const ProgressUnit &unit = kProgressBytes);
    ~ProgressBar();  // erases the bar
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    // Notes that `done` units are done; redraws when the last drawing is old enough.
    void Update(std::uint64_t done) {
        if (enabled_ && Clock::now() >= next_redraw_) Redraw(done);
    }

  private:
    void Redraw(std::uint64_t done);

    std::string label_;
    std::uint64_t total_;
    bool enabled_;
    std::FILE *out_;
    ProgressUnit unit_;
    Clock::time_point start_;
    Clock::time_point next_redraw_;
    bool drawn_ = false;
};

// The width of the terminal on `fd`; 80 when it is none (or does not say).
int TerminalColumns(int fd);

// True when progress should be shown: standard error is a terminal.
bool ProgressWanted();

}  // namespace kq6082::cli
