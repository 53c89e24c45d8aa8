/*
 * Draws one progress line on a terminal, redraws it in place and erases it at the end.
 * RenderProgress does the layout from plain values, without touching clock or terminal; Redraw
 * feeds it the elapsed time and the terminal's width and writes the result. Redraw also sets the
 * time before which Update in the header draws nothing more, and marks that a line is on the
 * screen, which is what the destructor goes by.
 */
#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kq6082::cli {
namespace {

constexpr std::size_t kBarWidth = 24;
constexpr std::size_t kNarrowestBar = 10;
constexpr int kColumnsWithoutTerminal = 80;

// Rounds to whole seconds and never folds minutes into hours: 15.6 gives "0:16", 3725 gives
// "62:05".
std::string Duration(double seconds) {
    const long whole = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// The fraction must lie in 0 to 1: the unfilled part is an unsigned difference. The product is cut
// down, so the last cell fills only at 1.
std::string Bar(double fraction, std::size_t width) {
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

// Characters on the screen (UTF-8 continuation bytes take no column).
std::size_t Columns(const std::string &text) {
    std::size_t columns = 0;
    for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

}  // namespace

std::string RenderProgress(const std::string &label, std::uint64_t done, std::uint64_t total,
                           double elapsed_seconds, std::size_t columns, const ProgressUnit &unit) {
    // An empty transfer counts as complete; this also keeps 0/0 out of the percentage.
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
    char text[128];
    // The cast cuts off decimals, so 32767 of 32768 still shows 99%.
    std::snprintf(text, sizeof text, "%3d%%  %llu/%llu %s", static_cast<int>(fraction * 100),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                  unit.name);
    const std::string numbers = text;
    std::string rate;
    // Both must be above zero: the rate divides by the time, and the time left divides by the
    // rate.
    if (elapsed_seconds > 0 && done > 0) {
        // 16384 of 32768 bytes after 16 s make 1024 a second: "1.0 KiB/s" and "0:16 left".
        const double per_second = done / elapsed_seconds;
        std::snprintf(text, sizeof text, "  %.1f %s", per_second / unit.per_rate_unit,
                      unit.rate_name);
        rate = text + ("  " + Duration(static_cast<double>(total - done) / per_second) + " left");
    }
    // The fullest form that fits: the bar narrows first, then the rate goes, then the
    // label, and at last only the share is left.
    for (const auto &[before, after] : {std::pair{label + " ", numbers + rate},
                                        {label + " ", numbers},
                                        {std::string(), numbers}}) {
        const std::size_t fixed = Columns(before) + 3 + Columns(after);  // brackets, space
        // Tested as a sum, so that columns - fixed below cannot wrap. With the header's example in
        // 79 columns, fixed is 17 + 3 + 41 = 61, which leaves a bar of 18.
        if (fixed + kNarrowestBar > columns) continue;
        return before + Bar(fraction, std::min(kBarWidth, columns - fixed)) + " " + after;
    }
    // The first four characters are the percentage, as in " 50%".
    return numbers.substr(0, std::min<std::size_t>(4, columns));
}

// The first drawing is due one interval after the start, so a transfer that ends sooner shows
// nothing. start_ must stay declared before next_redraw_, which is computed from it.
ProgressBar::ProgressBar(std::string label, std::uint64_t total, bool enabled, std::FILE *out,
                         const ProgressUnit &unit)
    : label_(std::move(label)),
      total_(total),
      enabled_(enabled),
      out_(out),
      unit_(unit),
      start_(Clock::now()),
      next_redraw_(start_ + kRedrawInterval) {}

ProgressBar::~ProgressBar() {
    if (!drawn_) return;
    std::fputs("\r\033[K", out_);  // leave the line clean for what follows
    std::fflush(out_);
}

void ProgressBar::Redraw(std::uint64_t done) {
    const Clock::time_point now = Clock::now();
    next_redraw_ = now + kRedrawInterval;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // One column stays free: a line that fills the last one wraps on some terminals.
    const std::size_t columns = static_cast<std::size_t>(TerminalColumns(fileno(out_))) - 1;
    // The erase sequence at the end removes what a longer previous line left to the right.
    std::fputs(
        ("\r" + RenderProgress(label_, done, total_, elapsed, columns, unit_) + "\033[K").c_str(),
        out_);
    std::fflush(out_);
    drawn_ = true;
}

int TerminalColumns(int fd) {
    winsize size{};
    // A width of 0 or 1 counts as unknown, so Redraw can subtract one and still have a column.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return kColumnsWithoutTerminal;
}

bool ProgressWanted() {
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace kq6082::cli
