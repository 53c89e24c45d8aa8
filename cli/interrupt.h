// Ctrl-C (SIGINT), SIGTERM and SIGHUP while an instrument is open: the handler
// only notes the signal, and the command stops at the next transaction boundary,
// closes the instrument and exits with 128 + the signal's number. A transaction
// cut in half would leave its reply queued in the instrument.
//
// A transfer to an instrument that does not answer lasts until the timeout, so
// the first signal says at once how long that can be, and the close after it
// gets only what is left of that time. A second Ctrl-C ends the program at once
// (130), without closing the instrument, when a person gave it: from the
// terminal, or at least half a second after the first. A signal sent to a whole
// process group (timeout(1), a shell's job control) reaches the program twice
// within microseconds, once directly and once through a parent that passes it
// on: that is one request to stop.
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

// After a signal: the milliseconds left of what the notice promised (at least
// 1), the transfer timeout for the close.
std::uint32_t CloseTimeoutMs();

// A file this run created and has not completed: removed when a second Ctrl-C
// ends the program at once. Empty: none.
void RemoveOnImmediateExit(const std::string &path);

}  // namespace kq6082::cli
