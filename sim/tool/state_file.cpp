// A state file is the command line's options written as JSON, so it is read by
// turning it back into arguments: one parser, one set of checks.
#include <fstream>
#include <nlohmann/json.hpp>

#include "options.h"

namespace kq6082::sim_tool {
namespace {

using nlohmann::json;

[[noreturn]] void refuse(const std::string &path, const std::string &message) {
    throw UsageError("--state " + path + ": " + message);
}

// {"temperature": 36.5, "deny-open": true, "stall-in-once": 3} -> --temperature 36.5 ...
void append_options(const std::string &path, const json &object, const char *where,
                    std::vector<std::string> &out) {
    if (!object.is_object()) refuse(path, std::string(where) + " must be a JSON object");
    for (const auto &[key, value] : object.items()) {
        if (key == "serial" || key == "defaults" || key == "instruments") continue;
        const std::string option = "--" + key;
        if (value.is_boolean()) {
            if (value.get<bool>()) out.push_back(option);
        } else if (value.is_string()) {
            out.push_back(option + "=" + value.get<std::string>());
        } else if (value.is_number()) {
            out.push_back(option + "=" + value.dump());
        } else if (value.is_array()) {
            // repeatable options, e.g. "cal-word": ["4=100", "8=200"]
            for (const json &item : value) {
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
    std::ifstream file(path);
    if (!file) refuse(path, "cannot read it");
    json state;
    try {
        state = json::parse(file);
    } catch (const json::exception &error) {
        refuse(path, std::string("no valid JSON: ") + error.what());
    }
    std::vector<std::string> out;
    append_options(path, state, "the file", out);
    if (state.contains("defaults")) append_options(path, state["defaults"], "\"defaults\"", out);
    if (state.contains("instruments")) {
        if (!state["instruments"].is_array()) refuse(path, "\"instruments\" must be a list");
        for (const json &instrument : state["instruments"]) {
            if (!instrument.is_object() || !instrument.contains("serial") ||
                !instrument["serial"].is_string()) {
                refuse(path, "every instrument needs a \"serial\" string");
            }
            out.push_back("--serial=" + instrument["serial"].get<std::string>());
            append_options(path, instrument, "an instrument", out);
        }
    }
    return out;
}

}  // namespace kq6082::sim_tool
