#include "arguments.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>

#include "exit_status.h"
#include "files.h"
#include "kq6082.h"
#include "progress_bar.h"
#include "registers.h"
#include "sweep_command.h"
#include "value_checks.h"

namespace kq6082::cli {
namespace {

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

constexpr const char *kOverview =
    "Use a KQ6082 RF instrument from the shell: list the attached instruments, read their "
    "status, temperature, device information and RF parameters, change every setting, read "
    "and write the EEPROMs, and reach the registers directly.";

constexpr const char *kOperations =
    "Operations (run 'kq6082 COMMAND --help' for the details of each):\n"
    "  list [--json]                     serial numbers of the attached instruments, and USB\n"
    "                                    devices that cannot be opened (with the fix)\n"
    "  info [--json]                     status flags, temperature, device information, RF\n"
    "                                    parameters\n"
    "  set --init MODE                   initialise the instrument (mode 0 or 1)\n"
    "  set --frequency F                 RF frequency: 2400000000, 2.4e9, 2400M, 2.4G, 2.4GHz\n"
    "  set --gain DB                     RF gain in dB (steps of 0.01 dB)\n"
    "  set --amplifier on|off            RF amplifier\n"
    "  set --path N                      RF path 0 or 1\n"
    "  set --lo-out on|off               LO output\n"
    "  set --attenuation FIRST,SECOND    RF attenuation bytes\n"
    "  set --rf-filter N / --lo-filter N RF and LO filter numbers (0-255)\n"
    "  set --dc-offset-dac SEL:CODE      DC offset DAC\n"
    "  set --linearity-dac SEL:CODE      linearity DAC\n"
    "  set --store                       make the instrument store its current state\n"
    "  eeprom read user|cal ADDR [COUNT] hex dump, or raw bytes with -o FILE (or standard\n"
    "                                    output with -o -)\n"
    "  eeprom write ADDR BYTES...|-i F   user EEPROM, optionally --verify\n"
    "  sweep --start F --stop F --points N|--step F [--spacing lin|log] [--gain DB]\n"
    "        [--dwell TIME] [--repeat N|inf] [--json]   step through frequencies on time\n"
    "  sweep --list FILE [...]           step through a CSV list of settings\n"
    "  reg read REG [ARG], reg write REG VALUE, raw BYTES...   registers and raw packets\n"
    "  doctor [--json]                   check USB access, udev rule, permissions, lock and\n"
    "                                    every attached instrument; says what to fix\n"
    "Several settings in one 'set' are applied in the order above (init first, store last). "
    "Every command that uses an instrument takes -s SERIAL, which may be left out when "
    "exactly one instrument is attached. "
    "Numbers are decimal or hex with 0x (a leading 0 is not octal).\n\n";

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

CLI::Validator NumberUpTo(std::uint64_t max, const std::string &what) {
    return Accepts([max](const std::string &t) { return ParseUnsigned(t, max); }, what);
}

const CLI::Validator kFrequency =
    Accepts([](const std::string &t) { return ParseFrequency(t); },
            "a frequency in Hz (e.g. 2400000000, 2.4e9, 2400M, 2.4G, 2.4GHz)");
const CLI::Validator kGain = Accepts(
    [](const std::string &t) { return ParseGain(t); },
    [] {
        char text[80];
        std::snprintf(text, sizeof text, "a gain in dB between %.2f and %.2f in steps of 0.01",
                      KQ6082_RF_GAIN_MIN_DB, KQ6082_RF_GAIN_MAX_DB);
        return std::string(text);
    }());
const CLI::Validator kOnOff =
    Accepts([](const std::string &t) { return ParseOnOff(t); }, "on or off");
const CLI::Validator kBytePair = Accepts([](const std::string &t) { return ParseBytePair(t); },
                                         "FIRST,SECOND with two numbers 0-255");
const CLI::Validator kDac = Accepts([](const std::string &t) { return ParseDacSetting(t); },
                                    "SELECTOR:CODE with a selector 0-255 and a code 0-65535");
const CLI::Validator kHexWord = Accepts([](const std::string &t) { return ParseHexBytes({t}); },
                                        "hex bytes (two hex digits each, e.g. 21 or 0x21 or 2100)");

// Help that shows an option's value as its name alone ("--gain DB"): none of
// the parser's own marks (TEXT, REQUIRED, Excludes:, a validator's set).
class PlainHelp : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option *option) const override {
        if (option->get_positional() || option->get_type_size() == 0) return "";
        std::string type = option->get_type_name();
        type = type.substr(0, type.find(':'));
        return type.empty() ? "" : " " + type;
    }
};

