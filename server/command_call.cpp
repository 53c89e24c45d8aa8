/*
 * Turns the parameters of one SCPI command into checked numbers, switches, choices and blocks, and
 * turns library statuses and stored settings back into SCPI errors and answers. A parser that
 * refuses a parameter reports it through Error and returns nothing, so its caller only has to
 * stop; Named is the exception and stays silent, which lets Setting, Frequency and Gain try a word
 * first and a number next. Check translates the status of a library call. Settle builds on it to
 * keep state.remembered in step with what the library accepted, and AnswerRemembered reads that
 * store.
 */
#include "command_call.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "decimal.h"
#include "kq6082.h"
#include "value_checks.h"

namespace kq6082::scpid {
namespace {

// "-327.67 to 327.67 dB", from the header's limits.
std::string GainRange() {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f to %.2f dB", KQ6082_RF_GAIN_MIN_DB,
                  KQ6082_RF_GAIN_MAX_DB);
    return text;
}

// The power of ten that brings a number with this suffix to the base unit of its table: hertz for
// frequencies, microseconds for dwell times.
struct Unit {
    const char *name;
    int power;  // of ten
};
constexpr Unit kFrequencyUnits[] = {{"HZ", 0}, {"KHZ", 3}, {"MHZ", 6}, {"GHZ", 9}};

// The library's statuses as SCPI errors.
struct StatusError {
    int32_t status;
    int error;
    // Check appends this to the caller's context; an empty string adds nothing, not even the
    // separating colon.
    const char *detail;
};
// A status without an entry here still fails in Check, as kExecutionError with the bare status
// number.
constexpr StatusError kStatusErrors[] = {
    {KQ6082_ERR_USB, kHardwareMissing, ""},
    {KQ6082_ERR_TRANSFER, kHardwareError, "no answer from the instrument"},  // or a stall, below
    {KQ6082_ERR_POINTER, kExecutionError, "no memory"},
    {KQ6082_ERR_EEPROM_ADDRESS, kDataOutOfRange, "EEPROM address"},
    {KQ6082_ERR_FREQUENCY_RANGE, kDataOutOfRange, "frequency"},
    {KQ6082_ERR_REGISTER, kIllegalParameterValue, "not a register for this direction"},
    {KQ6082_ERR_CANCELLED, kExecutionError, "transfer cancelled"},
};
// A failed transfer that the instrument stalled (libusb's LIBUSB_ERROR_PIPE) rather than
// left unanswered.
constexpr int32_t kLibusbPipe = -9;
constexpr const char *kStalled = "the instrument stalled the transfer";

// A decimal number with a fraction, rounded to the nearest integer as SCPI rounds a decimal
// value sent for an integer parameter (1.4 is 1, 1.5 is 2); nothing when it is no number.
std::optional<double> RoundedDecimal(std::string_view text) {
    double value = 0;
    // std::from_chars takes no leading plus sign, which is why callers pass the text through
    // WithoutPlus.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "1.5x" is refused. The finiteness test is needed because
    // std::from_chars also reads "inf" and "nan".
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    // Halves go up, for negative numbers too: 2.5 gives 3, -0.5 gives 0 and -1.5 gives -1.
    return std::floor(value + 0.5);
}

// The result is a view into the argument, valid only as long as the text behind it.
std::string_view WithoutPlus(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return text;
}

// The named values of a numeric parameter, short and long forms.
struct NamedValue {
    const char *short_form;
    const char *long_form;
    // A member pointer, so that one table serves whatever bounds the current call has.
    double SettingBounds::*value;
};
constexpr NamedValue kNamedValues[] = {
    {"MIN", "MINIMUM", &SettingBounds::minimum},
    {"MAX", "MAXIMUM", &SettingBounds::maximum},
    {"DEF", "DEFAULT", &SettingBounds::preset},
};

}  // namespace

// The pointer returned refers to an element of parameters_. An index past the end throws from at()
// rather than reporting a SCPI error.
const Parameter *Call::Numeric(std::size_t index) {
    const Parameter &parameter = parameters_.at(index);
    if (parameter.kind != ParameterKind::kNumeric) {
        Error(kDataTypeError);
        return nullptr;
    }
    return &parameter;
}

