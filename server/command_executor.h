// Runs one program message: parses it, finds each unit in the command tree
// (relative to the previous unit's path first, as SCPI does, then from the
// root), checks its parameter count and runs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command_call.h"

namespace kq6082::scpid {

// The answer line (queries' answers joined by ';', no newline), or nothing
// when the message held no query that answered.
std::optional<std::string> ExecuteMessage(std::string_view message, InstrumentApi &instrument,
                                          InstrumentState &state, ClientStatus &status,
                                          const CancelCheck &cancelled = {});

}  // namespace kq6082::scpid
