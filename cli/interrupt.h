// Ctrl-C (SIGINT), SIGTERM and SIGHUP while an instrument is open: the handler
// only notes the signal, and the command stops at the next transaction boundary,
// closes the instrument and exits with 128 + the signal's number. A transaction
// cut in half would leave its reply queued in the instrument.
//
// A transfer to an instrument that does not answer lasts until the timeout, so
// the first signal says at once how long that can be; a second Ctrl-C ends the
// program at once (130), without closing the instrument.
#pragma once

#include <cstdint>
#include <string>

namespace kq6082::cli {

// Installs the handlers for the rest of the process; `timeout_ms` is the
// transfer timeout the first signal's notice names.
void CatchInterrupts(std::uint32_t timeout_ms);

// True once one of the signals arrived.
bool Interrupted();

// 128 + the number of the first signal that arrived (130 for Ctrl-C).
int InterruptedExitStatus();

// A file this run created and has not completed: removed when a second Ctrl-C
// ends the program at once. Empty: none.
void RemoveOnImmediateExit(const std::string &path);

}  // namespace kq6082::cli
