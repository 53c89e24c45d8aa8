// A state file is the command line's options written as JSON, so it is read by
// turning it back into arguments: one parser, one set of checks. Each part of the
// file takes the keys that apply there: the top level kq6082-sim's own options,
// "defaults" and each instrument the options for instruments.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "options.h"

namespace kq6082::sim_tool {
namespace {

using nlohmann::json;

// [[noreturn]] tells the compiler that control ends here, so callers need no return after it.
[[noreturn]] void refuse(const std::string &path, const std::string &message) {
    throw UsageError("--state " + path + ": " + message);
}

// "line 3, column 7: not valid JSON: unexpected '}'" for the byte (counted
// from 1) at which the JSON parser gave up.
std::string where_json_fails(const std::string &text, std::size_t byte) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "the file holds no JSON";
    const std::size_t at = byte == 0 ? 0 : byte - 1;
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::string what;
    if (at >= text.size()) {
        what = "the file ends before the JSON does";
    } else {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        char shown[16];
        // A control or non-ASCII byte is shown in hex so that it cannot garble the message. The
        // unsigned char above keeps bytes from 0x80 up from turning negative.
        if (c >= 0x20 && c < 0x7F)
            std::snprintf(shown, sizeof shown, "'%c'", c);
        else
            std::snprintf(shown, sizeof shown, "byte 0x%02x", c);
        what = std::string("unexpected ") + shown;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": not valid JSON: " + what;
}

// The part of the file being read; it decides which keys are structure and which option scope is
// accepted.
enum class Part { kTop, kDefaults, kInstrument };

// The keys that give a part its structure rather than an option.
bool structural(Part part, const std::string &key) {
    return part == Part::kTop ? key == "defaults" || key == "instruments"
                              : part == Part::kInstrument && key == "serial";
}

// Refuses a key that is no option, or one that cannot apply in this part.
void check_key(const std::string &path, Part part, const char *where, const std::string &key) {
    const OptionScope scope = option_scope("--" + key);
    // The three structure keys pass this test even when they are no options, so that a misplaced
    // one gets the more exact message below.
    if (scope == OptionScope::kUnknown && key != "serial" && key != "defaults" &&
        key != "instruments") {
        refuse(path, "unknown key \"" + key + "\" in " + where);
    }
    // The top level takes global options, the other two parts options for instruments. "serial" is
    // excluded by name at the top level, whatever scope option_scope() gives it.
    const bool fits = part == Part::kTop ? scope == OptionScope::kGlobal && key != "serial"
                                         : scope == OptionScope::kInstrument;
    if (fits) return;
    std::string place;
    // The structure keys are tested before the scope, because their advice differs from that for
    // an ordinary option.
    if (key == "serial") {
        place = "each object of \"instruments\" has its own";
    } else if (key == "defaults" || key == "instruments") {
        place = "it belongs at the top level";
    } else if (scope == OptionScope::kGlobal) {
        place = "it applies to the whole run: put it at the top level";
    } else {
        place = "it is set per instrument: put it in \"defaults\" or an instrument";
    }
    refuse(path, "\"" + key + "\" cannot apply in " + where + " (" + place + ")");
}

// {"temperature": 36.5, "deny-open": true, "stall-in-once": 3} -> --temperature 36.5 ...
void append_options(const std::string &path, const json &object, Part part, const char *where,
                    std::vector<std::string> &out) {
    if (!object.is_object()) refuse(path, std::string(where) + " must be a JSON object");
    // nlohmann::json keeps object keys sorted, so the options come out in alphabetical order and
    // not in the order of the file.
    for (const auto &[key, value] : object.items()) {
        if (structural(part, key)) continue;
        check_key(path, part, where, key);
        const std::string option = "--" + key;
        if (value.is_boolean()) {
            // A flag set to false adds nothing, just as if the key were absent.
            if (value.get<bool>()) out.push_back(option);
        } else if (value.is_string()) {
            // Joining with "=" keeps the value in the same argument, even if it holds spaces or
            // starts with "--".
            out.push_back(option + "=" + value.get<std::string>());
        } else if (value.is_number()) {
            out.push_back(option + "=" + value.dump());
        } else if (value.is_array()) {
            // repeatable options, e.g. "cal-word": ["4=100", "8=200"]
            for (const json &item : value) {
                // Each item becomes an option of its own, in list order, and an empty list adds
                // none. Booleans, nulls and nested values have no such form and are refused.
                if (!item.is_string() && !item.is_number()) {
                    refuse(path, "\"" + key + "\" must list strings or numbers");
                }
                out.push_back(option + "=" +
                              (item.is_string() ? item.get<std::string>() : item.dump()));
            }
        } else {
            refuse(path, "\"" + key + "\" must be a string, number, boolean or list");
        }
    }
}

}  // namespace

std::vector<std::string> state_file_arguments(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        refuse(path, std::string("cannot read it: ") + std::strerror(errno));
    // On Linux a directory can be opened for reading and fails only at the first read, so it is
    // refused here with the system's own text for that error.
    if (S_ISDIR(info.st_mode))
        refuse(path, std::string("cannot read it: ") + std::strerror(EISDIR));
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse(path, std::string("cannot read it: ") + std::strerror(errno));
    // Reads the raw bytes, white space included, so that the parser's error position fits this
    // text.
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    json state;
    try {
        state = json::parse(text);
    } catch (const json::parse_error &error) {
        // A parse error carries the byte where it happened; the handler after it covers the
        // library's other exceptions, which have no position to show.
        refuse(path, where_json_fails(text, error.byte));
    } catch (const json::exception &) {
        refuse(path, "not valid JSON");
    }
    std::vector<std::string> out;
    // The order of the output matters: options for the whole run and for every instrument come
    // before the first --serial. With "defaults" holding "temperature": 36.5 and one instrument
    // "A" with "deny-open": true, the result is --temperature=36.5 --serial=A --deny-open. This
    // call also refuses a state that is not an object, which the lookups below rely on.
    append_options(path, state, Part::kTop, "the file's top level", out);
    if (state.contains("defaults")) {
        append_options(path, state["defaults"], Part::kDefaults, "\"defaults\"", out);
    }
    if (state.contains("instruments")) {
        if (!state["instruments"].is_array()) refuse(path, "\"instruments\" must be a list");
        for (const json &instrument : state["instruments"]) {
            // Checked before the get below, which would otherwise throw the JSON library's
            // exception instead of a UsageError.
            if (!instrument.is_object() || !instrument.contains("serial") ||
                !instrument["serial"].is_string()) {
                refuse(path, "every instrument needs a \"serial\" string");
            }
            // The serial goes out ahead of the object's other keys, so that the options after it
            // belong to this instrument; append_options() skips the key as structure.
            out.push_back("--serial=" + instrument["serial"].get<std::string>());
            append_options(path, instrument, Part::kInstrument, "an instrument", out);
        }
    }
    return out;
}

}  // namespace kq6082::sim_tool