// Exact integer conversion comes first, so large values keep all their digits; only when that
// gives nothing is the text rounded through a double, and integer_only parameters never are. With
// max 10, "1.5" gives 2 and "-3" is refused.
std::optional<uint64_t> Call::Unsigned(std::size_t index, uint64_t max) {
    const Parameter *parameter = Numeric(index);
    if (!parameter) return std::nullopt;
    if (!parameter->suffix.empty()) {
        Error(kSuffixNotAllowed);
        return std::nullopt;
    }
    std::string_view text = WithoutPlus(parameter->text);
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);  // "-0" is still 0
    auto value = tools::ScaleDecimal(text, 0);
    if (!value && !parameter->integer_only) {
        // Exactly representable in a double: beyond that a fraction could not have been meant.
        constexpr double kExactLimit = 9007199254740992.0;
        // The sign is kept here, unlike in the exact attempt, so that it takes part in the
        // rounding: "-0.4" becomes 0 and is accepted, "-0.6" becomes -1 and is refused.
        const auto rounded = RoundedDecimal(WithoutPlus(parameter->text));
        if (rounded && *rounded >= 0 && *rounded < kExactLimit) {
            value = static_cast<uint64_t>(*rounded);
        } else if (rounded && *rounded == 0) {
            value = 0;
        }
    }
    // The exact attempt dropped the minus sign, so "-3" arrives here as 3; looking at the first
    // character again refuses it while letting "-0" through.
    if (!value || *value > max || (*value != 0 && parameter->text[0] == '-')) {
        Error(kDataOutOfRange, "0 to " + std::to_string(max));
        return std::nullopt;
    }
    return value;
}

// Finding nothing reports no error. A word that is not in the table, or one sent to a setting
// without bounds_, is then refused by Numeric as a wrong data type.
std::optional<double> Call::Named(std::size_t index) const {
    const Parameter &parameter = parameters_.at(index);
    if (!bounds_ || parameter.kind != ParameterKind::kCharacter) return std::nullopt;
    for (const NamedValue &named : kNamedValues) {
        if (strcasecmp(parameter.text.c_str(), named.short_form) == 0 ||
            strcasecmp(parameter.text.c_str(), named.long_form) == 0) {
            return bounds_->*named.value;
        }
    }
    return std::nullopt;
}

void Call::AnswerNamed(std::size_t index) {
    const auto value = Named(index);
    if (!value) {
        Error(kIllegalParameterValue, "MINimum, MAXimum or DEFault");
        return;
    }
    // Named yields a value only when bounds_ is set, so it can be dereferenced here.
    const std::string text = bounds_->real ? FormatReal(static_cast<float>(*value))
                                           : std::to_string(static_cast<uint64_t>(*value));
    std::string answer = text;
    // A setting made of several values answers the same limit for each: with values at 3 and a
    // limit of 0 the answer is "0,0,0".
    for (int i = 1; i < bounds_->values; ++i) answer += "," + text;
    Answer(answer);
}

// Without bounds_ the maximum is 0, so only zero gets through.
std::optional<uint64_t> Call::Setting(std::size_t index) {
    if (const auto named = Named(index)) return static_cast<uint64_t>(*named);
    return Unsigned(index, bounds_ ? static_cast<uint64_t>(bounds_->maximum) : 0);
}

// The suffix only chooses the decimal shift: "1.5 MHZ" is scaled by 10^6 to 1500000. Without one
// the number is in hertz.
std::optional<uint64_t> Call::Frequency(std::size_t index) {
    if (const auto named = Named(index)) return static_cast<uint64_t>(*named);
    const Parameter *parameter = Numeric(index);
    if (!parameter) return std::nullopt;
    int power = 0;
    if (!parameter->suffix.empty()) {
        const Unit *unit = nullptr;
        for (const Unit &candidate : kFrequencyUnits) {
            if (strcasecmp(candidate.name, parameter->suffix.c_str()) == 0) unit = &candidate;
        }
        // An integer_only number takes no suffix, not even a known one.
        if (!unit || parameter->integer_only) {
            Error(kInvalidSuffix, parameter->suffix);
            return std::nullopt;
        }
        power = unit->power;
    }
    // Above what the library sends nothing is set: the instrument would get another value.
    const auto hertz = tools::ScaleDecimal(WithoutPlus(parameter->text), power);
    if (!hertz || tools::ClassifyFrequency(*hertz) == tools::FrequencyRange::kClamped) {
        Error(kDataOutOfRange,
              "a whole number of Hz from 0 to " + std::to_string(KQ6082_FREQUENCY_MAX_HZ));
        return std::nullopt;
    }
    return hertz;
}

