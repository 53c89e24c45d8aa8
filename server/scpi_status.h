// What a SCPI client sees of its own session: the error queue and the IEEE
// 488.2 status registers. Each connection has its own, so one client never
// reads another client's errors.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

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
    kDataOutOfRange = -222,
    kIllegalParameterValue = -224,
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
    // *STB?: bit 2 error queue not empty, bit 5 event summary, bit 6 request summary.
    std::uint8_t StatusByte() const;
    // *CLS
    void Clear();

    std::uint8_t event_enable = 0;    // *ESE
    std::uint8_t service_enable = 0;  // *SRE

  private:
    void Queue(int code, std::string entry);

    std::deque<std::string> errors_;
    std::uint8_t event_status_ = 0;
};

}  // namespace kq6082::scpid
