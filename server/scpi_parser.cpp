/*
 * Splits one message into units with a single cursor over its text. ParseMessage skips white space
 * and empty units, then lets one shared UnitParser read a header and, after white space, a
 * comma-separated parameter list up to the next ';' or the end. A parse step that fails stores an
 * error number in the command and returns false; that result passes up to ParseMessage, which
 * keeps the failed command and stops. The parser only views the message, so the message must
 * outlive it, while the commands own copies of their text.
 */
#include "scpi_parser.h"

#include <cstdint>
#include <limits>

#include "scpi_status.h"

namespace kq6082::scpid {
namespace {

// Exactly 12 characters still pass. The limit holds for header keywords, character parameters and
// suffixes alike.
constexpr std::size_t kMaxKeywordLength = 12;

// The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and count
// as white space.
bool IsWhitespace(char c) {
    // IEEE 488.2 white space: every control character but newline, and space.
    return c != '\n' && static_cast<unsigned char>(c) <= 0x20;
}
bool IsAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsKeywordChar(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '_';
}

// Parses one unit at a time; each step either advances or records an error.
class UnitParser {
  public:
    explicit UnitParser(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    // The '\0' returned at the end can also be a real byte of the message, so callers that must
    // tell the two apart ask AtEnd() as well.
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    void SkipWhitespace() {
        while (!AtEnd() && IsWhitespace(text_[pos_])) ++pos_;
    }
    bool Take(char c) {
        if (Peek() != c || AtEnd()) return false;
        ++pos_;
        return true;
    }

    // Fills command; false with command.error set on a malformed unit.
    bool ParseUnit(ParsedCommand &command) {
        const std::size_t header_start = pos_;
        if (!ParseHeader(command)) return false;
        // Copied as sent, with any '*', ':' and '?'. A unit whose header is malformed returns
        // before this, so its header stays empty even if some keywords were already stored.
        command.header = std::string(text_.substr(header_start, pos_ - header_start));
        if (AtEnd() || Peek() == ';') return true;
        // Parameters need white space after the header: "FREQ?5" stops at the '5' and gives -102.
        if (!IsWhitespace(Peek())) return Fail(command, BadCharacter(Peek()));
        SkipWhitespace();
        if (AtEnd() || Peek() == ';') return true;
        for (;;) {
            Parameter parameter;
            if (!ParseParameter(command, parameter)) return false;
            command.parameters.push_back(std::move(parameter));
            SkipWhitespace();
            if (AtEnd() || Peek() == ';') return true;
            if (!Take(',')) return Fail(command, kInvalidSeparator);
            SkipWhitespace();
            // Catches "1," and "1,,2" as a missing parameter. A comma before the first parameter
            // does not get here; ParseParameter rejects it as a syntax error.
            if (AtEnd() || Peek() == ';' || Peek() == ',') return Fail(command, kMissingParameter);
        }
    }

  private:
    // Control characters and bytes from 0x7F up give -101; a printable character in the wrong
    // place gives -102.
    static int BadCharacter(char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte >= 0x7F ? kInvalidCharacter : kSyntaxError;
    }
    static bool Fail(ParsedCommand &command, int error) {
        command.error = error;
        return false;
    }

    // Takes the longest run of allowed characters and checks its length afterwards. With
    // letters_only, "*IDN2" yields the keyword "IDN" and leaves the '2' for ParseUnit to reject.
    bool ParseKeyword(ParsedCommand &command, bool letters_only) {
        if (!IsAlpha(Peek())) return Fail(command, AtEnd() ? kSyntaxError : BadCharacter(Peek()));
        const std::size_t start = pos_;
        while (!AtEnd() && (letters_only ? IsAlpha(Peek()) : IsKeywordChar(Peek()))) ++pos_;
        if (pos_ - start > kMaxKeywordLength) return Fail(command, kProgramMnemonicTooLong);
        command.keywords.emplace_back(text_.substr(start, pos_ - start));
        return true;
    }

    // A common header is '*' and a single keyword, with no ':' path. Otherwise each ':' must be
    // followed by a keyword, so "SOUR:" fails, while ":SOUR:FREQ?" sets rooted and query and
    // stores two keywords.
    bool ParseHeader(ParsedCommand &command) {
        if (Take('*')) {
            command.common = true;
            if (!ParseKeyword(command, true)) return false;
        } else {
            command.rooted = Take(':');
            if (!ParseKeyword(command, false)) return false;
            while (Take(':')) {
                if (!ParseKeyword(command, false)) return false;
            }
        }
        command.query = Take('?');
        return true;
    }

    // The first character alone decides the kind, and the cursor is left just behind the
    // parameter. ParseUnit then checks what follows.
    bool ParseParameter(ParsedCommand &command, Parameter &parameter) {
        const char c = Peek();
        if (c == '"' || c == '\'') return ParseString(command, parameter);
        if (c == '#') return ParseHash(command, parameter);
        if (IsDigit(c) || c == '+' || c == '-' || c == '.') return ParseDecimal(command, parameter);
        if (IsAlpha(c)) {
            parameter.kind = ParameterKind::kCharacter;
            const std::size_t start = pos_;
            while (!AtEnd() && IsKeywordChar(Peek())) ++pos_;
            if (pos_ - start > kMaxKeywordLength) return Fail(command, kProgramMnemonicTooLong);
            parameter.text = std::string(text_.substr(start, pos_ - start));
            return true;
        }
        return Fail(command, BadCharacter(c));
    }

    bool ParseString(ParsedCommand &command, Parameter &parameter) {
        const char quote = text_[pos_++];
        parameter.kind = ParameterKind::kString;
        for (;;) {
            if (AtEnd()) return Fail(command, kInvalidStringData);
            const char c = text_[pos_++];
            if (c == quote) {
                // A doubled quote stands for one: Take consumes the second and the first is
                // appended below, so 'it''s' becomes it's. The other kind of quote is plain text
                // here.
                if (!Take(quote)) return true;
            }
            parameter.text += c;
        }
    }

    bool ParseHash(ParsedCommand &command, Parameter &parameter) {
        ++pos_;  // '#'
        const char c = Peek();
        if (c >= '1' && c <= '9') {
            ++pos_;
            const std::size_t digits = static_cast<std::size_t>(c - '0');
            // Both length checks compare with what remains instead of adding to pos_, so a large
            // declared length cannot overflow the sum. In "#210" followed by ten bytes, the 2
            // announces two length digits and the 10 the byte count.
            if (text_.size() - pos_ < digits) return Fail(command, kInvalidBlockData);
            std::size_t length = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                const char d = text_[pos_++];
                if (!IsDigit(d)) return Fail(command, kInvalidBlockData);
                length = length * 10 + static_cast<std::size_t>(d - '0');
            }
            if (text_.size() - pos_ < length) return Fail(command, kInvalidBlockData);
            parameter.kind = ParameterKind::kBlock;
            parameter.text = std::string(text_.substr(pos_, length));
            pos_ += length;
            return true;
        }
        int base = 0;
        if (c == 'H' || c == 'h') base = 16;
        if (c == 'Q' || c == 'q') base = 8;
        if (c == 'B' || c == 'b') base = 2;
        // '#0' (an indefinite block) is not accepted: its end is only the connection's end.
        if (base == 0) return Fail(command, c == '0' ? kInvalidBlockData : kSyntaxError);
        ++pos_;
        std::uint64_t value = 0;
        std::size_t count = 0;
        for (; !AtEnd() && IsKeywordChar(Peek()); ++pos_, ++count) {
            const char d = Peek();
            // Setting bit 0x20 lowers the letter, so 'F' and 'f' both give 15. An underscore
            // becomes 99, which is too large for every base.
            const int digit = IsDigit(d) ? d - '0' : IsAlpha(d) ? (d | 0x20) - 'a' + 10 : 99;
            if (digit >= base) return Fail(command, kInvalidCharacterInNumber);
            // Tested before multiplying, since the product would wrap silently. Sixteen F digits
            // after #H just fit in 64 bits and a seventeenth fails; leading zeros cost nothing.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
                return Fail(command, kTooManyDigits);
            }
            value = value * base + static_cast<std::uint64_t>(digit);
        }
        if (count == 0) return Fail(command, kNumericDataError);
        parameter.kind = ParameterKind::kNumeric;
        parameter.text = std::to_string(value);
        parameter.integer_only = true;
        return true;
    }

