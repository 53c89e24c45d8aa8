/*
 * Holds what the commands share: building options, converting their text, wording errors, and
 * running a command on an instrument. RunOnInstrument is the frame for the last: it opens the
 * output file if one is named, then the session, calls the command's run function, closes the
 * session and settles on one exit status. The run functions therefore neither open nor close the
 * instrument.
 */
#include "subcommand.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "exit_status.h"
#include "interrupt.h"
#include "messages.h"
#include "values.h"

namespace kq6082::cli {

CLI::Validator NumberUpTo(std::uint64_t max, const std::string &what) {
    // max is captured by value because the validator outlives this call.
    return Accepts([max](const std::string &t) { return ParseUnsigned(t, max); }, what);
}

// For CLI11 a returned text is the error message, and an empty one means accepted.
const CLI::Validator kSerial(
    [](std::string &text) -> std::string {
        return text.empty() ? "give the instrument's serial number, not an empty string" : "";
    },
    "", "a serial number");

const CLI::Validator kHexWord = Accepts([](const std::string &t) { return ParseHexBytes({t}); },
                                        "hex bytes (two hex digits each, e.g. 21 or 0x21 or 2100)");

CLI::Option *AddSerialOption(CLI::App &command, RawArguments &raw) {
    return command
        .add_option("-s,--serial", raw.serial,
                    "serial number of the instrument; may be left out when exactly one is "
                    "attached")
        ->type_name("SERIAL")
        ->check(kSerial);
}

CLI::App &CommandGroup(CLI::App &app, const char *name, const char *description) {
    // The empty filter makes CLI11 return all subcommands defined so far; without an argument it
    // would return those parsed from the command line.
    for (CLI::App *group : app.get_subcommands({}))
        if (group->get_name() == name) return *group;
    return *app.add_subcommand(name, description);
}

// Malformed text and a number that is too large get the same message: "300" with a limit of 255
// gives "'300' is not a number 0-255".
std::uint64_t Number(const std::string &text, std::uint64_t max, const char *what) {
    const auto value = ParseUnsigned(text, max);
    if (!value) throw Invalid(what, "'" + text + "' is not a number 0-" + std::to_string(max));
    return *value;
}

std::vector<std::uint8_t> HexBytes(const std::vector<std::string> &words) {
    // Used unchecked: the words must have passed kHexWord.
    return *ParseHexBytes(std::vector<std::string_view>(words.begin(), words.end()));
}

void Error(const std::string &message) {
    std::cerr << "kq6082: " << message << "\n";
}

// Reads the last USB error when called, so call it right after the failed operation.
std::string DescribeFailure(const std::string &operation, int32_t status) {
    return tools::DescribeFailure(operation, status, kq6082_LastUsbError());
}

std::string HexAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", address);
    return text;
}

std::string RegisterName(std::uint8_t reg) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", reg);
    return text;
}

int ReportInterrupted(const std::string &what) {
    Error("interrupted: " + what);
    return InterruptedExitStatus();
}

int32_t CloseSession(tools::InstrumentSession &session) {
    // After a signal the close gets its own timeout in place of the one the session was opened
    // with.
    if (Interrupted() && session.handle() != nullptr)
        kq6082_SetTimeout(session.handle(), CloseTimeoutMs());
    return session.Close();
}

namespace {

// Not found: 3, another program holds it: 5, no lock: 6, anything else an instrument error.
int ExitStatusFor(tools::SessionFailure::Kind kind) {
    switch (kind) {
        case tools::SessionFailure::Kind::kNotFound:
            return kExitNoInstrument;
        case tools::SessionFailure::Kind::kBusy:
            return kExitBusy;
        case tools::SessionFailure::Kind::kLock:
            return kExitLock;
        default:
            return kExitInstrumentError;
    }
}

}  // namespace

int RunOnInstrument(const Request &request, int (*run)(const CommandInput &)) {
    // Opened before the instrument, so that a path that cannot be written ends the command before
    // any device is touched.
    std::optional<OutputFile> output;
    if (!request.output_path.empty()) {
        std::string error;
        output = OutputFile::Open(request.output_path, error);
        if (!output) {
            Error(error);
            return kExitUsage;
        }
        if (output->created()) RemoveOnImmediateExit(output->unfinished_path());
    }

    // Comes before the session is opened, so a signal during the opening is noticed below and the
    // command is not run.
    CatchInterrupts(request.timeout_ms);
    tools::SessionFailure failure;
    std::vector<std::string> warnings;
    const std::unique_ptr<tools::InstrumentSession> session = tools::InstrumentSession::Open(
        request.serial, {"kq6082", request.timeout_ms}, failure, warnings);
    // Printed before the session is tested, so warnings also appear when opening failed.
    for (const std::string &warning : warnings) Error("warning: " + warning);
    if (!session) {
        Error(failure.message);
        return ExitStatusFor(failure.kind);
    }
    // An interruption sets the status instead of returning, because the open session still has to
    // be closed.
    int exit_status = Interrupted() ? ReportInterrupted("before anything was done")
                                    : run({request, *session, output});
    // A failed close turns success or a warning into an error, but leaves an earlier failure's
    // status alone, since that one tells more.
    if (const int32_t closed = CloseSession(*session); closed != KQ6082_OK) {
        Error(DescribeFailure("close", closed));
        if (exit_status == kExitSuccess || exit_status == kExitWarning)
            exit_status = kExitInstrumentError;
    }
    // A failure after a signal is the stop that was asked for (its message is out).
    if (Interrupted() && exit_status != kExitSuccess && exit_status != kExitWarning)
        exit_status = InterruptedExitStatus();
    return exit_status;
}

}  // namespace kq6082::cli
