// Log lines on stderr, "kq6082-scpid: LEVEL: text", from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kq6082::scpid {

enum class LogLevel { kError, kWarning, kInfo, kDebug };

void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
void Log(LogLevel level, std::string_view text);

// A client's bytes made fit for a log line: control and non-ASCII bytes as
// \xNN, cut after `limit` characters.
std::string Printable(std::string_view bytes, std::size_t limit = 200);

}  // namespace kq6082::scpid
