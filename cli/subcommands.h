// The tool's subcommands in one table: the parser adds each one's options
// from it, and a parsed request runs through it.
#pragma once

#include <vector>

#include "arguments.h"

namespace kq6082::cli {

struct Subcommand;

// Every subcommand, in the order --help lists them.
const std::vector<const Subcommand *> &Subcommands();

// Runs a parsed request; the exit status (exit_status.h).
int RunRequest(const Request &request);

}  // namespace kq6082::cli
