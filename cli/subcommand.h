// What every subcommand's file is made of, and what they share. A subcommand
// (list_command.cpp, set_command.cpp, ...) declares its CLI11 options, turns
// what was typed into its part of the Request (a usage error when it is
// wrong), and runs; subcommands.cpp lists them all in one table.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "files.h"
#include "locked_session.h"
#include "sweep_plan_cli.h"
#include "value_checks.h"

namespace kq6082::cli {

// The command line as CLI11 fills it: text, turned into a Request once the
// whole line has parsed.
struct RawArguments {
    std::string serial;
    std::string global_serial;  // -s before the command
    bool all = false;
    bool verbose = false;
    std::string timeout;
    bool json = false;
    // set
    std::string init, frequency, gain, amplifier, path, lo_out, attenuation, rf_filter, lo_filter,
        dc_offset_dac, linearity_dac;
    bool store = false;
    // eeprom
    std::string area, address, count, output_path, input_path;
    std::vector<std::string> hex_words;
    bool verify = false;
    // reg
    std::string reg, value;
    SweepArguments sweep;
};

struct CommandInput;

// One subcommand: where it sits on the command line, its options, the
// checks that finish its request, and its run.
struct Subcommand {
    const char *path;  // "eeprom read"
    Command command;
    // Adds the subcommand and its options under `app` (the tool itself; a
    // command of a group such as "eeprom" finds or adds its group).
    void (*add_options)(CLI::App &app, RawArguments &raw);
    // Fills the subcommand's part of the request; throws CLI::ValidationError
    // for what the option checks cannot see. Null: nothing to do.
    void (*complete)(const RawArguments &raw, Request &request);
    // The run, for a command that opens no instrument or decides itself;
    // null for one that works on one instrument (below).
    int (*run)(const Request &request);
    // The run on the one instrument that RunOnInstrument opened for it.
    int (*run_on_instrument)(const CommandInput &input);
};

// The subcommands, one file each.
extern const Subcommand kListCommand;
extern const Subcommand kInfoCommand;
extern const Subcommand kSetCommand;
extern const Subcommand kEepromReadCommand;
extern const Subcommand kEepromWriteCommand;
extern const Subcommand kRegReadCommand;
extern const Subcommand kRegWriteCommand;
extern const Subcommand kRawCommand;
extern const Subcommand kSweepCommand;
extern const Subcommand kDoctorCommand;

// ---------------------------------------------------------------- options

// A CLI11 check made of one of our parsers: the text is accepted when the
// parser gives a value.
template <typename Parser>
CLI::Validator Accepts(Parser parse, std::string what) {
    return CLI::Validator(
        [parse, what](std::string &text) -> std::string {
            return parse(text) ? std::string() : "'" + text + "' is not " + what;
        },
        "", what);
}

CLI::Validator NumberUpTo(std::uint64_t max, const std::string &what);

// An empty serial would read as "no serial given" and select the only instrument.
extern const CLI::Validator kSerial;
extern const CLI::Validator kHexWord;

// -s SERIAL on a command that uses an instrument.
CLI::Option *AddSerialOption(CLI::App &command, RawArguments &raw);

// The group (e.g. "eeprom") under `app`, added with `description` if it is not there yet.
CLI::App &CommandGroup(CLI::App &app, const char *name, const char *description);

// ---------------------------------------------------------------- checks

inline CLI::ValidationError Invalid(const std::string &what, const std::string &message) {
    return CLI::ValidationError(what, message);
}

// `text` as a number 0-max, else a usage error naming `what`.
std::uint64_t Number(const std::string &text, std::uint64_t max, const char *what);

// Hex words already checked by kHexWord, as bytes.
std::vector<std::uint8_t> HexBytes(const std::vector<std::string> &words);

// ---------------------------------------------------------------- runs

// "kq6082: message" on standard error.
void Error(const std::string &message);

// The failure of the library call just made, in the core's words.
std::string DescribeFailure(const std::string &operation, int32_t status);

// "0x0010", "0x1A": an EEPROM address and a register number as messages show them.
std::string HexAddress(std::uint32_t address);
std::string RegisterName(std::uint8_t reg);

// "interrupted: what"; the exit status of the stop.
int ReportInterrupted(const std::string &what);

// What a command that works on one instrument gets.
struct CommandInput {
    const Request &request;
    const tools::InstrumentSession &session;
    std::optional<OutputFile> &output;  // eeprom read -o
};

// Closes the instrument; after a signal, within what its notice promised.
int32_t CloseSession(tools::InstrumentSession &session);

// The steps around a command on one instrument: the output file first (when
// the request names one; a file that cannot be written is found before a
// long read, not after), then the instrument's lock and open, `run`, and the
// close at the end. The exit status.
int RunOnInstrument(const Request &request, int (*run)(const CommandInput &));

}  // namespace kq6082::cli
