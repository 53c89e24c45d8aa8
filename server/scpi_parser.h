// The SCPI lexer and parser: one program message (a line without its
// newline) into program message units, with the header split into keywords
// and the parameters classified. No keyword is looked up here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kq6082::scpid {

enum class ParameterKind {
    kNumeric,    // decimal number (text as sent, suffix apart) or #H/#Q/#B (text in decimal)
    kCharacter,  // a word such as ON, OFF, MAX
    kString,     // "..." or '...', text without quotes, doubled quotes undone
    kBlock,      // #<n><length><bytes>, text holds the bytes
};

struct Parameter {
    ParameterKind kind;
    std::string text;
    std::string suffix;         // numeric only: the unit after the number ("GHZ"), as sent
    bool integer_only = false;  // numeric sent as #H/#Q/#B
};

struct ParsedCommand {
    bool common = false;  // *IDN? and friends
    bool rooted = false;  // the header began with ':'
    bool query = false;
    std::vector<std::string> keywords;  // "SOUR", "FREQ" (common: "IDN")
    std::vector<Parameter> parameters;
    int error = 0;       // a SCPI error number when this unit is malformed
    std::string header;  // the header as sent, for logs and error details
};

// The units of a message in order. A malformed unit is the last one: the
// rest of a message after a syntax error cannot be trusted.
std::vector<ParsedCommand> ParseMessage(std::string_view message);

}  // namespace kq6082::scpid