const CLI::Validator kArea = Accepts(
    [](const std::string &t) {
        return t == "user" || t == "cal" ? std::optional<int>(1) : std::nullopt;
    },
    "user or cal");

// An empty serial would read as "no serial given" and select the only instrument.
const CLI::Validator kSerial(
    [](std::string &text) -> std::string {
        return text.empty() ? "give the instrument's serial number, not an empty string" : "";
    },
    "", "a serial number");

CLI::Option *AddSerialOption(CLI::App &command, RawArguments &raw) {
    return command
        .add_option("-s,--serial", raw.serial,
                    "serial number of the instrument; may be left out when exactly one is "
                    "attached")
        ->type_name("SERIAL")
        ->check(kSerial);
}

void AddSetCommand(CLI::App &app, RawArguments &raw) {
    CLI::App &set =
        *app.add_subcommand("set", "change settings; several are applied in the order listed here");
    AddSerialOption(set, raw);
    set.add_option("--init", raw.init, "initialise the instrument (register 0x01), mode 0 or 1")
        ->type_name("MODE")
        ->check(NumberUpTo(1, "0 or 1"));
    set.add_option("--frequency", raw.frequency,
                   "RF frequency in Hz: 2400000000, 2.4e9, 2400M, 2.4G or 2.4GHz (k, M, G with "
                   "or without Hz); above 6 GHz it is set, with a warning and exit status 4")
        ->type_name("FREQUENCY")
        ->check(kFrequency);
    set.add_option("--gain", raw.gain,
                   "RF gain in dB, steps of 0.01 dB (write a negative gain as --gain=-3)")
        ->type_name("DB")
        ->check(kGain);
    set.add_option("--amplifier", raw.amplifier, "RF amplifier on or off")
        ->type_name("on|off")
        ->check(kOnOff);
    set.add_option("--path", raw.path, "RF path, 0 or 1")
        ->type_name("N")
        ->check(NumberUpTo(1, "0 or 1"));
    set.add_option("--lo-out", raw.lo_out, "LO output on or off")
        ->type_name("on|off")
        ->check(kOnOff);
    set.add_option("--attenuation", raw.attenuation,
                   "RF attenuation: the first and the second byte (0-255 each)")
        ->type_name("FIRST,SECOND")
        ->check(kBytePair);
    set.add_option("--rf-filter", raw.rf_filter, "RF filter number, 0-255")
        ->type_name("N")
        ->check(NumberUpTo(0xFF, "a number 0-255"));
    set.add_option("--lo-filter", raw.lo_filter, "LO filter number, 0-255")
        ->type_name("N")
        ->check(NumberUpTo(0xFF, "a number 0-255"));
    set.add_option("--dc-offset-dac", raw.dc_offset_dac,
                   "DC offset DAC: selector 0-255 and code 0-65535")
        ->type_name("SELECTOR:CODE")
        ->check(kDac);
    set.add_option("--linearity-dac", raw.linearity_dac,
                   "linearity DAC: selector 0-255 and code 0-65535")
        ->type_name("SELECTOR:CODE")
        ->check(kDac);
    set.add_flag("--store", raw.store,
                 "make the instrument store its current state (applied last)");
}