    bool ParseDecimal(ParsedCommand &command, Parameter &parameter) {
        const std::size_t start = pos_;
        if (Peek() == '+' || Peek() == '-') ++pos_;
        std::size_t digits = 0;
        for (; IsDigit(Peek()) && !AtEnd(); ++pos_) ++digits;
        if (Take('.')) {
            for (; IsDigit(Peek()) && !AtEnd(); ++pos_) ++digits;
        }
        // Digits on both sides of the point are counted together, so "5." and ".5" are numbers but
        // "." and "+" are not.
        if (digits == 0) return Fail(command, kNumericDataError);
        if (Peek() == 'e' || Peek() == 'E') {
            // An exponent, unless this 'E' starts a suffix such as "EV".
            std::size_t look = pos_ + 1;
            if (look < text_.size() && (text_[look] == '+' || text_[look] == '-')) ++look;
            if (look < text_.size() && IsDigit(text_[look])) {
                pos_ = look;
                while (!AtEnd() && IsDigit(Peek())) ++pos_;
            }
        }
        parameter.kind = ParameterKind::kNumeric;
        parameter.text = std::string(text_.substr(start, pos_ - start));
        // White space may stand between number and suffix, as in "1.5 GHZ". If no letter follows,
        // the cursor goes back, so "12 5" is reported by ParseUnit as an invalid separator and not
        // below as a bad number.
        const std::size_t before_suffix = pos_;
        SkipWhitespace();
        if (IsAlpha(Peek())) {
            const std::size_t suffix_start = pos_;
            while (!AtEnd() && IsAlpha(Peek())) ++pos_;
            parameter.suffix = std::string(text_.substr(suffix_start, pos_ - suffix_start));
            if (parameter.suffix.size() > kMaxKeywordLength) return Fail(command, kInvalidSuffix);
        } else {
            pos_ = before_suffix;
        }
        // Catches what is glued to the number or suffix, such as "12_3" or "5V2".
        if (!AtEnd() && IsKeywordChar(Peek())) return Fail(command, kInvalidCharacterInNumber);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<ParsedCommand> ParseMessage(std::string_view message) {
    std::vector<ParsedCommand> commands;
    UnitParser parser(message);
    for (;;) {
        parser.SkipWhitespace();
        if (parser.AtEnd()) break;
        if (parser.Peek() == ';') {
            // An empty unit (";;" or a leading ';') carries nothing.
            parser.Take(';');
            continue;
        }
        ParsedCommand command;
        const bool ok = parser.ParseUnit(command);
        // Stored before ok is tested, so the caller receives the malformed unit with its error as
        // the last element.
        commands.push_back(std::move(command));
        if (!ok) break;
        parser.Take(';');
    }
    return commands;
}

}  // namespace kq6082::scpid
