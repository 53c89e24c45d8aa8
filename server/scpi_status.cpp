/*
 * Keeps the error queue and the status registers of a client. An error reported through Push or
 * PushDetailed goes to the observer first, then Queue sets its event bit and stores the formatted
 * entry, which Pop later hands out oldest first. StatusByte stores nothing: it derives its bits
 * from the queue, the event register and the two register sets on every call.
 */
#include "scpi_status.h"

#include <utility>

namespace kq6082::scpid {
namespace {

struct ErrorText {
    int code;
    std::string_view message;
};

constexpr ErrorText kErrorTexts[] = {
    {kNoError, "No error"},
    {kCommandError, "Command error"},
    {kInvalidCharacter, "Invalid character"},
    {kSyntaxError, "Syntax error"},
    {kInvalidSeparator, "Invalid separator"},
    {kDataTypeError, "Data type error"},
    {kParameterNotAllowed, "Parameter not allowed"},
    {kMissingParameter, "Missing parameter"},
    {kProgramMnemonicTooLong, "Program mnemonic too long"},
    {kUndefinedHeader, "Undefined header"},
    {kNumericDataError, "Numeric data error"},
    {kInvalidCharacterInNumber, "Invalid character in number"},
    {kTooManyDigits, "Too many digits"},
    {kInvalidSuffix, "Invalid suffix"},
    {kSuffixNotAllowed, "Suffix not allowed"},
    {kInvalidStringData, "Invalid string data"},
    {kInvalidBlockData, "Invalid block data"},
    {kExecutionError, "Execution error"},
    {kCommandProtected, "Command protected"},
    {kTriggerIgnored, "Trigger ignored"},
    {kInitIgnored, "Init ignored"},
    {kSettingsConflict, "Settings conflict"},
    {kDataOutOfRange, "Data out of range"},
    {kIllegalParameterValue, "Illegal parameter value"},
    {kListsNotSameLength, "Lists not same length"},
    {kHardwareError, "Hardware error"},
    {kHardwareMissing, "Hardware missing"},
    {kQueueOverflow, "Queue overflow"},
    {kInputBufferOverrun, "Input buffer overrun"},
    {kFrequencyAboveRated, "Frequency above rating"},
};

// The event bit of an error's class: -1xx command, -2xx execution, -3xx
// device-dependent, -4xx query errors.
std::uint8_t EventBitOf(int code) {
    if (code <= -100 && code > -200) return kCommandErrorBit;
    if (code <= -200 && code > -300) return kExecutionErrorBit;
    if (code <= -400 && code > -500) return kQueryError;
    // Takes the -3xx codes and whatever lies outside the ranges above, such as the positive
    // device-specific 100.
    return kDeviceDependentError;
}

}  // namespace

std::string_view ErrorMessage(int code) {
    for (const ErrorText &text : kErrorTexts) {
        if (text.code == code) return text.message;
    }
    // Reached by codes without a table entry, so callers always get a text.
    return "Device-specific error";
}

std::string FormatError(int code, std::string_view detail) {
    std::string text(ErrorMessage(code));
    if (!detail.empty()) (text += ';') += detail;
    std::string quoted;
    for (const char c : text) {
        quoted += c;
        // Doubling keeps a quote in the text from ending the quoted string early: a "b" becomes a
        // ""b"".
        if (c == '"') quoted += '"';
    }
    return std::to_string(code) + ",\"" + quoted + "\"";
}

void ClientStatus::Push(int code, std::string_view detail) {
    if (observer) observer(code, detail);
    Queue(code, FormatError(code));
}

void ClientStatus::PushDetailed(int code, std::string_view detail) {
    if (observer) observer(code, detail);
    Queue(code, FormatError(code, detail));
}

void ClientStatus::Queue(int code, std::string entry) {
    // Set before the capacity check, so an error that finds no room still shows in the event
    // register.
    SetEvent(EventBitOf(code));
    if (errors_.size() >= kQueueCapacity) {
        // The newest entry is overwritten: with 20 queued, the 21st error turns entry 20 into
        // -350, and further ones leave the queue the same until Pop makes room.
        errors_.back() = FormatError(kQueueOverflow);
        return;
    }
    errors_.push_back(std::move(entry));
}

std::string ClientStatus::Pop() {
    if (errors_.empty()) return FormatError(kNoError);
    std::string first = std::move(errors_.front());
    errors_.pop_front();
    return first;
}

std::uint8_t ClientStatus::TakeEventStatus() {
    return std::exchange(event_status_, 0);
}

// Compares the new condition with the stored one, so repeating a condition latches nothing. Going
// from 0x0010 to 0x0018 gives rising 0x0008, which the default filters add to the event register;
// earlier event bits stay until read or cleared.
void StatusRegisterSet::SetCondition(std::uint16_t condition) {
    condition &= kBits;
    const std::uint16_t rising = condition & ~condition_;
    const std::uint16_t falling = condition_ & ~condition;
    event_ |= (rising & positive_transition_) | (falling & negative_transition_);
    condition_ = condition;
}

void StatusRegisterSet::Preset() {
    enable_ = 0;
    positive_transition_ = kBits;
    negative_transition_ = 0;
}

std::uint8_t ClientStatus::StatusByte() const {
    std::uint8_t status = 0;
    if (!errors_.empty()) status |= 0x04;
    if (questionable.Summary()) status |= 0x08;
    if (event_status_ & event_enable) status |= 0x20;
    if (operation.Summary()) status |= 0x80;
    // Bit 6 summarises the other bits, so 0xBF masks it out of the enable register. With event
    // summary 0x20 and service_enable 0x20 the result is 0x60.
    if (status & service_enable & 0xBF) status |= 0x40;
    return status;
}

// Enable registers, transition filters and the current conditions are left alone.
void ClientStatus::Clear() {
    errors_.clear();
    event_status_ = 0;
    operation.ClearEvent();
    questionable.ClearEvent();
}

}  // namespace kq6082::scpid