void AddEepromCommand(CLI::App &app, RawArguments &raw) {
    CLI::App &eeprom = *app.add_subcommand(
        "eeprom", "read the user (32 KiB) or calibration (64 KiB) EEPROM, write the user EEPROM");

    CLI::App &read = *eeprom.add_subcommand(
        "read", "read COUNT bytes from ADDRESS: a hex dump, or raw bytes with -o");
    AddSerialOption(read, raw);
    read.add_option("AREA", raw.area, "user (32 KiB) or cal (64 KiB, calibration)")
        ->required()
        ->check(kArea);
    read.add_option("ADDRESS", raw.address, "first address (decimal or 0x hex)")
        ->required()
        ->type_name("")
        ->check(NumberUpTo(0xFFFF, "an address 0-0xFFFF"));
    read.add_option("COUNT", raw.count, "number of bytes, default 1")
        ->type_name("")
        ->check(NumberUpTo(kCalEepromSize, "a byte count 1-" + std::to_string(kCalEepromSize)));
    read.add_option("-o,--output", raw.output_path,
                    "write the raw bytes to FILE instead of a hex dump ('-' for standard output)")
        ->type_name("FILE");
    read.footer(
        "A long read shows its progress on standard error when that is a terminal. Ctrl-C stops "
        "it between two bytes, closes the instrument and says how many bytes were read; the "
        "output file is then left as it was. A new output file appears only when complete.");

    CLI::App &write = *eeprom.add_subcommand(
        "write", "write bytes to the user EEPROM from ADDRESS (the whole range is checked first)");
    AddSerialOption(write, raw);
    write.add_option("ADDRESS", raw.address, "first address, 0-0x7FFF")
        ->required()
        ->check(NumberUpTo(kUserEepromSize - 1, "a user EEPROM address 0-0x7FFF"));
    CLI::Option *bytes = write
                             .add_option("BYTES", raw.hex_words,
                                         "the bytes in hex: 'de ad be ef', 'deadbeef' or "
                                         "'0xde 0xad'")
                             ->check(kHexWord);
    write
        .add_option("-i,--input", raw.input_path,
                    "write the bytes of FILE ('-' for standard input)")
        ->type_name("FILE")
        ->excludes(bytes);
    write.add_flag("--verify", raw.verify, "read the bytes back afterwards and compare");
}

void AddRegisterCommands(CLI::App &app, RawArguments &raw) {
    CLI::App &reg = *app.add_subcommand("reg", "read or write a register directly (engineers)");
    reg.footer(RegisterTableText());
    CLI::App &read = *reg.add_subcommand("read", "read register REG with ARGUMENT (default 0)");
    AddSerialOption(read, raw);
    read.add_option("REG", raw.reg, "register number")->required();
    read.add_option("ARGUMENT", raw.value, "query argument (e.g. an EEPROM address)");
    read.footer(RegisterTableText());
    CLI::App &write = *reg.add_subcommand("write", "write VALUE to register REG");
    AddSerialOption(write, raw);
    write.add_option("REG", raw.reg, "register number")->required();
    write.add_option("VALUE", raw.value, "the operand")->required();
    write.footer(RegisterTableText());

    CLI::App &raw_command = *app.add_subcommand(
        "raw", "send BYTES (8 to 512) as one packet and print the instrument's reply");
    AddSerialOption(raw_command, raw);
    raw_command
        .add_option("BYTES", raw.hex_words, "the packet in hex, e.g. 21 00 00 00 00 00 00 00")
        ->required()
        ->check(kHexWord);
}

// Every command's --help ends with the exit statuses it can return.
void AppendExitStatuses(CLI::App &parent, const std::string &path = "") {
    for (CLI::App *command : parent.get_subcommands({})) {
        const std::string name =
            path.empty() ? command->get_name() : path + " " + command->get_name();
        const std::string footer = command->get_footer();
        const std::string statuses = ExitStatusText(name);
        command->footer(footer.empty() ? statuses : footer + "\n\n" + statuses);
        AppendExitStatuses(*command, name);
    }
}

CLI::ValidationError Invalid(const std::string &what, const std::string &message) {
    return CLI::ValidationError(what, message);
}

std::uint64_t Number(const std::string &text, std::uint64_t max, const char *what) {
    const auto value = ParseUnsigned(text, max);
    if (!value) throw Invalid(what, "'" + text + "' is not a number 0-" + std::to_string(max));
    return *value;
}

template <typename T, typename Parser>
std::optional<T> Optional(const std::string &text, Parser parse) {
    if (text.empty()) return std::nullopt;
    return *parse(text);  // already checked by CLI11
}