std::optional<float> Call::Gain(std::size_t index) {
    if (const auto named = Named(index)) return static_cast<float>(*named);
    const Parameter *parameter = Numeric(index);
    if (!parameter) return std::nullopt;
    if (!parameter->suffix.empty() && strcasecmp(parameter->suffix.c_str(), "DB") != 0) {
        Error(kInvalidSuffix, parameter->suffix);
        return std::nullopt;
    }
    const std::string_view text = WithoutPlus(parameter->text);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The range is tested on the value narrowed to float, because that is what the caller
    // receives.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        !tools::GainFits(static_cast<float>(value))) {
        Error(kDataOutOfRange, GainRange());
        return std::nullopt;
    }
    return static_cast<float>(value);
}

// Takes a word or a number. The number is rounded before it is compared with zero, so 0.4 is off,
// while 0.5 and -1 are on.
std::optional<uint8_t> Call::Switch(std::size_t index) {
    const Parameter &parameter = parameters_.at(index);
    if (parameter.kind == ParameterKind::kCharacter) {
        if (strcasecmp(parameter.text.c_str(), "ON") == 0) return 1;
        if (strcasecmp(parameter.text.c_str(), "OFF") == 0) return 0;
        Error(kIllegalParameterValue, "ON, OFF, 1 or 0");
        return std::nullopt;
    }
    // Any number other than zero is ON, as SCPI reads a boolean.
    const Parameter *numeric = Numeric(index);
    if (!numeric) return std::nullopt;
    if (!numeric->suffix.empty()) {
        Error(kSuffixNotAllowed);
        return std::nullopt;
    }
    const auto number = RoundedDecimal(WithoutPlus(numeric->text));
    if (!number) {
        Error(kDataOutOfRange, "ON, OFF, 1 or 0");
        return std::nullopt;
    }
    return static_cast<uint8_t>(*number != 0 ? 1 : 0);
}

// Returns the position in the list, so callers depend on the order they pass. The capitals of a
// choice form its short form: "IMMediate" matches "IMM" or "IMMEDIATE" in any case, but not
// "IMMED".
std::optional<std::size_t> Call::Choice(std::size_t index,
                                        std::initializer_list<const char *> choices) {
    const Parameter &parameter = parameters_.at(index);
    std::string names;
    std::size_t i = 0;
    for (const char *choice : choices) {
        std::string short_form;
        for (const char *c = choice; *c; ++c)
            if (std::isupper(static_cast<unsigned char>(*c))) short_form += *c;
        if (parameter.kind == ParameterKind::kCharacter &&
            (strcasecmp(parameter.text.c_str(), short_form.c_str()) == 0 ||
             strcasecmp(parameter.text.c_str(), choice) == 0)) {
            return i;
        }
        // Collected along the way so that a refusal can list every choice.
        names += (names.empty() ? "" : ", ") + std::string(choice);
        ++i;
    }
    Error(kIllegalParameterValue, names);
    return std::nullopt;
}

std::optional<uint32_t> Call::Dwell(std::size_t index) {
    const Parameter *parameter = Numeric(index);
    if (!parameter) return std::nullopt;
    constexpr Unit kTimeUnits[] = {{"S", 6}, {"MS", 3}, {"US", 0}};
    // A number without a suffix is in seconds: "0.5" gives 500000 microseconds, while "20 MS"
    // gives 20000.
    int power = 6;
    if (!parameter->suffix.empty()) {
        const Unit *unit = nullptr;
        for (const Unit &candidate : kTimeUnits) {
            if (strcasecmp(candidate.name, parameter->suffix.c_str()) == 0) unit = &candidate;
        }
        if (!unit) {
            Error(kInvalidSuffix, parameter->suffix);
            return std::nullopt;
        }
        power = unit->power;
    }
    const auto microseconds = tools::ScaleDecimal(WithoutPlus(parameter->text), power);
    // The limit also guarantees that the narrowing cast below loses nothing.
    if (!microseconds || *microseconds > UINT32_MAX) {
        Error(kDataOutOfRange, "a whole number of microseconds from 0 to 4294.967295 s");
        return std::nullopt;
    }
    return static_cast<uint32_t>(*microseconds);
}

