/*
 * Turns the command line into a Request, or into an exit status when there is nothing to run.
 * ParseArguments declares the global options and lets each entry of the subcommand table add its
 * own, all writing into one RawArguments. After a successful parse, BuildRequest finds the table
 * entry for the chosen command and converts the raw strings. Parser errors are reworded by
 * UsageMessage, which looks at the commands already recognised to say what was expected, and help
 * text is wrapped by WrapHelp before printing. The order of setup matters, because subcommands
 * copy settings from the app when they are created.
 */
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
#include "kq6082.h"
#include "progress_bar.h"
#include "subcommand.h"
#include "subcommands.h"

namespace kq6082::cli {
namespace {

constexpr const char *kOverview =
    "Use a KQ6082 RF instrument from the shell: list the attached instruments, read their "
    "status, temperature, device information and RF parameters, change every setting, read "
    "and write the EEPROMs, and reach the registers directly.";

// This list is written by hand, so a new command or setting has to be added here as well as to the
// subcommand table. The gaps of two or more spaces before a description let WrapHelp find the
// column to continue in. The blank line at the end separates the list from the exit statuses that
// ParseArguments appends.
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

// Help that shows an option's value as its name alone ("--gain DB"): none of
// the parser's own marks (TEXT, REQUIRED, Excludes:, a validator's set).
class PlainHelp : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option *option) const override {
        // Positionals and flags (type size 0) show no value name.
        if (option->get_positional() || option->get_type_size() == 0) return "";
        std::string type = option->get_type_name();
        // The parser joins a check's description to the type name with a colon, so "MS:some text"
        // is cut to "MS". Without a colon, find gives npos and the whole name is kept.
        type = type.substr(0, type.find(':'));
        return type.empty() ? "" : " " + type;
    }
};

// Every command's --help ends with the exit statuses it can return.
void AppendExitStatuses(CLI::App &parent, const std::string &path = "") {
    // With an empty filter, get_subcommands returns every declared command; without an argument it
    // returns just those found on the command line. The help needs the former, ChosenPath and
    // Deepest the latter.
    for (CLI::App *command : parent.get_subcommands({})) {
        const std::string name =
            path.empty() ? command->get_name() : path + " " + command->get_name();
        const std::string footer = command->get_footer();
        // Statuses are looked up by full path, such as "eeprom read", so the recursion passes the
        // path down with it.
        const std::string statuses = ExitStatusText(name);
        command->footer(footer.empty() ? statuses : footer + "\n\n" + statuses);
        AppendExitStatuses(*command, name);
    }
}

// Follows the commands found on the command line from the top down: "kq6082 eeprom read user 0"
// gives "eeprom read". The result is empty when no command was given.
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
    // Giving the same serial number in both places is accepted; two different ones are refused
    // rather than letting one win silently.
    if (!raw.serial.empty() && !raw.global_serial.empty() && raw.serial != raw.global_serial) {
        throw Invalid("-s", "two serial numbers given (" + raw.global_serial + " and " +
                                raw.serial + "): give one");
    }
    if (!raw.serial.empty()) return raw.serial;
    if (!raw.global_serial.empty()) return raw.global_serial;
    // Reached when neither option was given, so the environment never overrides the command line.
    // An unset variable yields an empty string, the same as no serial number.
    const char *from_environment = std::getenv("KQ6082_SERIAL");
    return from_environment != nullptr ? from_environment : "";
}

Request BuildRequest(const CLI::App &app, const RawArguments &raw) {
    const std::string path = ChosenPath(app);
    for (const Subcommand *subcommand : Subcommands()) {
        if (path != subcommand->path) continue;
        Request request;
        request.command = subcommand->command;
        request.serial = ChosenSerial(raw);
        // The dereference relies on the check attached to --timeout, which has already parsed the
        // text with the same maximum. Without the option, the Request keeps its own default.
        if (!raw.timeout.empty())
            request.timeout_ms =
                static_cast<std::uint32_t>(*ParseUnsigned(raw.timeout, kMaxTimeoutMs));
        request.json = raw.json;
        request.all = raw.all;
        request.verbose = raw.verbose;
        // Runs after the common fields are filled, so a command's own step can read or change
        // them. A null pointer means the command has nothing to add.
        if (subcommand->complete != nullptr) subcommand->complete(raw, request);
        return request;
    }
    // No command, or a group without its command ("kq6082 eeprom").
    throw CLI::RequiredError(path.empty() ? "A subcommand" : path + ": a subcommand");
}

// ---------------------------------------------------------------- usage errors