Settings ToSettings(const RawArguments &raw) {
    Settings s;
    const auto byte = [](const std::string &t) -> std::optional<std::uint8_t> {
        if (auto v = ParseUnsigned(t, 0xFF)) return static_cast<std::uint8_t>(*v);
        return std::nullopt;
    };
    s.init = Optional<std::uint8_t>(raw.init, byte);
    s.frequency = Optional<std::uint64_t>(raw.frequency, ParseFrequency);
    s.gain = Optional<float>(raw.gain, ParseGain);
    s.amplifier = Optional<bool>(raw.amplifier, ParseOnOff);
    s.path = Optional<std::uint8_t>(raw.path, byte);
    s.lo_out = Optional<bool>(raw.lo_out, ParseOnOff);
    s.attenuation = Optional<std::pair<std::uint8_t, std::uint8_t>>(raw.attenuation, ParseBytePair);
    s.rf_filter = Optional<std::uint8_t>(raw.rf_filter, byte);
    s.lo_filter = Optional<std::uint8_t>(raw.lo_filter, byte);
    s.dc_offset_dac = Optional<DacSetting>(raw.dc_offset_dac, ParseDacSetting);
    s.linearity_dac = Optional<DacSetting>(raw.linearity_dac, ParseDacSetting);
    s.store = raw.store;
    const bool any = s.init || s.frequency || s.gain || s.amplifier || s.path || s.lo_out ||
                     s.attenuation || s.rf_filter || s.lo_filter || s.dc_offset_dac ||
                     s.linearity_dac || s.store;
    if (!any) throw Invalid("set", "nothing to set: give at least one setting (see --help)");
    return s;
}

std::vector<std::uint8_t> HexBytes(const std::vector<std::string> &words) {
    return *ParseHexBytes(std::vector<std::string_view>(words.begin(), words.end()));
}

void CompleteEepromRead(const RawArguments &raw, Request &request) {
    request.area = raw.area == "cal" ? EepromArea::kCalibration : EepromArea::kUser;
    const std::uint32_t size = request.area == EepromArea::kUser ? kUserEepromSize : kCalEepromSize;
    request.address = static_cast<std::uint32_t>(Number(raw.address, size - 1, "ADDRESS"));
    request.count =
        raw.count.empty() ? 1 : static_cast<std::uint32_t>(Number(raw.count, size, "COUNT"));
    if (request.count == 0) throw Invalid("COUNT", "at least one byte");
    if (request.address + request.count > size) {
        throw Invalid("eeprom read", std::to_string(request.count) + " bytes from address " +
                                         std::to_string(request.address) + " run past the end (" +
                                         raw.area + " EEPROM is " + std::to_string(size) +
                                         " bytes)");
    }
    request.output_path = raw.output_path;
}

void CompleteEepromWrite(const RawArguments &raw, Request &request) {
    request.address =
        static_cast<std::uint32_t>(Number(raw.address, kUserEepromSize - 1, "ADDRESS"));
    request.verify = raw.verify;
    const std::size_t room = kUserEepromSize - request.address;
    if (!raw.input_path.empty()) {
        std::string error;
        auto bytes = ReadInputFile(raw.input_path, room, error);
        if (!bytes) throw Invalid("--input", error);
        request.bytes = std::move(*bytes);
    } else if (!raw.hex_words.empty()) {
        request.bytes = HexBytes(raw.hex_words);
    } else {
        throw Invalid("eeprom write", "give the bytes to write, or -i FILE");
    }
    if (request.bytes.empty()) throw Invalid("eeprom write", "there are no bytes to write");
    if (request.bytes.size() > room) {
        throw Invalid("eeprom write",
                      "the bytes run past the end of the 32768-byte user EEPROM (at most " +
                          std::to_string(room) + " fit from address " +
                          std::to_string(request.address) + ")");
    }
}

void CompleteRegRead(const RawArguments &raw, Request &request) {
    const std::uint64_t number = Number(raw.reg, 0xFF, "REG");
    const std::optional<ReadRegister> reg = FindReadRegister(number);
    if (!reg) {
        throw Invalid("REG", raw.reg + " is not a read register (see 'kq6082 reg read --help')");
    }
    request.reg = reg->number;
    const std::uint64_t max = tools::MaxOperand(reg->argument_bytes);
    request.value = raw.value.empty() ? 0 : Number(raw.value, max, "ARGUMENT");
}

