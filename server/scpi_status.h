// What a SCPI client sees of its own session: the error queue and the IEEE
// 488.2 status registers. Each connection has its own, so one client never
// reads another client's errors.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kq6082::scpid {

// The standard SCPI error numbers the server reports.
enum ScpiError : int {
    kNoError = 0,
    kCommandError = -100,
    kInvalidCharacter = -101,
    kSyntaxError = -102,
    kInvalidSeparator = -103,
    kDataTypeError = -104,
    kParameterNotAllowed = -108,
    kMissingParameter = -109,
    kProgramMnemonicTooLong = -112,
    kUndefinedHeader = -113,
    kNumericDataError = -120,
    kInvalidCharacterInNumber = -121,
    kTooManyDigits = -124,
    kInvalidSuffix = -131,
    kSuffixNotAllowed = -138,
    kInvalidStringData = -151,
    kInvalidBlockData = -161,
    kExecutionError = -200,
    kCommandProtected = -203,
    kTriggerIgnored = -211,
    kInitIgnored = -213,
    kSettingsConflict = -221,
    kDataOutOfRange = -222,
    kIllegalParameterValue = -224,
    kListsNotSameLength = -226,
    kHardwareError = -240,
    kHardwareMissing = -241,
    kQueueOverflow = -350,
    kInputBufferOverrun = -363,
    // Device-specific (positive, as SCPI reserves them): a setting applied as asked but
    // outside the instrument's rating.
    kFrequencyAboveRated = 100,
};

// The standard message of an error number ("Undefined header").
std::string_view ErrorMessage(int code);

// "-113,\"Undefined header\"", or with a detail
// "-222,\"Data out of range;above 6 GHz\"". Quotes in the detail are doubled.
std::string FormatError(int code, std::string_view detail = {});

// Standard Event Status Register bits.
enum EventStatusBit : std::uint8_t {
    kOperationComplete = 0x01,
    kQueryError = 0x04,
    kDeviceDependentError = 0x08,
    kExecutionErrorBit = 0x10,
    kCommandErrorBit = 0x20,
};

// A SCPI status register set (STATus:OPERation, STATus:QUEStionable): the condition as the
// instrument is now; transitions of it that pass the PTR/NTR filters latch into the event
// register, whose enabled bits make the set's summary bit in the status byte. Registers
// are 15 bits: bit 15 is always 0.
class StatusRegisterSet {
  public:
    static constexpr std::uint16_t kBits = 0x7FFF;

    // A new condition: its 0-to-1 transitions through the positive filter and its 1-to-0
    // transitions through the negative one set event bits.
    void SetCondition(std::uint16_t condition);
    std::uint16_t condition() const { return condition_; }
    // [:EVENt]? reads and clears the event register.
    std::uint16_t TakeEvent() { return std::exchange(event_, 0); }
    void ClearEvent() { event_ = 0; }
    bool Summary() const { return (event_ & enable_) != 0; }
    // STATus:PRESet: enable 0, every positive transition reported, no negative one. The
    // condition and event registers stay as they are.
    void Preset();

    std::uint16_t enable() const { return enable_; }
    std::uint16_t positive_transition() const { return positive_transition_; }
    std::uint16_t negative_transition() const { return negative_transition_; }
    void set_enable(std::uint16_t bits) { enable_ = bits & kBits; }
    void set_positive_transition(std::uint16_t bits) { positive_transition_ = bits & kBits; }
    void set_negative_transition(std::uint16_t bits) { negative_transition_ = bits & kBits; }

  private:
    std::uint16_t condition_ = 0;
    std::uint16_t event_ = 0;
    std::uint16_t enable_ = 0;
    std::uint16_t positive_transition_ = kBits;
    std::uint16_t negative_transition_ = 0;
};

// OPERation condition bits the server sets.
enum OperationBit : std::uint16_t {
    kOperationSweeping = 0x0008,  // a list or sweep runs (INITiate until it ends or ABORt)
};

// QUEStionable condition bits the server sets.
enum QuestionableBit : std::uint16_t {
    kQuestionableTemperature = 0x0010,  // the temperature is outside the operating range,
                                        // or cannot be read
};

class ClientStatus {
  public:
    static constexpr std::size_t kQueueCapacity = 20;

    // Queues an error with its standard message alone (clients compare
    // them) and sets its event bit; the detail goes to the observer. A full
    // queue keeps its first entries and ends with -350 "Queue overflow", as
    // SCPI instruments do.
    void Push(int code, std::string_view detail = {});
    // The same with the detail kept in the entry after a semicolon, as SCPI allows:
    // -222,"Data out of range;frequency 7000000000 Hz above the rated 6 GHz, ...".
    void PushDetailed(int code, std::string_view detail);
    std::function<void(int code, std::string_view detail)> observer;
    // The oldest error, removed from the queue; 0,"No error" when empty.
    std::string Pop();
    std::size_t ErrorCount() const { return errors_.size(); }

    // *ESR? reads and clears the event register.
    std::uint8_t TakeEventStatus();
    void SetEvent(std::uint8_t bits) { event_status_ |= bits; }
    // *STB?: bit 2 error queue not empty, bit 3 questionable summary, bit 5 event summary,
    // bit 6 request summary, bit 7 operation summary.
    std::uint8_t StatusByte() const;
    // *CLS: the error queue and every event register.
    void Clear();

    std::uint8_t event_enable = 0;    // *ESE
    std::uint8_t service_enable = 0;  // *SRE
    StatusRegisterSet operation;      // STATus:OPERation
    StatusRegisterSet questionable;   // STATus:QUEStionable

  private:
    void Queue(int code, std::string entry);

    std::deque<std::string> errors_;
    std::uint8_t event_status_ = 0;
};

}  // namespace kq6082::scpid
