// The exit statuses of kq6082, shared by every command (documented in
// --help, the man page and the README).
#pragma once

#include <string>

namespace kq6082::cli {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitInstrumentError = 1,  // the instrument or a transfer failed (also a file write)
    kExitUsage = 2,            // bad arguments: nothing was sent to any instrument
    kExitNoInstrument = 3,     // no such instrument, none attached, or several and no -s
    kExitWarning = 4,          // done, with a warning (frequency above 6 GHz: set, sweep)
    kExitBusy = 5,             // another program holds the instrument
    kExitDoctorProblem = 6,    // doctor: a check found a problem, or no instrument is attached
    kExitLock = 7,             // the lock directory or lock file cannot be used
    kExitInterrupted = 130,    // Ctrl-C: stopped between two transactions (128 + SIGINT)
};

// The table above as text for --help: every status for the whole tool, or
// only those a command can return.
enum class StatusReach {
    kAll,         // every command
    kInstrument,  // commands that open an instrument
    kSet,         // set and sweep
    kDoctor,      // doctor only
};

struct ExitStatusLine {
    StatusReach reach;
    const char *text;
};

inline constexpr ExitStatusLine kExitStatusLines[] = {
    {StatusReach::kAll, "  0    success\n"},
    {StatusReach::kAll,
     "  1    instrument or transfer error (the message names the operation and the\n"
     "       status), or standard output cannot be written\n"},
    {StatusReach::kAll,
     "  2    usage error: bad arguments or unusable files; nothing was sent to any\n"
     "       instrument\n"},
    {StatusReach::kInstrument,
     "  3    no such instrument: none attached, the serial is not attached, or\n"
     "       several are attached and -s is missing (the message lists them)\n"},
    {StatusReach::kSet, "  4    warning: done, but a frequency lies above 6 GHz\n"},
    {StatusReach::kInstrument,
     "  5    instrument busy: another program or a kernel driver (named in the\n"
     "       message) is using it\n"},
    {StatusReach::kDoctor,
     "  6    doctor: a check found a problem, or no instrument is attached (the\n"
     "       first fix to try is printed last)\n"},
    {StatusReach::kInstrument,
     "  7    the instrument cannot be locked: the lock directory (KQ6082_LOCK_DIR)\n"
     "       or the lock file cannot be used (the message names the cause)\n"},
    {StatusReach::kInstrument,
     "  128+N  stopped by signal N between two transactions, instrument closed:\n"
     "       130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP\n"},
};

// `command`: "" for the whole tool, else the command's path ("eeprom read").
inline std::string ExitStatusText(const std::string &command) {
    const bool instrument = !command.empty() && command != "list" && command != "eeprom" &&
                            command != "reg" && command != "doctor";
    const bool group = command == "eeprom" || command == "reg";
    std::string text = "Exit status:\n";
    for (const ExitStatusLine &line : kExitStatusLines) {
        const bool shown =
            command.empty() ||
            (line.reach == StatusReach::kAll &&
             (!group || line.text[2] == '0' || line.text[2] == '2')) ||
            (line.reach == StatusReach::kInstrument && instrument) ||
            (line.reach == StatusReach::kSet && (command == "set" || command == "sweep")) ||
            (line.reach == StatusReach::kDoctor && command == "doctor");
        if (shown) text += line.text;
    }
    return text;
}

}  // namespace kq6082::cli
