// The commands: each subcommand's work, and the steps around it (the output
// file first, then the instrument's lock and open, the close at the end).
#pragma once

#include "arguments.h"

namespace kq6082::cli {

// Runs a parsed request; the exit status (exit_status.h).
int RunRequest(const Request &request);

}  // namespace kq6082::cli
