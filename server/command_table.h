// The command tree: every command the server understands, as a table.
#pragma once

#include <cstddef>
#include <vector>

#include "command_call.h"
#include "header_pattern.h"

namespace kq6082::scpid {

// What *IDN? answers before the serial number, and what the web pages show.
inline constexpr const char *kMaker = "KQ";
inline constexpr const char *kModel = "KQ6082";

struct CommandSpec {
    const char *header;  // "[SOURce:]FREQuency[:CW]", or "*IDN"
    bool query;
    std::size_t min_parameters;
    std::size_t max_parameters;
    bool needs_instrument;  // refused with -241 while the instrument is missing
    void (*run)(Call &call);
    const SettingBounds *bounds = nullptr;  // a numeric setting's MINimum, MAXimum, DEFault
};

const std::vector<CommandSpec> &CommandTable();
// A diagnostic command that reaches registers past the library's checks (protected unless
// the server allows diagnostics).
bool IsDiagnostic(const CommandSpec &entry);
// A setting refused with -221 while a list or sweep runs (queries are answered).
bool RefusedDuringRun(const CommandSpec &entry);
// *OPC, *OPC? and *WAI: they wait for a run to end.
bool IsRunControl(const CommandSpec &entry);

// The table's headers compiled for matching, in the table's order.
const std::vector<HeaderPattern> &CommandPatterns();

}  // namespace kq6082::scpid