// Edits between two words (for "did you mean").
std::size_t Distance(const std::string &a, const std::string &b) {
    // Keeps one row of the edit-distance table: row[j] is the cost of turning the letters of a
    // read so far into the first j letters of b. It starts as 0, 1, 2, ... because building j
    // letters from nothing takes j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three choices are deletion, insertion, and replacement, which is free when the
            // letters match. Swapped letters count as two edits: "raed" to "read" costs 2.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            // The old row[j] is the diagonal neighbour of the next column, so it has to be saved
            // before being overwritten.
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Joins the names as a phrase: "a", "a or b", "a, b or c".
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
    // Needs at least one word; UsageMessage checks for that before calling.
    const std::string &first = words.front();
    // A lone "-" is not reported as an option.
    if (first.rfind("-", 0) == 0 && first.size() > 1) return "unknown option '" + first + "'";
    if (!command.get_subcommands({}).empty()) {
        std::string text = "unknown command '" + first + "'";
        std::string closest;
        std::size_t best = 3;  // at most two edits away
        for (const CLI::App *candidate : command.get_subcommands({})) {
            const std::size_t distance = Distance(first, candidate->get_name());
            // The strict comparison keeps the first declared command when two are equally close.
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
    // The expressions follow the parser's wording exactly; a message that fits none is returned as
    // it is. The "At Most 1" pattern must precede the general one, which would also match and give
    // "takes at most 1 values". For example, "--gain: At Most 1 required but received 2" becomes
    // "--gain is given 2 times: give it once".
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
        // The words are recovered from the message text, after its first ": ". An argument that
        // itself contains spaces therefore comes back as several words.
        std::istringstream list(what.substr(colon == std::string::npos ? 0 : colon + 2));
        for (std::string word; list >> word;) words.push_back(word);
        if (!words.empty()) return Unexpected(app, words);
    }
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) {
        const CLI::App &command = Deepest(app);
        // BuildRequest's own error also contains "subcommand", and this test depends on that word.
        // For "kq6082 eeprom" the answer starts "eeprom needs a command: ".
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
        // The captured group runs up to the description, so its length is the column where
        // continuations start: "  --gain DB   RF gain" gives 2 + 9 + 3 = 14.
        if (std::smatch match; std::regex_search(line, match, kOptionLine))
            indent = static_cast<std::size_t>(match.length(1));
        // Blank lines have no indent, and a deep one would leave too little room for text. An
        // indent of 36 is kept at 80 columns (the limit is 40) but becomes 2 at 60 (the limit is
        // 30).
        if (indent == std::string::npos || indent > width / 2) indent = 2;
        while (line.size() > width) {
            std::size_t cut = line.rfind(' ', width);
            // A break at or before the indent would only produce the same line again and the loop
            // would not advance, so a word too long for the line is split at the width.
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
    // The tool's version is fixed when it is built, while the library's is asked for by a call.
    return std::string("kq6082 ") + KQ6082_TOOL_VERSION + "\nlibkq6082 " + kq6082_LibraryVersion();
}

ParseOutcome ParseArguments(int argc, const char *const *argv, std::ostream &out,
                            std::ostream &err) {
    // The options hold references to these fields, so raw has to outlive the parse and
    // BuildRequest.
    RawArguments raw;
    CLI::App app(kOverview, "kq6082");
    // A new subcommand copies the formatter and the fallthrough setting from its parent, so both
    // are set before any subcommand is added.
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

    for (const Subcommand *subcommand : Subcommands()) subcommand->add_options(app, raw);
    // Walks the commands declared so far, so it has to come after the loop that adds them.
    AppendExitStatuses(app);
    app.footer(std::string(kOperations) +
               ExitStatusText(""));  // after the subcommands, or they inherit it

    try {
        app.parse(argc, argv);
        // BuildRequest is called inside the try so that a missing command is reported in the same
        // way as the parser's own errors.
        return {BuildRequest(app, raw), kExitSuccess};
    } catch (const CLI::CallForHelp &e) {
        // Wrapped to the terminal; at most 80 columns when it is none.
        std::ostringstream help;
        // The handlers go from the most derived type to the most general: CallForHelp is a
        // Success, and Success is a ParseError. In another order, help would be treated as a usage
        // error.
        const int status = app.exit(e, help, err);
        // The width comes from the process's standard output, although the text is written to out.
        const int columns = isatty(STDOUT_FILENO) == 1 ? TerminalColumns(STDOUT_FILENO) : 80;
        out << WrapHelp(help.str(), static_cast<std::size_t>(std::min(columns, 200)));
        return {std::nullopt, status};
    } catch (const CLI::Success &e) {  // --version
        return {std::nullopt, app.exit(e, out, err)};
    } catch (const CLI::ParseError &e) {
        // Called for the message it prints; its own status is dropped, so every usage error ends
        // with kExitUsage.
        app.exit(e, out, err);
        return {std::nullopt, kExitUsage};
    }
}

}  // namespace kq6082::cli
