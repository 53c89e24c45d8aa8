/*
 * Writes leveled lines to stderr: an atomic threshold filters them without locking, then a mutex
 * keeps lines from different threads apart.
 */
#include "logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kq6082::scpid {
namespace {

std::atomic<LogLevel> g_level{LogLevel::kInfo};
std::mutex g_output;

// Indexed by the LogLevel value, so the order must match the enum.
constexpr const char *kLevelNames[] = {"error", "warning", "info", "debug"};

}  // namespace

void SetLogLevel(LogLevel level) {
    g_level = level;
}

bool LogEnabled(LogLevel level) {
    return level <= g_level.load();
}

void Log(LogLevel level, std::string_view text) {
    if (!LogEnabled(level)) return;
    std::lock_guard<std::mutex> lock(g_output);
    std::fprintf(stderr, "kq6082-scpid: %s: %.*s\n", kLevelNames[static_cast<int>(level)],
                 static_cast<int>(text.size()), text.data());
}

std::string Printable(std::string_view bytes, std::size_t limit) {
    std::string text;
    for (const char c : bytes) {
        // Tested before a byte is added, so an escape may overshoot: 199 characters plus \x0A give
        // 203.
        if (text.size() >= limit) return text + "...";
        const auto byte = static_cast<unsigned char>(c);
        // Escaping the backslash too keeps a client's literal \x41 distinct from an escaped byte.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text;
}

}  // namespace kq6082::scpid
