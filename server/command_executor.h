// Runs one program message: parses it, finds each unit in the command tree
// (relative to the previous unit's path first, as SCPI does, then from the
// root), checks its parameter count and runs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command_call.h"

namespace kq6082::scpid {

// How far a message has run, when it waits for a list or sweep run to end: *OPC, *OPC?
// and *WAI wait for it (the rest of the message with them), the commands before them have
// run.
struct MessageProgress {
    std::size_t next = 0;           // the command to go on with
    std::vector<std::string> path;  // the header path it is relative to
    std::optional<std::string> answers;
    bool waiting = false;  // stopped at `next` until the run ends
};

// The answer line (queries' answers joined by ';', no newline), or nothing
// when the message held no query that answered. With `progress`, a message stops at *OPC,
// *OPC? or *WAI while a run is requested or under way (progress->waiting), and goes on from
// there when called again with the same progress.
std::optional<std::string> ExecuteMessage(std::string_view message, InstrumentApi &instrument,
                                          InstrumentState &state, ClientStatus &status,
                                          const CancelCheck &cancelled = {},
                                          MessageProgress *progress = nullptr);

}  // namespace kq6082::scpid
