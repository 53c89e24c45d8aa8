// Ctrl-C while an instrument is open: the handler only notes it, and the
// command stops at the next transaction boundary, closes the instrument and
// exits with status 130. A transaction cut in half would leave its reply
// queued in the instrument.
#pragma once

namespace kq6082::cli {

// Installs the SIGINT handler for the rest of the process.
void CatchInterrupts();

// True once Ctrl-C was pressed.
bool Interrupted();

}  // namespace kq6082::cli