void CompleteRegWrite(const RawArguments &raw, Request &request) {
    const std::uint64_t number = Number(raw.reg, 0xFF, "REG");
    const std::optional<WriteRegister> reg = FindWriteRegister(number);
    if (!reg) {
        throw Invalid("REG", raw.reg + " is not a write register (see 'kq6082 reg write --help')");
    }
    request.reg = reg->number;
    request.value = Number(raw.value, tools::MaxOperand(reg->operand_bytes), "VALUE");
}

void CompleteRaw(const RawArguments &raw, Request &request) {
    request.bytes = HexBytes(raw.hex_words);
    // A shorter packet leaves the instrument waiting for the rest of a command.
    if (request.bytes.size() < kMinRawBytes || request.bytes.size() > kMaxRawBytes) {
        throw Invalid("raw", "a packet has " + std::to_string(kMinRawBytes) + " to " +
                                 std::to_string(kMaxRawBytes) + " bytes, not " +
                                 std::to_string(request.bytes.size()) +
                                 " (the instrument reads commands of 8 bytes)");
    }
}

// Which subcommand ran, and how to finish its request.
struct CommandEntry {
    const char *path;  // "eeprom read"
    Command command;
    void (*complete)(const RawArguments &, Request &);
};

const CommandEntry kCommands[] = {
    {"list", Command::kList, nullptr},
    {"info", Command::kInfo, nullptr},
    {"set", Command::kSet,
     [](const RawArguments &raw, Request &r) { r.settings = ToSettings(raw); }},
    {"eeprom read", Command::kEepromRead, CompleteEepromRead},
    {"eeprom write", Command::kEepromWrite, CompleteEepromWrite},
    {"reg read", Command::kRegRead, CompleteRegRead},
    {"reg write", Command::kRegWrite, CompleteRegWrite},
    {"raw", Command::kRaw, CompleteRaw},
    {"doctor", Command::kDoctor, nullptr},
    {"sweep", Command::kSweep,
     [](const RawArguments &raw, Request &r) { r.sweep = CompleteSweepPlan(raw.sweep); }},
};

std::string ChosenPath(const CLI::App &app) {
    std::string path;
    for (const CLI::App *command = &app;;) {
        const auto chosen = command->get_subcommands();
        if (chosen.empty()) return path;
        command = chosen.front();
        path += (path.empty() ? "" : " ") + command->get_name();
    }
}

// -s after the command, -s before it, or KQ6082_SERIAL.
std::string ChosenSerial(const RawArguments &raw) {
    if (!raw.serial.empty() && !raw.global_serial.empty() && raw.serial != raw.global_serial) {
        throw Invalid("-s", "two serial numbers given (" + raw.global_serial + " and " +
                                raw.serial + "): give one");
    }
    if (!raw.serial.empty()) return raw.serial;
    if (!raw.global_serial.empty()) return raw.global_serial;
    const char *from_environment = std::getenv("KQ6082_SERIAL");
    return from_environment != nullptr ? from_environment : "";
}

Request BuildRequest(const CLI::App &app, const RawArguments &raw) {
    const std::string path = ChosenPath(app);
    for (const CommandEntry &entry : kCommands) {
        if (path != entry.path) continue;
        Request request;
        request.command = entry.command;
        request.serial = ChosenSerial(raw);
        if (!raw.timeout.empty())
            request.timeout_ms =
                static_cast<std::uint32_t>(*ParseUnsigned(raw.timeout, kMaxTimeoutMs));
        request.json = raw.json;
        request.all = raw.all;
        request.verbose = raw.verbose;
        if (raw.all && !raw.global_serial.empty())
            throw Invalid("--all", "--all reads every instrument: leave out -s");
        if (entry.complete != nullptr) entry.complete(raw, request);
        return request;
    }
    // No command, or a group without its command ("kq6082 eeprom").
    throw CLI::RequiredError(path.empty() ? "A subcommand" : path + ": a subcommand");
}

// ---------------------------------------------------------------- usage errors

// Edits between two words (for "did you mean").
std::size_t Distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string CommandNames(const CLI::App &command) {
    std::string names;
    const auto subcommands = command.get_subcommands({});
    for (std::size_t i = 0; i < subcommands.size(); ++i) {
        names += (i == 0                        ? ""
                  : i + 1 == subcommands.size() ? " or "
                                                : ", ") +
                 subcommands[i]->get_name();
    }
    return names;
}

const CLI::App &Deepest(const CLI::App &app) {
    const CLI::App *command = &app;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    return *command;
}

