// The exit statuses of kq6082, shared by every command (documented in
// --help, the man page and the README).
#pragma once

namespace kq6082::cli {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitInstrumentError = 1,  // the instrument or a transfer failed (also a file write)
    kExitUsage = 2,            // bad arguments: nothing was sent to any instrument
    kExitNoInstrument = 3,     // no such instrument, none attached, or several and no -s
    kExitWarning = 4,          // done, with a warning (frequency above 6 GHz)
    kExitBusy = 5,             // another program holds the instrument
    kExitLock = 6,             // the lock directory or lock file cannot be used
    kExitInterrupted = 130,    // Ctrl-C: stopped between two transactions (128 + SIGINT)
};

// The table above as text for --help.
inline constexpr const char *kExitStatusText =
    "Exit status:\n"
    "  0    success\n"
    "  1    instrument or transfer error (the message names the operation and the status)\n"
    "  2    usage error: bad arguments or unusable files; nothing was sent to any instrument\n"
    "  3    no such instrument: none attached, the serial is not attached, or several are\n"
    "       attached and -s is missing (the message lists them)\n"
    "  4    warning: done, but the frequency lies above 6 GHz\n"
    "  5    instrument busy: another program (named in the message) is using it\n"
    "  6    the instrument cannot be locked: the lock directory (KQ6082_LOCK_DIR) or the\n"
    "       lock file cannot be used (the message names the cause)\n"
    "  128+N  stopped by signal N between two transactions, instrument closed: 130 Ctrl-C\n"
    "       (SIGINT), 143 SIGTERM, 129 SIGHUP\n";

}  // namespace kq6082::cli