std::optional<uint32_t> Call::Count(std::size_t index, uint32_t max, bool infinity) {
    const Parameter &parameter = parameters_.at(index);
    if (infinity && parameter.kind == ParameterKind::kCharacter &&
        (strcasecmp(parameter.text.c_str(), "INF") == 0 ||
         strcasecmp(parameter.text.c_str(), "INFINITY") == 0)) {
        // Infinity shares this value with the largest count, so a caller that must tell them apart
        // has to pass a smaller max.
        return UINT32_MAX;
    }
    const auto value = Unsigned(index, max);
    if (!value) return std::nullopt;
    // Unsigned accepts zero, and also fractions that round to it, so a count has to refuse it
    // separately.
    if (*value == 0) {
        Error(kDataOutOfRange, "1 to " + std::to_string(max) + (infinity ? " or INFinity" : ""));
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

std::optional<std::string> Call::Block(std::size_t index) {
    const Parameter &parameter = parameters_.at(index);
    if (parameter.kind != ParameterKind::kBlock) {
        Error(kDataTypeError, "a #<n><length><bytes> block");
        return std::nullopt;
    }
    return parameter.text;
}

// Returns true for KQ6082_OK; otherwise reports exactly one error and returns false. Context and
// cause are joined by a colon, as in "sweep: transfer cancelled".
bool Call::Check(int32_t status_code, std::string_view context) {
    if (status_code == KQ6082_OK) return true;
    std::string detail(context);
    const auto add = [&detail](std::string_view cause) {
        if (!detail.empty() && !cause.empty()) detail += ": ";
        detail += cause;
    };
    for (const StatusError &entry : kStatusErrors) {
        if (entry.status == status_code) {
            // Both cases share one library status; only the last libusb error separates a stall
            // from a missing answer.
            const bool stalled =
                status_code == KQ6082_ERR_TRANSFER && instrument.LastUsbError() == kLibusbPipe;
            add(stalled ? kStalled : entry.detail);
            Error(entry.error, detail);
            return false;
        }
    }
    add("library status " + std::to_string(status_code));
    Error(kExecutionError, detail);
    return false;
}

// The two keys are joined without a separator, so a sub_key must not make the result equal to
// another command's key.
void Call::Remember(std::string text, std::string_view sub_key) {
    state.remembered[key_ + std::string(sub_key)] = std::move(text);
}

void Call::Forget(std::string_view sub_key) {
    state.remembered.erase(key_ + std::string(sub_key));
}

// After a failure the old text no longer surely describes the instrument, so it is dropped and a
// later AnswerRemembered gives kNotANumber.
void Call::Settle(int32_t status_code, std::string text, std::string_view sub_key) {
    if (Check(status_code)) {
        Remember(std::move(text), sub_key);
    } else {
        Forget(sub_key);
    }
}

void Call::AnswerRemembered(std::string_view sub_key) {
    const auto found = state.remembered.find(key_ + std::string(sub_key));
    Answer(found == state.remembered.end() ? std::string(kNotANumber) : found->second);
}

// The first digit counts the digits of the length: 12 bytes start with "#212" and an empty block
// is "#10". One digit has to suffice, which holds up to 999999999 bytes.
std::string FormatBlock(std::string_view bytes) {
    const std::string length = std::to_string(bytes.size());
    return "#" + std::to_string(length.size()) + length + std::string(bytes);
}

std::string FormatReal(float value) {
    char buffer[64];
    // Without a precision std::to_chars writes the shortest text that reads back as the same
    // float, 0.1f as "0.1", whatever the locale. It adds no terminating null, hence the end
    // pointer below.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace kq6082::scpid