// Arguments left over: a misspelled command, an unknown option, or one too many.
std::string Unexpected(const CLI::App &app, std::vector<std::string> words) {
    std::reverse(words.begin(), words.end());  // the parser keeps them last first
    const CLI::App &command = Deepest(app);
    const std::string &first = words.front();
    if (first.rfind("-", 0) == 0 && first.size() > 1) return "unknown option '" + first + "'";
    if (!command.get_subcommands({}).empty()) {
        std::string text = "unknown command '" + first + "'";
        std::string closest;
        std::size_t best = 3;  // at most two edits away
        for (const CLI::App *candidate : command.get_subcommands({})) {
            const std::size_t distance = Distance(first, candidate->get_name());
            if (distance < best) best = distance, closest = candidate->get_name();
        }
        if (!closest.empty()) return text + "; did you mean '" + closest + "'?";
        return text + " (the commands: " + CommandNames(command) + ")";
    }
    std::string list;
    for (const std::string &word : words) list += (list.empty() ? "'" : " '") + word + "'";
    return "too many arguments: " + list;
}

// The argument parser's own messages, in the tool's words. A message of ours
// (a value check) passes unchanged.
std::string UsageMessage(const CLI::App &app, const CLI::Error &error) {
    const std::string what = error.what();
    struct Pattern {
        std::regex match;
        const char *replacement;
    };
    static const Pattern kPatterns[] = {
        {std::regex(R"(^(\S+): \d+ required (\S+) missing$)"), "$1 needs a value ($2)"},
        {std::regex(R"(^(\S+): At Most 1 required but received (\d+)$)"),
         "$1 is given $2 times: give it once"},
        {std::regex(R"(^(\S+): At Most (\d+) required but received (\d+)$)"),
         "$1 takes at most $2 values, not $3"},
        {std::regex(R"(^(\S+) excludes (\S+)$)"), "give $1 or $2, not both"},
        {std::regex(R"(^(\S+) requires (\S+)$)"), "$1 needs $2 as well"},
    };
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr) {
        std::vector<std::string> words;
        const auto colon = what.find(": ");
        std::istringstream list(what.substr(colon == std::string::npos ? 0 : colon + 2));
        for (std::string word; list >> word;) words.push_back(word);
        if (!words.empty()) return Unexpected(app, words);
    }
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) {
        const CLI::App &command = Deepest(app);
        if (what.find("subcommand") != std::string::npos) {
            return (&command == &app ? std::string("give a command: ")
                                     : command.get_name() + " needs a command: ") +
                   CommandNames(command);
        }
        const auto is = what.find(" is required");
        if (is != std::string::npos) return what.substr(0, is) + " is missing";
    }
    for (const Pattern &pattern : kPatterns) {
        if (std::regex_match(what, pattern.match))
            return std::regex_replace(what, pattern.match, pattern.replacement);
    }
    return what;
}

// Lines longer than `width` broken at spaces; a continuation starts under the
// description of an option line ("  --gain DB   RF gain ...") or under the
// line's own text.
std::string WrapHelp(const std::string &text, std::size_t width) {
    static const std::regex kOptionLine(R"(^(\s+\S.*?\s{2,})\S)");
    std::string wrapped;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::size_t indent = line.find_first_not_of(' ');
        if (std::smatch match; std::regex_search(line, match, kOptionLine))
            indent = static_cast<std::size_t>(match.length(1));
        if (indent == std::string::npos || indent > width / 2) indent = 2;
        while (line.size() > width) {
            std::size_t cut = line.rfind(' ', width);
            if (cut == std::string::npos || cut <= indent) cut = width;
            wrapped += line.substr(0, cut) + "\n";
            const std::size_t rest = line.find_first_not_of(' ', cut);
            line = std::string(indent, ' ') + (rest == std::string::npos ? "" : line.substr(rest));
        }
        wrapped += line + "\n";
    }
    return wrapped;
}

// "kq6082 eeprom read": where the user was when the error came.
std::string CommandLine(const CLI::App &app) {
    std::string line = "kq6082";
    for (const CLI::App *command = &app; !command->get_subcommands().empty();) {
        command = command->get_subcommands().front();
        line += " " + command->get_name();
    }
    return line;
}

}  // namespace

