#include "progress_bar.h"

#include <unistd.h>

#include <cmath>

namespace kq6082::cli {
namespace {

constexpr int kBarWidth = 24;

std::string Duration(double seconds) {
    const long whole = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

std::string RenderProgress(const std::string &label, std::uint64_t done, std::uint64_t total,
                           double elapsed_seconds) {
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string text =
        label + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] ";
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%3d%%  %llu/%llu B", static_cast<int>(fraction * 100),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    text += numbers;
    if (elapsed_seconds > 0 && done > 0) {
        const double rate = done / elapsed_seconds;
        std::snprintf(numbers, sizeof numbers, "  %.1f KiB/s", rate / 1024);
        text += numbers;
        text += "  " + Duration(static_cast<double>(total - done) / rate) + " left";
    }
    return text;
}

ProgressBar::ProgressBar(std::string label, std::uint64_t total, bool enabled, std::FILE *out)
    : label_(std::move(label)),
      total_(total),
      enabled_(enabled),
      out_(out),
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
    std::fputs(("\r" + RenderProgress(label_, done, total_, elapsed) + "\033[K").c_str(), out_);
    std::fflush(out_);
    drawn_ = true;
}

bool ProgressWanted() {
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace kq6082::cli
