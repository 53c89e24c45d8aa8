#include "subcommands.h"

#include "exit_status.h"
#include "subcommand.h"

namespace kq6082::cli {

const std::vector<const Subcommand *> &Subcommands() {
    // The order of --help; a command of a group (eeprom, reg) adds the group
    // the first time.
    static const std::vector<const Subcommand *> kSubcommands = {
        &kListCommand,        &kInfoCommand,    &kSetCommand,      &kEepromReadCommand,
        &kEepromWriteCommand, &kRegReadCommand, &kRegWriteCommand, &kRawCommand,
        &kSweepCommand,       &kDoctorCommand,
    };
    return kSubcommands;
}

int RunRequest(const Request &request) {
    for (const Subcommand *subcommand : Subcommands())
        if (subcommand->command == request.command)
            return subcommand->run != nullptr
                       ? subcommand->run(request)
                       : RunOnInstrument(request, subcommand->run_on_instrument);
    return kExitUsage;
}

}  // namespace kq6082::cli