std::string VersionText() {
    return std::string("kq6082 ") + KQ6082_TOOL_VERSION + "\nlibkq6082 " + kq6082_LibraryVersion();
}

ParseOutcome ParseArguments(int argc, const char *const *argv, std::ostream &out,
                            std::ostream &err) {
    RawArguments raw;
    CLI::App app(kOverview, "kq6082");
    app.formatter(std::make_shared<PlainHelp>());
    app.set_version_flag("--version", VersionText(), "print the tool's and the library's versions");
    app.failure_message([&app](const CLI::App *, const CLI::Error &e) {
        return "kq6082: " + UsageMessage(app, e) + "\nRun '" + CommandLine(app) +
               " --help' for usage.\n";
    });
    // Global options: before the command, or after it.
    app.fallthrough();
    app.add_option("-s,--serial", raw.global_serial,
                   "serial number of the instrument (also KQ6082_SERIAL); may be left out when "
                   "exactly one is attached")
        ->type_name("SERIAL")
        ->check(kSerial);
    app.add_flag("-v,--verbose", raw.verbose,
                 "say on standard error what was done (e.g. 'set frequency 2400000000 Hz')");
    const std::string timeout_range =
        std::to_string(kMinTimeoutMs) + "-" + std::to_string(kMaxTimeoutMs);
    app.add_option("--timeout", raw.timeout,
                   "give up on a USB transfer after MS milliseconds (" + timeout_range +
                       ", default " + std::to_string(kDefaultTimeoutMs) + ")")
        ->type_name("MS")
        ->check(Accepts(
            [](const std::string &t) {
                const auto ms = ParseUnsigned(t, kMaxTimeoutMs);
                return ms && *ms >= kMinTimeoutMs;
            },
            "a number of milliseconds " + timeout_range));

    CLI::App &list = *app.add_subcommand(
        "list", "list the attached instruments, and KQ6082 USB devices that cannot be opened");
    list.add_flag("--json", raw.json, "print JSON");
    CLI::App &info = *app.add_subcommand(
        "info", "status flags, temperature, device information and RF parameters");
    CLI::Option *info_serial = AddSerialOption(info, raw);
    info.add_flag("--json", raw.json, "print JSON (with --all an array, one object each)");
    info.add_flag("--all", raw.all, "every attached instrument, one after the other")
        ->excludes(info_serial);
    AddSetCommand(app, raw);
    AddEepromCommand(app, raw);
    AddRegisterCommands(app, raw);
    AddSerialOption(AddSweepCommand(app, raw.sweep, raw.json), raw);
    CLI::App &doctor =
        *app.add_subcommand("doctor", "check what stands between you and a working instrument");
    doctor.description(
        "Check what a KQ6082 needs on this machine: the USB library, the udev rule, the lock "
        "directory, and for every attached instrument its USB place and speed, its device "
        "node's permissions for you, a kernel driver on interface 0, its lock, and whether it "
        "opens and answers. One line per check, with the fix; the first fix to try at the end. "
        "With -s, only that instrument is checked.");
    doctor
        .add_option("-s,--serial", raw.serial, "check only the instrument with this serial number")
        ->type_name("SERIAL")
        ->check(kSerial);
    doctor.add_flag("--json", raw.json, "print JSON");
    AppendExitStatuses(app);
    app.footer(std::string(kOperations) +
               ExitStatusText(""));  // after the subcommands, or they inherit it

    try {
        app.parse(argc, argv);
        return {BuildRequest(app, raw), kExitSuccess};
    } catch (const CLI::CallForHelp &e) {
        // Wrapped to the terminal; at most 80 columns when it is none.
        std::ostringstream help;
        const int status = app.exit(e, help, err);
        const int columns = isatty(STDOUT_FILENO) == 1 ? TerminalColumns(STDOUT_FILENO) : 80;
        out << WrapHelp(help.str(), static_cast<std::size_t>(std::min(columns, 200)));
        return {std::nullopt, status};
    } catch (const CLI::Success &e) {  // --version
        return {std::nullopt, app.exit(e, out, err)};
    } catch (const CLI::ParseError &e) {
        app.exit(e, out, err);
        return {std::nullopt, kExitUsage};
    }
}

}  // namespace kq6082::cli
