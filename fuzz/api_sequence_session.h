// The API-sequence fuzz session both fuzzers run: each input builds a small
// bus of simulated instruments, each with its own misbehaviour, and drives a
// sequence of library calls against it, with handles, pointers and values
// chosen by the input (invalid handles, null and valid pointers, out-of-range
// values). After every call the result must be one the header promises for
// that call, outputs must be untouched where the header says so, and an
// instrument that nothing was done to must answer. After every input every
// handle is closed, and then no device handle, descriptor or USB context may
// remain. Anything else aborts, which libFuzzer reports as a crash with the
// input saved.
//
// What differs between the fuzzers is the Backend: the bus the instruments
// live on and what it can afford (see api_sequence_fuzzer.cpp for the
// emulated kernel interface under the real libusb, fast_api_fuzzer.cpp for
// the in-process stand-in for libusb). A Backend provides:
//
//   using Instrument = ...;             // plugged(), unplug(), inject(), clear_faults(),
//                                       // transactions(), trace(), clear_trace(),
//                                       // open_handles(), wait_for_open_handles()
//   Instrument &Add(const sim::InstrumentOptions &);
//   bool MayRefuseOpen();               // an instrument may be unopenable now
//   void BeforeProbing(std::vector<InstrumentModel<Instrument>> &);
//   void AfterUnplug();                 // after a call that unplugged an instrument
//   bool NoReply(uint8_t kind);         // the fault value `kind` asks for no reply
//   static constexpr bool kNoReplyWaits;  // a no-reply fault costs a real timeout
//   static constexpr uint32_t kShortestReliableTimeoutMs;  // shorter may time out a reply
//   static constexpr uint32_t kLongestTimeoutMs;  // the longest an unanswered read may wait
//   void BeforeCall();                  // a call begins
//   std::optional<uint32_t> LastTimeoutMs();  // of the call's last transfer, if known
//   void BeforeCalls();                 // the instruments are on the bus
//   void AfterCalls();                  // every handle is closed: check for leaks
//   void EndInput(std::vector<InstrumentModel<Instrument>> &);
//   RoundFunction LibraryRound();       // the library's "round"
//
// Every choice is read with FuzzedDataProvider's integral reads, which take
// bytes from the end of the input; fuzz/make_seeds.py writes readable seeds
// in that layout.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_world.h"
#include "kq6082.h"
#include "kq6082/sim.h"
#include "setting_calls.h"
#include "value_edges.h"
#include "wire_reference.h"

namespace kq6082::fuzz {

inline constexpr std::size_t kSlots = 4;
inline constexpr std::size_t kMaxInstruments = 3;
inline constexpr int kMaxCalls = 32;
inline constexpr uint8_t kUntouched = 0x5A;

// KQ6082_FUZZ_LOG=1 prints every call and its result, to follow a finding.
inline const bool kLog = std::getenv("KQ6082_FUZZ_LOG") != nullptr;

inline void Log(const char *call, const std::string &detail) {
    if (kLog) std::fprintf(stderr, "  %s %s\n", call, detail.c_str());
}

[[noreturn]] inline void Finding(const char *call, const std::string &what) {
    std::fprintf(stderr, "\n*** kq6082 fuzz finding in %s: %s\n", call, what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void Require(bool holds, const char *call, const std::string &what, int32_t status) {
    if (!holds) Finding(call, what + " (returned " + std::to_string(status) + ")");
}

inline bool Untouched(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != kUntouched) return false;
    return true;
}

template <typename Record>
void Fill(Record &record) {
    std::memset(&record, kUntouched, sizeof record);
}

// The bytes the instrument delivered for the last completed read.
template <typename Instrument>
std::vector<uint8_t> LastReplyAsSent(const Instrument &instrument) {
    const auto trace = instrument.trace();
    for (auto it = trace.rbegin(); it != trace.rend(); ++it)
        if (it->event == sim::Event::kIn && it->status == 0) return it->data;
    Finding("trace", "a read succeeded without a reply from the instrument");
}

// The same zero-padded to 8 (the library clears its reply buffer before each read).
template <typename Instrument>
std::vector<uint8_t> LastReply(const Instrument &instrument) {
    std::vector<uint8_t> reply = LastReplyAsSent(instrument);
    reply.resize(8, 0);
    return reply;
}

// A block transfer's progress callback: records its calls, and asks to stop
// once `stop_at` bytes are done.
struct ProgressRecord {
    std::optional<uint32_t> stop_at;
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // (done, total)

    static int32_t Called(void *context, uint32_t done, uint32_t total) {
        auto *record = static_cast<ProgressRecord *>(context);
        record->calls.emplace_back(done, total);
        return record->stop_at && done == *record->stop_at ? 1 : 0;
    }
};

inline uint64_t BigEndian(const std::vector<uint8_t> &bytes, std::size_t count) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

using RoundFunction = double (*)(double);

// A sweep's callback: records the steps (no run the fuzzer makes has more
// than kMaxSteps; one past them stops the run and shows in `calls`), and
// asks to stop at step `stop_at`.
struct SweepRecord {
    static constexpr std::size_t kMaxSteps = 16;
    std::optional<uint64_t> stop_at;
    std::size_t calls = 0;
    KQ6082SweepStep steps[kMaxSteps];

    static int32_t Called(void *context, const KQ6082SweepStep *step) {
        auto *record = static_cast<SweepRecord *>(context);
        if (record->calls == kMaxSteps) return ++record->calls, 1;
        record->steps[record->calls++] = *step;
        return record->stop_at && step->step == *record->stop_at ? 1 : 0;
    }
};

// Reply widths of the read registers; 0 for every other number.
inline std::size_t ReadReplyBytes(uint8_t reg) {
    switch (reg) {
        case REG_DEVICE_STATUS:
        case REG_USER_EEPROM_READ:
        case REG_CAL_EEPROM_READ:
            return 1;
        case REG_TEMPERATURE:
            return 2;
        case REG_RF_PARAMS:
            return 5;
        default:
            return 0;
    }
}

template <typename Backend>
class Session {
    using Instrument = typename Backend::Instrument;
    using Model = InstrumentModel<Instrument>;
    using Target = fuzz::Target<Model>;

  public:
    Session(Backend &backend, const uint8_t *data, std::size_t size)
        : input_(data, size), backend_(backend) {}
    ~Session() {
        for (Slot &slot : slots_)
            if (slot.failed_record) std::free(slot.record);
    }

    void Run() {
        AddInstruments();
        backend_.BeforeCalls();
        for (int call = 0; call < kMaxCalls && input_.remaining_bytes() > 0; ++call) Step();
        CloseEverything();
        backend_.AfterCalls();
        backend_.EndInput(models_);
    }

  private:
    // ---- set-up ----

    void AddInstruments() {
        const std::size_t count = input_.ConsumeIntegralInRange<std::size_t>(1, kMaxInstruments);
        for (std::size_t i = 0; i < count; ++i) {
            Model model;
            model.options.serial =
                kSerialPool[input_.ConsumeIntegralInRange<std::size_t>(0, kSerialPoolSize - 1)];
            // Most instruments behave; one in eight each refuses its open, stalls its
            // serial read, or is some other product.
            switch (input_.ConsumeIntegral<uint8_t>() & 7) {
                case 1:
                    model.options.fail_open = backend_.MayRefuseOpen();
                    break;
                case 2:
                    model.options.fail_serial_read = true;
                    break;
                case 3:
                    model.options.product_id = 0x0018;
                    break;
                default:
                    break;
            }
            model.sim = &backend_.Add(model.options);
            Log("instrument", model.options.serial +
                                  (model.options.fail_open ? " unopenable" : "") +
                                  (model.options.fail_serial_read ? " unreadable" : "") +
                                  (model.options.product_id != 0x0017 ? " other product" : ""));
            models_.push_back(model);
        }
    }

    // ---- the calls ----

    enum Call : uint8_t {
        kOpen,
        kOpenLV,
        kClose,
        kRegWrite,
        kRegRead,
        kUsbTransfer,
        kSearch,
        kSearchLV,
        kSetting,
        kGetDeviceStatus,
        kGetTemperature,
        kReadEeprom,
        kGetDeviceInfo,
        kFetchRfParams,
        kRound,
        kInjectFault,
        kClearFaults,
        kUnplug,
        kStatusText,
        kLibraryVersion,
        kListDevices,
        kSetTimeout,
        kSetStrictReplies,
        kReadEepromBlock,
        kWriteEepromBlock,
        kRunSweep,
        kRawExchange,
        kCallCount
    };

    void Step() {
        const auto call =
            static_cast<Call>(input_.ConsumeIntegralInRange<uint8_t>(0, kCallCount - 1));
        std::vector<bool> plugged;
        for (const Model &model : models_) plugged.push_back(model.sim->plugged());
        backend_.BeforeCall();
        switch (call) {
            case kOpen:
            case kOpenLV:
                Open(call == kOpenLV);
                break;
            case kClose:
                Close();
                break;
            case kRegWrite:
                RegWrite();
                break;
            case kRegRead:
                RegRead();
                break;
            case kUsbTransfer:
                RawExchange();
                break;
            case kSearch:
                Search();
                break;
            case kSearchLV:
                SearchLV();
                break;
            case kSetting:
                Setting();
                break;
            case kGetDeviceStatus:
                DeviceStatusQuery();
                break;
            case kGetTemperature:
                TemperatureQuery();
                break;
            case kReadEeprom:
                EepromRead();
                break;
            case kGetDeviceInfo:
                DeviceInfoQuery();
                break;
            case kFetchRfParams:
                RfParamsQuery();
                break;
            case kRound:
                Round();
                break;
            case kInjectFault:
                InjectFault();
                break;
            case kClearFaults:
                ClearFaults();
                break;
            case kUnplug:
                Log("unplug", "");
                PickInstrument().sim->unplug();
                break;
            case kStatusText:
                StatusText();
                break;
            case kLibraryVersion:
                LibraryVersion();
                break;
            case kListDevices:
                ListDevices();
                break;
            case kSetTimeout:
                SetTimeout();
                break;
            case kSetStrictReplies:
                SetStrictReplies();
                break;
            case kReadEepromBlock:
                ReadEepromBlock();
                break;
            case kWriteEepromBlock:
                WriteEepromBlock();
                break;
            case kRunSweep:
                Sweep();
                break;
            case kRawExchange:
                CountedExchange();
                break;
            case kCallCount:
                break;
        }
        AfterCall(plugged);
    }

    void BeforeProbing() { backend_.BeforeProbing(models_); }

    void AfterCall(const std::vector<bool> &plugged_before) {
        bool unplugged = false;
        for (std::size_t i = 0; i < models_.size(); ++i) {
            Model &model = models_[i];
            unplugged = unplugged || (plugged_before[i] && !model.sim->plugged());
            // Where a no-reply fault costs a full transfer timeout per transaction,
            // it is taken away once it has been met, so one input waits out a few at most.
            if (Backend::kNoReplyWaits && model.no_reply_armed &&
                model.sim->transactions() > model.no_reply_after) {
                model.sim->clear_faults();
                model.no_reply_armed = false;
            }
        }
        if (unplugged) backend_.AfterUnplug();
    }

    Model &PickInstrument() {
        return models_[input_.ConsumeIntegralInRange<std::size_t>(0, models_.size() - 1)];
    }

    // A slot's record (open, failed or empty), or one of the handles that are
    // never an instrument: null, the value -5, a failed record of the harness's.
    Target PickHandle() {
        const auto choice = input_.ConsumeIntegralInRange<std::size_t>(0, kSlots + 2);
        if (choice < kSlots) {
            const Slot &slot = slots_[choice];
            Target target{slot.record, nullptr, static_cast<int>(choice)};
            if (slot.record != nullptr && !slot.failed_record)
                target.model = &models_[slot.instrument];
            return target;
        }
        if (choice == kSlots) return {};
        if (choice == kSlots + 1) return {KQ6082_OPEN_NO_MEMORY, nullptr};
        return {&empty_record_, nullptr};
    }

    // One in eight output pointers is null.
    bool NullPointer() { return (input_.ConsumeIntegral<uint8_t>() & 7) == 0; }

    // Before a call on an open record: the instrument's trace then holds only
    // this call's traffic.
    static void Prepare(const Target &target) {
        if (target.model != nullptr) target.model->sim->clear_trace();
    }

    bool Strict(const Target &target) const {
        return target.model != nullptr && slots_[target.slot].strict_replies;
    }

    // Where the backend sees the transfers: the call's last one used the
    // handle's timeout.
    void CheckTimeout(const char *call, const Target &target, int32_t status) {
        const std::optional<uint32_t> used = backend_.LastTimeoutMs();
        if (!used) return;
        Require(target.model != nullptr, call, "a transfer without an open record", status);
        const uint32_t expected = slots_[target.slot].timeout_ms;
        Require(*used == expected, call,
                "a transfer with a timeout of " + std::to_string(*used) + " ms, not " +
                    std::to_string(expected),
                status);
    }

    // The common rule: what may a call return that was refused for `refused`
    // before any USB traffic (0: not refused), on success, and otherwise;
    // `must_succeed` for an open record whose instrument nothing was done to.
    // With strict replies on (`strict_applies`: the call follows them), a
    // short reply fails the call too. Every transfer used the handle's timeout.
    void CheckStatus(const char *call, const Target &target, bool must_succeed, int32_t status,
                     int32_t refused = 0, int32_t on_success = KQ6082_OK,
                     bool strict_applies = true) {
        if (kLog)
            Log(call, std::string(target.model ? "(open record" : "(no instrument") +
                          (must_succeed ? ", must succeed) -> " : ") -> ") +
                          std::to_string(status));
        if (refused != 0) {
            Require(status == refused, call, "refused call", status);
        } else if (target.model == nullptr) {
            Require(status == KQ6082_ERR_USB, call, "handle that is no open instrument", status);
        } else if (must_succeed) {
            Require(status == on_success, call, "instrument that nothing was done to", status);
        } else {
            const bool short_allowed = strict_applies && Strict(target);
            Require(status == on_success || status == KQ6082_ERR_TRANSFER ||
                        (short_allowed && status == KQ6082_ERR_SHORT_REPLY),
                    call, "status outside the documented set", status);
        }
        CheckTimeout(call, target, status);
        // A failed transfer is a failed libusb call on this thread: its code
        // is there to be read right after.
        if (status == KQ6082_ERR_TRANSFER) {
            const int32_t usb_error = kq6082_LastUsbError();
            Require(
                usb_error < 0 && usb_error >= LIBUSB_ERROR_OTHER, call,
                "no libusb error code after a failed transfer (" + std::to_string(usb_error) + ")",
                status);
        }
    }

    // A serial from the pool, null (nullopt), or any bytes.
    std::optional<std::string> PickSerial() {
        const auto choice = input_.ConsumeIntegralInRange<std::size_t>(0, kSerialPoolSize + 1);
        if (choice < kSerialPoolSize) return kSerialPool[choice];
        if (choice == kSerialPoolSize) return std::nullopt;
        std::string text(input_.ConsumeIntegralInRange<std::size_t>(0, 12), '\0');
        for (char &c : text) c = static_cast<char>(input_.ConsumeIntegral<uint8_t>());
        return text;
    }

    void Open(bool lv) {
        const char *call = lv ? "kq6082_OpenDeviceLV" : "kq6082_OpenDevice";
        const std::optional<std::string> serial = PickSerial();
        const char *wanted = serial ? serial->c_str() : nullptr;
        BeforeProbing();
        const int expected = ExpectedOpen(models_, wanted);
        DeviceHandle *record = lv ? kq6082_OpenDeviceLV(wanted) : kq6082_OpenDevice(wanted);
        Require(record != KQ6082_OPEN_NO_MEMORY, call, "no memory", 0);
        Log(call, std::string(wanted ? wanted : "(null)") + " -> " +
                      (record == nullptr    ? "null"
                       : record->usb_handle ? "open"
                                            : "empty record") +
                      ", expected instrument " + std::to_string(expected));

        if (expected < 0) {
            if (lv) {
                Require(record == nullptr, call, "found an instrument that is not there", 0);
                return;
            }
            Require(record != nullptr && record->usb_handle == nullptr &&
                        record->usb_context == nullptr,
                    call, "no empty record for an instrument that is not there", 0);
            Keep(Slot{record, true, -1});
            return;
        }
        Require(
            record != nullptr && record->usb_handle != nullptr && record->usb_context != nullptr,
            call, "did not open " + models_[expected].ListedSerial(), 0);
        ++models_[expected].opens;
        Keep(Slot{record, false, expected});
    }

    // Into a free slot; with none free the record is given back at once.
    void Keep(const Slot &slot) {
        for (Slot &free_slot : slots_) {
            if (free_slot.record == nullptr) {
                free_slot = slot;
                return;
            }
        }
        if (slot.failed_record) {
            std::free(slot.record);
        } else {
            const int32_t status = kq6082_CloseDevice(slot.record);
            Require(status == KQ6082_OK, "kq6082_CloseDevice", "closing an open record", status);
        }
    }

    void Close() {
        const Target target = PickHandle();
        const int32_t status = kq6082_CloseDevice(target.handle);
        Log("kq6082_CloseDevice", std::to_string(status));
        // The library releases what an unplugged instrument held too: 0 is the
        // only outcome for an open record (after which the record is gone).
        if (target.model != nullptr) {
            Require(status == KQ6082_OK, "kq6082_CloseDevice", "closing an open record", status);
            CheckTimeout("kq6082_CloseDevice", target, status);
            slots_[target.slot] = Slot{};
        } else {
            Require(status == KQ6082_ERR_USB, "kq6082_CloseDevice", "closing no open record",
                    status);
        }
    }

    void RegWrite() {
        const char *call = "kq6082_RegWrite";
        const Target target = PickHandle();
        const auto reg = input_.ConsumeIntegral<uint8_t>();
        const uint64_t value = PickEdgy(input_, kOperandEdges);
        const bool pristine = target.model != nullptr && target.model->Pristine();
        const bool writable = wire::WriteWidth(reg) != 0;
        Prepare(target);
        const int32_t status = kq6082_RegWrite(target.handle, reg, value);
        CheckStatus(call, target, pristine, status, writable ? 0 : KQ6082_ERR_REGISTER);
        const wire::Packet expected = wire::Write(reg, value);
        CheckWire(call, Numbers(reg, value), target, &expected, writable ? 1 : 0,
                  status == KQ6082_OK, status);
    }

    void RegRead() {
        const Target target = PickHandle();
        const auto reg = input_.ConsumeIntegral<uint8_t>();
        const auto argument = input_.ConsumeIntegral<uint64_t>();
        const bool null = NullPointer();
        uint64_t result;
        Fill(result);
        const bool pristine = target.model != nullptr && target.model->Pristine();
        const std::size_t width = ReadReplyBytes(reg);
        Prepare(target);
        const int32_t status =
            kq6082_RegRead(target.handle, reg, argument, null ? nullptr : &result);
        const char *call = "kq6082_RegRead";
        CheckStatus(call, target, pristine, status,
                    null ? KQ6082_ERR_POINTER : (width == 0 ? KQ6082_ERR_REGISTER : 0));
        if (null) return;
        if (status == KQ6082_ERR_REGISTER) {
            Require(result == 0, call, "result not cleared for a refused register", status);
        } else if (status != KQ6082_OK) {
            Require(Untouched(&result, sizeof result), call, "result written on failure", status);
        } else {
            Require(result == BigEndian(LastReply(*target.model->sim), width), call,
                    "result is not the reply the instrument sent", status);
            CheckFullReply(call, target, status);
        }
    }

    void RawExchange() {
        const Target target = PickHandle();
        const auto length = input_.ConsumeIntegralInRange<int32_t>(-2, 16);
        const bool null_command = NullPointer();
        const bool null_reply = NullPointer();
        // Exactly `length` bytes each, so a transfer past them is a sanitizer report.
        const std::size_t bytes = length > 0 ? static_cast<std::size_t>(length) : 0;
        std::unique_ptr<uint8_t, decltype(&std::free)> command(
            static_cast<uint8_t *>(std::malloc(bytes)), &std::free);
        std::unique_ptr<uint8_t, decltype(&std::free)> reply(
            static_cast<uint8_t *>(std::malloc(bytes)), &std::free);
        for (std::size_t i = 0; i < bytes; ++i)
            command.get()[i] = input_.ConsumeIntegral<uint8_t>();
        // What a raw exchange sends is the caller's: the instrument's replies may
        // be out of step with its commands from here on.
        if (target.model != nullptr) target.model->raw_used = true;
        const int32_t status =
            UsbTransfer(target.handle, length, null_command ? nullptr : command.get(),
                        null_reply ? nullptr : reply.get());
        CheckStatus("UsbTransfer", target, false, status,
                    null_command || null_reply ? KQ6082_ERR_POINTER : 0, KQ6082_OK, false);
    }

    // kq6082_RawExchange: the instrument receives the caller's bytes
    // unchanged, `received` is what the instrument delivered and the reply
    // bytes past it stay as they were.
    void CountedExchange() {
        const char *call = "kq6082_RawExchange";
        const Target target = PickHandle();
        const auto length = input_.ConsumeIntegralInRange<int32_t>(-1, 16);
        const auto capacity = input_.ConsumeIntegralInRange<int32_t>(-1, 16);
        const bool null_command = NullPointer();
        const bool null_reply = NullPointer();
        const bool null_received = NullPointer();
        // Exactly the bytes given, so a transfer past them is a sanitizer report.
        std::unique_ptr<uint8_t[]> command(new uint8_t[length > 0 ? length : 1]);
        std::unique_ptr<uint8_t[]> reply(new uint8_t[capacity > 0 ? capacity : 1]);
        for (int32_t i = 0; i < length; ++i) command[i] = input_.ConsumeIntegral<uint8_t>();
        std::memset(reply.get(), kUntouched, capacity > 0 ? capacity : 1);
        int32_t received = 0x5A5A5A5A;
        int32_t refused = 0;
        if (null_command || null_reply || null_received) {
            refused = KQ6082_ERR_POINTER;
        } else if (length < 1 || capacity < 1) {
            refused = KQ6082_ERR_ARGUMENT;
        }
        // The caller's bytes: the instrument's replies may be out of step from here on.
        if (target.model != nullptr && refused == 0) target.model->raw_used = true;
        Prepare(target);
        const int32_t status = kq6082_RawExchange(
            target.handle, null_command ? nullptr : command.get(), length,
            null_reply ? nullptr : reply.get(), capacity, null_received ? nullptr : &received);
        CheckStatus(call, target, false, status, refused, KQ6082_OK, false);
        if (null_received) return;
        if (refused == KQ6082_ERR_POINTER) {
            Require(received == 0x5A5A5A5A, call, "received written for a null pointer", status);
            return;
        }
        if (status != KQ6082_OK) {
            Require(received == 0, call,
                    "received is " + std::to_string(received) + " after a failure", status);
        }
        if (refused != 0 || target.model == nullptr) return;
        std::size_t sent = 0;
        for (const sim::TraceEntry &entry : target.model->sim->trace()) {
            if (entry.event != sim::Event::kOut) continue;
            ++sent;
            if (entry.status == 0 &&
                (entry.data.size() != static_cast<std::size_t>(length) ||
                 std::memcmp(entry.data.data(), command.get(), entry.data.size()) != 0))
                Finding(call, "the instrument received " +
                                  wire::Hex(entry.data.data(), entry.data.size()) + ", not " +
                                  wire::Hex(command.get(), static_cast<std::size_t>(length)));
        }
        Require(sent <= 1, call, std::to_string(sent) + " commands sent for one exchange", status);
        if (status != KQ6082_OK) return;
        const std::vector<uint8_t> delivered = LastReplyAsSent(*target.model->sim);
        Require(
            static_cast<std::size_t>(received) == delivered.size() &&
                (delivered.empty() ||
                 std::memcmp(reply.get(), delivered.data(), delivered.size()) == 0) &&
                Untouched(reply.get() + received, static_cast<std::size_t>(capacity - received)),
            call,
            "received " + std::to_string(received) + " bytes, the instrument delivered " +
                wire::Hex(delivered.data(), delivered.size()) +
                " (or bytes past them were written)",
            status);
    }

    std::size_t Plugged() const {
        std::size_t count = 0;
        for (const Model &model : models_) count += model.sim->plugged() ? 1 : 0;
        return count;
    }

    void Search() {
        const char *call = "kq6082_SearchDevices";
        if (NullPointer()) {
            const int32_t status = kq6082_SearchDevices(nullptr);
            Require(status == KQ6082_ERR_POINTER, call, "null array", status);
            return;
        }
        // One entry per attached device, each of exactly 9 bytes; entries may be null.
        const std::size_t entries = Plugged();
        std::vector<std::unique_ptr<char[]>> buffers;
        std::unique_ptr<char *[]> array(new char *[entries == 0 ? 1 : entries]);
        std::size_t first_null = entries;
        for (std::size_t i = 0; i < entries; ++i) {
            buffers.emplace_back(new char[9]);
            std::memset(buffers.back().get(), kUntouched, 9);
            array[i] = buffers.back().get();
            if (NullPointer()) {
                array[i] = nullptr;
                if (first_null == entries) first_null = i;
            }
        }
        BeforeProbing();
        const std::vector<std::string> expected = ExpectedListing(models_);
        const int32_t status = kq6082_SearchDevices(array.get());
        Log(call, std::to_string(status));
        const std::size_t written = std::min(expected.size(), first_null);
        if (first_null < expected.size()) {
            Require(status == KQ6082_ERR_POINTER, call, "a null entry was due", status);
        } else {
            Require(status == static_cast<int32_t>(expected.size()), call,
                    "count of listable instruments", status);
        }
        for (std::size_t i = 0; i < entries; ++i) {
            if (array[i] == nullptr) continue;
            CheckSerialEntry(call, status, i, array[i], i < written ? &expected[i] : nullptr);
        }
    }

    // One 9-byte serial entry of a search result: the serial padded with
    // zeros when one was due there (`serial`), untouched otherwise.
    void CheckSerialEntry(const char *call, int32_t status, std::size_t i, const char *entry,
                          const std::string *serial) {
        if (serial == nullptr) {
            Require(Untouched(entry, 9), call,
                    "entry " + std::to_string(i) + " written beyond the listing", status);
            return;
        }
        char padded[9] = {};
        std::memcpy(padded, serial->data(), serial->size());
        Require(std::memcmp(entry, padded, 9) == 0, call,
                "entry " + std::to_string(i) + " is not " + *serial, status);
    }

    void SearchLV() {
        const char *call = "kq6082_SearchDevicesLV";
        if (NullPointer()) {
            const int32_t status = kq6082_SearchDevicesLV(nullptr);
            Require(status == KQ6082_ERR_POINTER, call, "null string", status);
            return;
        }
        constexpr std::size_t kBytes = 160;
        std::unique_ptr<char[]> text(new char[kBytes]);
        std::memset(text.get(), kUntouched, kBytes);
        BeforeProbing();
        std::string expected;
        const std::vector<std::string> listing = ExpectedListing(models_);
        for (const std::string &serial : listing) expected += serial;
        const int32_t status = kq6082_SearchDevicesLV(text.get());
        Log(call, std::to_string(status));
        Require(status == static_cast<int32_t>(listing.size()), call,
                "count of listable instruments", status);
        Require(std::memcmp(text.get(), expected.c_str(), expected.size() + 1) == 0, call,
                "string is not " + expected, status);
        Require(Untouched(text.get() + expected.size() + 1, kBytes - expected.size() - 1), call,
                "written past the terminating zero", status);
    }

    // A setting: its status, and the command the instrument received against
    // the fuzzer's own encoding of the arguments.
    void Setting() {
        const Target target = PickHandle();
        const SettingEntry &entry =
            kSettings[input_.ConsumeIntegralInRange<std::size_t>(0, kSettingCount - 1)];
        const bool pristine = target.model != nullptr && target.model->Pristine();
        Prepare(target);
        const SettingOutcome outcome = entry.call(target.handle, input_);
        const int32_t status = outcome.status;
        if (kLog)
            Log(entry.name, "(" + outcome.arguments.Text() + ") " +
                                (outcome.refused != 0 ? std::string("is refused")
                                                      : "sends " + wire::Hex(outcome.expected)));
        // A completed write reports what the value sent calls for (the
        // frequency's range), whatever was done to the instrument.
        if (outcome.refused == 0 && target.model != nullptr &&
            (status == KQ6082_OK || status == KQ6082_ERR_FREQUENCY_RANGE) &&
            status != outcome.on_success)
            Finding(entry.name, "(" + outcome.arguments.Text() + ") returned " +
                                    std::to_string(status) + ", but for the command it sent (" +
                                    wire::Hex(outcome.expected) + ") it must return " +
                                    std::to_string(outcome.on_success));
        CheckStatus(entry.name, target, pristine, status, outcome.refused, outcome.on_success);
        CheckWire(entry.name, outcome.arguments, target, &outcome.expected,
                  outcome.refused == 0 ? 1 : 0, status == outcome.on_success, status);
    }

    // The commands the instrument received during this call (the trace holds
    // only this call's traffic: Prepare) against `expected`, the reference's
    // commands in order: each one taken must be the one due at its place,
    // none beyond them may be sent, and a call that completed (`complete`)
    // delivered them all. A command whose transfer failed was not received;
    // it still takes its place (nothing is retried).
    void CheckWire(const char *call, const Arguments &arguments, const Target &target,
                   const wire::Packet *expected, std::size_t count, bool complete, int32_t status) {
        auto which = [count](std::size_t i) {
            return count > 1 ? "command " + std::to_string(i + 1) : std::string();
        };
        CheckWire(
            call, [&] { return arguments.Text(); }, which, target, expected, count, complete,
            status);
    }
    // The same with the arguments described by `describe()` and command i by
    // `which(i)` (empty: the call's only command), called only for a finding.
    template <typename Describe, typename Which>
    void CheckWire(const char *call, Describe describe, Which which, const Target &target,
                   const wire::Packet *expected, std::size_t count, bool complete, int32_t status) {
        if (target.model == nullptr) return;
        const auto &trace = target.model->sim->trace();
        std::size_t sent = 0, received = 0;
        // Put into words only for a finding.
        auto where = [&] {
            const std::string command = which(sent);
            return command.empty() ? "(" + describe() + ")" : command + " of (" + describe() + ")";
        };
        for (const sim::TraceEntry &entry : trace) {
            if (entry.event != sim::Event::kOut) continue;
            if (sent >= count)
                Finding(call, where() + ": sent " +
                                  wire::Hex(entry.data.data(), entry.data.size()) +
                                  (count == 0 ? ", where nothing is due"
                                              : " beyond the " + std::to_string(count) + " due") +
                                  " (returned " + std::to_string(status) + ")");
            const wire::Packet &due = expected[sent];
            if (entry.status == 0) {
                ++received;
                if (entry.data.size() != due.size() ||
                    std::memcmp(entry.data.data(), due.data(), due.size()) != 0)
                    Finding(call, where() + ": the instrument received " +
                                      wire::Hex(entry.data.data(), entry.data.size()) +
                                      ", the reference encoding is " + wire::Hex(due));
            }
            ++sent;
        }
        if (complete && received != count)
            Finding(call, "(" + describe() + ") returned " + std::to_string(status) + " after " +
                              std::to_string(received) + " of " + std::to_string(count) +
                              " commands were received");
    }

    // With strict replies, a read that succeeded had a whole reply.
    void CheckFullReply(const char *call, const Target &target, int32_t status) {
        if (Strict(target))
            Require(LastReplyAsSent(*target.model->sim).size() == 8, call,
                    "success on a short reply with strict replies on", status);
    }

    // A query with one output record: refused for a null pointer, the record
    // untouched unless the call succeeded.
    template <typename Record, typename Query>
    void RecordQuery(const char *call, Query query,
                     void (*check)(const Record &, const std::vector<uint8_t> &, int32_t)) {
        const Target target = PickHandle();
        const bool null = NullPointer();
        const bool pristine = target.model != nullptr && target.model->Pristine();
        Record record;
        Fill(record);
        Prepare(target);
        const int32_t status = query(target.handle, null ? nullptr : &record);
        CheckStatus(call, target, pristine, status, null ? KQ6082_ERR_POINTER : 0);
        if (null) return;
        if (status != KQ6082_OK) {
            Require(Untouched(&record, sizeof record), call, "output written on failure", status);
        } else {
            check(record, LastReply(*target.model->sim), status);
            CheckFullReply(call, target, status);
        }
    }

    void DeviceStatusQuery() {
        RecordQuery<DeviceStatus>(
            "kq6082_GetDeviceStatus", kq6082_GetDeviceStatus,
            [](const DeviceStatus &flags, const std::vector<uint8_t> &reply, int32_t status) {
                const uint8_t bits = reply[0];
                Require(flags.status_bit3 == ((bits >> 3) & 1) &&
                            flags.status_bit2 == ((bits >> 2) & 1) &&
                            flags.status_bit1 == ((bits >> 1) & 1) &&
                            flags.status_bit0 == (bits & 1),
                        "kq6082_GetDeviceStatus", "flags are not the status byte's bits", status);
            });
    }

    void TemperatureQuery() {
        RecordQuery<float>(
            "kq6082_GetTemperature", kq6082_GetTemperature,
            [](const float &celsius, const std::vector<uint8_t> &reply, int32_t status) {
                const unsigned raw = static_cast<unsigned>(BigEndian(reply, 2));
                const double sign = (raw & 0x2000) ? -1.0 : 1.0;
                const auto expected = static_cast<float>((raw & 0x1FFF) / 8191.0 * sign * 256.0);
                Require(std::memcmp(&celsius, &expected, sizeof expected) == 0,
                        "kq6082_GetTemperature", "not the reply's temperature", status);
            });
    }

    void EepromRead() {
        const bool user = input_.ConsumeBool();
        const uint16_t address = PickEdgy(input_, kWordEdges);
        const char *call = user ? "kq6082_ReadUserEeprom" : "kq6082_ReadCalEeprom";
        auto check = [](const uint8_t &data, const std::vector<uint8_t> &reply, int32_t status) {
            Require(data == reply[0], "EEPROM read", "not the reply's byte", status);
        };
        if (user) {
            RecordQuery<uint8_t>(
                call,
                [address](DeviceHandle *h, uint8_t *d) {
                    return kq6082_ReadUserEeprom(h, address, d);
                },
                check);
        } else {
            RecordQuery<uint8_t>(
                call,
                [address](DeviceHandle *h, uint8_t *d) {
                    return kq6082_ReadCalEeprom(h, address, d);
                },
                check);
        }
    }

    void DeviceInfoQuery() {
        const char *call = "kq6082_GetDeviceInfo";
        const Target target = PickHandle();
        const bool null = NullPointer();
        const bool pristine = target.model != nullptr && target.model->Pristine();
        DeviceInfo info;
        Fill(info);
        const bool strict = Strict(target);
        const int32_t status = kq6082_GetDeviceInfo(target.handle, null ? nullptr : &info);
        // Failed words are reported in the record; only with strict replies
        // also in the status, and the record is filled all the same.
        CheckStatus(call, target, !strict || pristine, status, null ? KQ6082_ERR_POINTER : 0);
        if (null) return;
        if (strict && (status == KQ6082_ERR_TRANSFER || status == KQ6082_ERR_SHORT_REPLY)) {
            Require(!Untouched(&info, sizeof info), call, "record not filled after a failed read",
                    status);
        } else if (status != KQ6082_OK) {
            Require(Untouched(&info, sizeof info), call, "output written on failure", status);
        } else if (pristine) {
            Require(info.cal_word4 == sim::kDefaultCalWord4 &&
                        info.cal_word8 == sim::kDefaultCalWord8 &&
                        info.cal_word12 == sim::kDefaultCalWord12 &&
                        info.cal_word16 == sim::kDefaultCalWord16 &&
                        info.cal_real36 == sim::kDefaultCalFloat36 &&
                        info.cal_real40 == sim::kDefaultCalFloat40,
                    call, "not the instrument's calibration block", status);
        }
    }

    void RfParamsQuery() {
        const char *call = "kq6082_FetchRfParams";
        const Target target = PickHandle();
        const bool null = NullPointer();
        const bool pristine = target.model != nullptr && target.model->Pristine();
        RfParams params;
        Fill(params);
        const int32_t status = kq6082_FetchRfParams(target.handle, null ? nullptr : &params);
        CheckStatus(call, target, pristine, status, null ? KQ6082_ERR_POINTER : 0);
        if (null) return;
        if (status == KQ6082_ERR_TRANSFER || status == KQ6082_ERR_SHORT_REPLY) {
            // The query that failed and those after it left their fields alone;
            // the last query's fields are among them whichever failed.
            Require(Untouched(&params.q4_high, sizeof params.q4_high) &&
                        Untouched(&params.q4_low, sizeof params.q4_low),
                    call, "fields written by a failed query", status);
        } else if (status != KQ6082_OK) {
            Require(Untouched(&params, sizeof params), call, "output written on failure", status);
        } else if (pristine) {
            Require(params.q0_value == sim::kDefaultRfParam[0] &&
                        params.q4_low == (sim::kDefaultRfParam[4] & 0xFFFF) &&
                        params.q4_high == ((sim::kDefaultRfParam[4] >> 16) & 0xFFFF),
                    call, "not the instrument's RF parameters", status);
        }
    }

    void Round() {
        const auto bits = input_.ConsumeIntegral<uint64_t>();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        const double got = backend_.LibraryRound()(x);
        const double expected = std::floor(x + 0.5);
        Require(std::memcmp(&got, &expected, sizeof got) == 0 ||
                    (std::isnan(got) && std::isnan(expected)),
                "round", "not floor(x + 0.5)", 0);
    }

    void StatusText() {
        struct Known {
            int32_t code;
            const char *name;
        };
        static const Known kKnown[] = {
            {KQ6082_OK, "KQ6082_OK"},
            {KQ6082_ERR_USB, "KQ6082_ERR_USB"},
            {KQ6082_ERR_TRANSFER, "KQ6082_ERR_TRANSFER"},
            {KQ6082_ERR_POINTER, "KQ6082_ERR_POINTER"},
            {KQ6082_ERR_EEPROM_ADDRESS, "KQ6082_ERR_EEPROM_ADDRESS"},
            {KQ6082_ERR_FREQUENCY_RANGE, "KQ6082_ERR_FREQUENCY_RANGE"},
            {KQ6082_ERR_REGISTER, "KQ6082_ERR_REGISTER"},
            {KQ6082_ERR_SHORT_REPLY, "KQ6082_ERR_SHORT_REPLY"},
            {KQ6082_ERR_ARGUMENT, "KQ6082_ERR_ARGUMENT"},
            {KQ6082_ERR_CANCELLED, "KQ6082_ERR_CANCELLED"},
        };
        // Mostly the codes and their neighbours, sometimes any number.
        const auto status = input_.ConsumeBool() ? input_.ConsumeIntegral<int32_t>()
                                                 : input_.ConsumeIntegralInRange<int32_t>(-16, 2);
        const char *name = kq6082_StatusName(status);
        const char *text = kq6082_StatusText(status);
        Require(name != nullptr && text != nullptr && *text != '\0', "kq6082_StatusName/Text",
                "null or empty for " + std::to_string(status), status);
        const char *expected = "unknown status";
        for (const Known &known : kKnown)
            if (known.code == status) expected = known.name;
        Require(std::strcmp(name, expected) == 0, "kq6082_StatusName",
                std::string("gave ") + name + ", not " + expected, status);
        const bool unknown = std::strstr(text, "unknown status") != nullptr;
        Require(unknown == (std::strcmp(expected, "unknown status") == 0), "kq6082_StatusText",
                std::string("says \"") + text + "\"", status);
        Log("kq6082_StatusName", std::to_string(status) + " -> " + name);
    }

    void LibraryVersion() {
        const char *version = kq6082_LibraryVersion();
        unsigned major = 0, minor = 0, patch = 0;
        char rest = 0;
        Require(version != nullptr &&
                    std::sscanf(version, "%u.%u.%u%c", &major, &minor, &patch, &rest) == 3,
                "kq6082_LibraryVersion", std::string("gave ") + (version ? version : "null"), 0);
    }

    void ListDevices() {
        const char *call = "kq6082_ListDevices";
        const auto capacity = input_.ConsumeIntegralInRange<int32_t>(-2, 5);
        const bool null = NullPointer();
        const std::size_t entries = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
        // Exactly `capacity` entries, so a write past them is a sanitizer report.
        std::unique_ptr<char[][9]> array(entries > 0 ? new char[entries][9] : nullptr);
        if (entries > 0) std::memset(array.get(), kUntouched, entries * 9);
        BeforeProbing();
        const std::vector<std::string> expected = ExpectedListing(models_);
        const int32_t status = kq6082_ListDevices(null ? nullptr : array.get(), capacity);
        Log(call, "capacity " + std::to_string(capacity) + (null ? " null" : "") + " -> " +
                      std::to_string(status));
        if (null && capacity > 0) {
            Require(status == KQ6082_ERR_POINTER, call, "null array with room", status);
            return;
        }
        Require(status == static_cast<int32_t>(expected.size()), call,
                "count of listable instruments", status);
        for (std::size_t i = 0; i < entries && !null; ++i)
            CheckSerialEntry(call, status, i, array[i],
                             i < expected.size() ? &expected[i] : nullptr);
    }

    // ---- the handle settings and block transfers ----

    void SetTimeout() {
        const char *call = "kq6082_SetTimeout";
        const Target target = PickHandle();
        // The edges of the range and beyond, or any value; the longest a backend
        // can wait for stands in for longer accepted ones.
        static const uint32_t kEdges[] = {0, 1, 2, 50, 1000, 5000, 3600000, 3600001, UINT32_MAX};
        const auto choice = input_.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges));
        uint32_t milliseconds =
            choice < std::size(kEdges) ? kEdges[choice] : input_.ConsumeIntegral<uint32_t>();
        const bool valid = milliseconds >= 1 && milliseconds <= 3600000;
        if (valid) milliseconds = std::min(milliseconds, Backend::kLongestTimeoutMs);
        const int32_t status = kq6082_SetTimeout(target.handle, milliseconds);
        CheckStatus(call, target, target.model != nullptr, status, valid ? 0 : KQ6082_ERR_ARGUMENT);
        if (status != KQ6082_OK) return;
        slots_[target.slot].timeout_ms = milliseconds;
        // Too short for the backend to be sure of an answer in time.
        if (milliseconds < Backend::kShortestReliableTimeoutMs) target.model->short_timeout = true;
    }

    void SetStrictReplies() {
        const Target target = PickHandle();
        const auto enable = input_.ConsumeIntegral<int32_t>();
        const int32_t status = kq6082_SetStrictReplies(target.handle, enable);
        CheckStatus("kq6082_SetStrictReplies", target, target.model != nullptr, status);
        if (status == KQ6082_OK) slots_[target.slot].strict_replies = enable != 0;
    }

    // The arguments of a block transfer: mostly in range and short, sometimes
    // across the end or any number (never a long transfer: those fail the range).
    struct BlockRange {
        uint32_t address;
        uint32_t count;
    };
    BlockRange PickRange(uint32_t size) {
        switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                return {input_.ConsumeIntegralInRange<uint32_t>(0, size - 1),
                        input_.ConsumeIntegralInRange<uint32_t>(0, 16)};
            case 1:  // at or across the end
                return {size - input_.ConsumeIntegralInRange<uint32_t>(0, 16),
                        input_.ConsumeIntegralInRange<uint32_t>(0, 16)};
            case 2:
                return {input_.ConsumeIntegral<uint32_t>(),
                        input_.ConsumeIntegralInRange<uint32_t>(0, 16)};
            default:  // more than fits anywhere
                return {input_.ConsumeIntegral<uint32_t>(),
                        input_.ConsumeIntegralInRange<uint32_t>(size + 1, UINT32_MAX)};
        }
    }

    static bool RangeFits(const BlockRange &range, uint32_t size) {
        return range.address <= size && range.count <= size - range.address;
    }

    // A progress callback (or none), which may ask to stop after some byte.
    std::optional<ProgressRecord> PickProgress() {
        if (input_.ConsumeBool()) return std::nullopt;
        ProgressRecord record;
        if (input_.ConsumeBool()) record.stop_at = input_.ConsumeIntegralInRange<uint32_t>(1, 17);
        return record;
    }

    // What every block transfer must show: `done` the bytes completed (0 when
    // refused), progress called once per byte completed in order and never
    // after it asked to stop, nothing sent when refused.
    void CheckBlock(const char *call, const Target &target, int32_t status, int32_t refused,
                    uint32_t count, const uint32_t *done,
                    const std::optional<ProgressRecord> &progress) {
        const bool ran = refused == 0 && target.model != nullptr;
        const bool stops = progress && progress->stop_at && *progress->stop_at < count;
        const int32_t on_success = stops ? KQ6082_ERR_CANCELLED : KQ6082_OK;
        CheckStatus(call, target, ran && target.model->Pristine(), status, refused, on_success);
        if (!ran)
            Require(target.model == nullptr || target.model->sim->trace().empty(), call,
                    "a refused call sent something", status);
        if (done == nullptr) return;
        uint32_t expected = 0;
        if (status == KQ6082_OK) expected = count;
        if (status == KQ6082_ERR_CANCELLED) expected = *progress->stop_at;
        if (ran && status != KQ6082_OK && status != KQ6082_ERR_CANCELLED) {
            Require(*done < count, call, "done is the whole count after a failure", status);
            expected = *done;
        }
        Require(*done == expected, call, "done is " + std::to_string(*done), status);
        if (!progress) return;
        Require(progress->calls.size() == *done, call,
                std::to_string(progress->calls.size()) + " progress calls for " +
                    std::to_string(*done) + " bytes",
                status);
        for (std::size_t i = 0; i < progress->calls.size(); ++i)
            Require(progress->calls[i] == std::make_pair(static_cast<uint32_t>(i + 1), count), call,
                    "progress out of order", status);
    }

    // A block transfer's commands, one per byte in address order (`command(i)`
    // the reference's for byte i): all of them when it completed, as many
    // as progress allowed when it was stopped, none when it was refused.
    template <typename Command>
    void CheckBlockWire(const char *call, const Target &target, int32_t status, int32_t refused,
                        const BlockRange &range, const std::optional<ProgressRecord> &progress,
                        Command command) {
        if (target.model == nullptr) return;
        uint32_t due = 0;
        if (refused == 0) {
            due = range.count;
            if (progress && progress->stop_at && *progress->stop_at < due) due = *progress->stop_at;
        }
        wire::Packets<16> expected;  // no block the fuzzer asks for is longer
        for (uint32_t i = 0; i < due; ++i) expected.push_back(command(i));
        CheckWire(call, Numbers(range.address, range.count), target, expected.data(), due,
                  status == KQ6082_OK || status == KQ6082_ERR_CANCELLED, status);
    }

    void ReadEepromBlock() {
        const char *call = "kq6082_ReadEepromBlock";
        const Target target = PickHandle();
        const auto area = input_.ConsumeIntegralInRange<int>(0, 4);
        const int32_t eeprom = area < 2 ? area : input_.ConsumeIntegral<int32_t>();
        const uint32_t size =
            eeprom == KQ6082_EEPROM_CAL ? KQ6082_CAL_EEPROM_SIZE : KQ6082_USER_EEPROM_SIZE;
        const BlockRange range = PickRange(size);
        const bool null_buffer = NullPointer();
        const bool null_done = NullPointer();
        std::optional<ProgressRecord> progress = PickProgress();
        // Exactly the bytes asked for (none for a range that cannot fit), so
        // a write past them is a sanitizer report.
        const std::size_t bytes = RangeFits(range, size) ? range.count : 1;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
        std::memset(buffer.get(), kUntouched, bytes);
        uint32_t done = 0x5A5A5A5A;
        int32_t refused = 0;
        if (eeprom != KQ6082_EEPROM_USER && eeprom != KQ6082_EEPROM_CAL) {
            refused = KQ6082_ERR_ARGUMENT;
        } else if (!RangeFits(range, size)) {
            refused = KQ6082_ERR_EEPROM_ADDRESS;
        } else if (null_buffer && range.count != 0) {
            refused = KQ6082_ERR_POINTER;
        }
        Prepare(target);
        const int32_t status = kq6082_ReadEepromBlock(
            target.handle, eeprom, range.address, range.count, null_buffer ? nullptr : buffer.get(),
            null_done ? nullptr : &done, progress ? &ProgressRecord::Called : nullptr,
            progress ? &*progress : nullptr);
        CheckBlock(call, target, status, refused, range.count, null_done ? nullptr : &done,
                   progress);
        const uint8_t reg =
            eeprom == KQ6082_EEPROM_CAL ? REG_CAL_EEPROM_READ : REG_USER_EEPROM_READ;
        CheckBlockWire(call, target, status, refused, range, progress,
                       [&](uint32_t i) { return wire::Command(reg, 2, range.address + i); });
        if (null_buffer || null_done || !RangeFits(range, size)) return;
        Require(Untouched(buffer.get() + done, range.count - done), call,
                "bytes from done on written", status);
        if (refused != 0 || target.model == nullptr || !target.model->Pristine()) return;
        for (uint32_t i = 0; i < done; ++i) {
            const auto address = static_cast<uint16_t>(range.address + i);
            const uint8_t expected = eeprom == KQ6082_EEPROM_CAL
                                         ? target.model->sim->cal_eeprom(address)
                                         : target.model->sim->user_eeprom(address);
            Require(buffer[i] == expected, call,
                    "byte " + std::to_string(i) + " is not the EEPROM's", status);
        }
    }

    void WriteEepromBlock() {
        const char *call = "kq6082_WriteUserEepromBlock";
        const Target target = PickHandle();
        const BlockRange range = PickRange(KQ6082_USER_EEPROM_SIZE);
        const bool fits = RangeFits(range, KQ6082_USER_EEPROM_SIZE);
        const bool null_data = NullPointer();
        const bool null_done = NullPointer();
        std::optional<ProgressRecord> progress = PickProgress();
        const std::size_t bytes = fits ? range.count : 1;
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes]);
        for (std::size_t i = 0; i < bytes; ++i) data[i] = input_.ConsumeIntegral<uint8_t>();
        const bool pristine = target.model != nullptr && target.model->Pristine();
        std::vector<uint8_t> before;
        if (pristine && fits)
            for (uint32_t i = 0; i < range.count; ++i)
                before.push_back(
                    target.model->sim->user_eeprom(static_cast<uint16_t>(range.address + i)));
        uint32_t done = 0x5A5A5A5A;
        int32_t refused = 0;
        if (!fits) {
            refused = KQ6082_ERR_EEPROM_ADDRESS;
        } else if (null_data && range.count != 0) {
            refused = KQ6082_ERR_POINTER;
        }
        Prepare(target);
        const int32_t status = kq6082_WriteUserEepromBlock(
            target.handle, range.address, range.count, null_data ? nullptr : data.get(),
            null_done ? nullptr : &done, progress ? &ProgressRecord::Called : nullptr,
            progress ? &*progress : nullptr);
        CheckBlock(call, target, status, refused, range.count, null_done ? nullptr : &done,
                   progress);
        CheckBlockWire(call, target, status, refused, range, progress, [&](uint32_t i) {
            return wire::Write(REG_USER_EEPROM_WRITE, (uint64_t{range.address + i} << 8) | data[i]);
        });
        if (refused != 0 || !pristine || null_done) return;
        for (uint32_t i = 0; i < range.count; ++i) {
            const uint8_t now =
                target.model->sim->user_eeprom(static_cast<uint16_t>(range.address + i));
            Require(now == (i < done ? data[i] : before[i]), call,
                    "EEPROM byte " + std::to_string(i) +
                        (i < done ? " is not the one written" : " changed beyond done"),
                    status);
        }
    }

    // ---- the sweep engine ----

    // A sweep point: some of the six settings (now and then an unknown field
    // bit), values with their edges favoured, a path and an amplifier mostly
    // 0 or 1, now and then a non-zero reserved byte, and mostly no dwell (a
    // dwell is really waited: a few microseconds at most).
    KQ6082SweepPoint PickSweepPoint() {
        KQ6082SweepPoint point;
        std::memset(&point, 0, sizeof point);
        const auto fields = input_.ConsumeIntegral<uint8_t>();
        point.fields = fields & KQ6082_SWEEP_ALL_FIELDS;
        if ((fields & 0xC0) == 0xC0)
            point.fields |= 1u << input_.ConsumeIntegralInRange<unsigned>(6, 31);
        const auto dwell = input_.ConsumeIntegral<uint8_t>();
        point.dwell_us = (dwell & 63) == 0 ? 1u + (dwell >> 6) : 0u;  // 1..4 us, now and then
        point.frequency = PickEdgy(input_, kFrequencyEdges);
        point.rf_gain = PickGain(input_);
        point.rf_attenuation[0] = Byte(input_);
        point.rf_attenuation[1] = Byte(input_);
        static const uint8_t kSwitches[] = {0, 1, 0, 1, 0, 1, 2, 0xFF};
        point.rf_path = kSwitches[input_.ConsumeIntegralInRange<std::size_t>(0, 7)];
        point.rf_amplifier = kSwitches[input_.ConsumeIntegralInRange<std::size_t>(0, 7)];
        point.rf_filter = Byte(input_);
        if ((input_.ConsumeIntegral<uint8_t>() & 7) == 0)
            point.reserved[input_.ConsumeIntegralInRange<std::size_t>(0, 18)] =
                input_.ConsumeIntegralInRange<uint8_t>(1, 255);
        return point;
    }

    static std::string DescribeSweep(const KQ6082SweepPoint *points, uint32_t count,
                                     uint32_t passes, const std::optional<uint64_t> &stop_at) {
        std::string text = "count " + std::to_string(count) + ", passes " + std::to_string(passes) +
                           (stop_at ? ", callback stops at step " + std::to_string(*stop_at) : "");
        for (uint32_t i = 0; points != nullptr && i < count; ++i) {
            const KQ6082SweepPoint &p = points[i];
            char one[200];
            std::snprintf(one, sizeof one,
                          "; point %u: fields 0x%x, frequency %llu, gain %s, attenuation %u/%u, "
                          "path %u, amplifier %u, filter %u, dwell %u us",
                          static_cast<unsigned>(i), static_cast<unsigned>(p.fields),
                          static_cast<unsigned long long>(p.frequency),
                          Gain(p.rf_gain).Text().c_str(), p.rf_attenuation[0], p.rf_attenuation[1],
                          p.rf_path, p.rf_amplifier, p.rf_filter,
                          static_cast<unsigned>(p.dwell_us));
            text += one;
        }
        return text;
    }

    // kq6082_RunSweep: refused before any traffic for a bad plan (whatever
    // the handle), otherwise step by step the commands of the changed
    // settings only (wire::SweepWire), a callback record per step with its
    // indices, its transaction count and a schedule that advances by the
    // dwells exactly, and `done` the steps completed.
    void Sweep() {
        const char *call = "kq6082_RunSweep";
        const Target target = PickHandle();
        const auto count = input_.ConsumeIntegralInRange<uint32_t>(0, 4);
        static const uint32_t kPasses[] = {0, 1, 2, 3, UINT32_MAX};
        const uint32_t passes = kPasses[input_.ConsumeIntegralInRange<std::size_t>(0, 4)];
        const bool null_points = NullPointer();
        const bool null_done = NullPointer();
        // Exactly `count` records, so a read past them is a sanitizer report.
        std::unique_ptr<KQ6082SweepPoint[]> points(new KQ6082SweepPoint[count]);
        for (uint32_t i = 0; i < count; ++i) points[i] = PickSweepPoint();
        // Without end, only a callback that stops it ends the run.
        std::optional<SweepRecord> record;
        if (passes == UINT32_MAX || input_.ConsumeBool()) {
            record.emplace();
            if (passes == UINT32_MAX || input_.ConsumeBool())
                record->stop_at = input_.ConsumeIntegralInRange<uint64_t>(0, 15);
        }
        const std::optional<uint64_t> stop_at = record ? record->stop_at : std::nullopt;

        int32_t refused = 0;
        if (null_points && count != 0) {
            refused = KQ6082_ERR_POINTER;
        } else if (count == 0 || passes == 0) {
            refused = KQ6082_ERR_ARGUMENT;
        } else {
            for (uint32_t i = 0; i < count; ++i)
                if (!wire::SweepPointTaken(points[i])) refused = KQ6082_ERR_ARGUMENT;
        }
        // The run the engine must make: every step's commands, up to the
        // step the callback stops at.
        wire::Packets<SweepRecord::kMaxSteps * 6> expected;
        std::size_t step_commands[SweepRecord::kMaxSteps];  // commands of each step
        uint64_t steps = 0;
        const bool cancels = stop_at && *stop_at < uint64_t{count} * passes;
        if (refused == 0) {
            const uint64_t total = cancels ? *stop_at + 1 : uint64_t{count} * passes;
            wire::SweepWire run;
            for (; steps < total; ++steps)
                step_commands[steps] = run.Step(points[steps % count], expected);
        }
        const uint64_t completes = cancels ? *stop_at : steps;

        const bool pristine = target.model != nullptr && target.model->Pristine();
        uint32_t done = 0x5A5A5A5A;
        Prepare(target);
        const int32_t status =
            kq6082_RunSweep(target.handle, null_points ? nullptr : points.get(), count, passes,
                            record ? &SweepRecord::Called : nullptr, record ? &*record : nullptr,
                            null_done ? nullptr : &done);
        Log(call, std::to_string(count) + " points, " + std::to_string(passes) + " passes");
        CheckStatus(call, target, pristine, status, refused,
                    cancels ? KQ6082_ERR_CANCELLED : KQ6082_OK);
        auto describe = [&] {
            return DescribeSweep(null_points ? nullptr : points.get(), count, passes, stop_at);
        };
        const bool ran = refused == 0 && target.model != nullptr;
        const bool completed = status == (cancels ? KQ6082_ERR_CANCELLED : KQ6082_OK);
        // Command i: its step, and the setter whose command it is.
        auto which = [&](std::size_t i) {
            std::size_t first = 0;  // the step's first command
            for (std::size_t step = 0; step < steps; ++step) {
                if (i < first + step_commands[step])
                    return "step " + std::to_string(step) + ", " + wire::SetterOf(expected[i][0]) +
                           "'s command";
                first += step_commands[step];
            }
            return std::string("a command beyond the run");
        };
        CheckWire(call, describe, which, target, expected.data(), ran ? expected.size() : 0,
                  completed, status);

        // The steps the callback saw, and `done` (messages put into words only
        // for a finding).
        auto fail = [&](const std::string &what) {
            Finding(call, what + " (returned " + std::to_string(status) + "; " + describe() + ")");
        };
        const std::size_t seen = record ? record->calls : 0;
        uint64_t finished = completed ? completes : 0;
        if (ran && !completed) {
            // A failed transaction ended the run within a step: the steps
            // before it were completed (their callbacks returned 0).
            if (!null_done && done >= steps)
                fail("done is " + std::to_string(done) + " after a failure");
            finished = null_done ? seen : done;
        }
        if (!null_done && done != finished)
            fail("done is " + std::to_string(done) + ", not " + std::to_string(finished));
        if (!record) return;
        const uint64_t called = ran && completed && cancels ? completes + 1 : finished;
        if (seen != called)
            fail("the callback was called " + std::to_string(seen) + " times, not " +
                 std::to_string(called));
        uint64_t schedule = 0;
        for (std::size_t k = 0; k < seen; ++k) {
            const KQ6082SweepStep &step = record->steps[k];
            const uint64_t after_first = step.scheduled_ns - record->steps[0].scheduled_ns;
            if (step.step != k || step.pass != k / count || step.point != k % count)
                fail("step " + std::to_string(k) + " has the indices step " +
                     std::to_string(step.step) + ", pass " + std::to_string(step.pass) +
                     ", point " + std::to_string(step.point));
            if (step.transactions != step_commands[k])
                fail("step " + std::to_string(k) + " counts " + std::to_string(step.transactions) +
                     " transactions, not " + std::to_string(step_commands[k]));
            if (step.reserved != 0 || step.applied_ns < step.scheduled_ns ||
                step.late_ns != static_cast<int64_t>(step.applied_ns - step.scheduled_ns))
                fail("step " + std::to_string(k) +
                     " was applied before its time, or its lateness or reserved field is wrong");
            if (after_first != schedule)
                fail("step " + std::to_string(k) + " is scheduled " + std::to_string(after_first) +
                     " ns after the first, not the " + std::to_string(schedule) +
                     " ns of the dwells before it");
            schedule += uint64_t{points[k % count].dwell_us} * 1000;
        }
    }

    // The library clears a stalled endpoint's halt before it reports the
    // failure, so once the stalls stop, the instrument answers again.
    void ClearFaults() {
        Model &model = PickInstrument();
        model.sim->clear_faults();
        if (model.stalls_only) model.faulted = false;
    }

    void InjectFault() {
        Model &model = PickInstrument();
        const auto kind = input_.ConsumeIntegral<uint8_t>();
        const auto after = input_.ConsumeIntegralInRange<std::size_t>(0, 31);
        const auto short_length = input_.ConsumeIntegralInRange<std::size_t>(0, 8);
        static const sim::Fault kCommon[] = {sim::Fault::kStallOut, sim::Fault::kStallIn,
                                             sim::Fault::kShortReply, sim::Fault::kUnplugBefore,
                                             sim::Fault::kUnplugDuring};
        sim::Fault fault = kCommon[kind % 5];
        // The backend says which values ask for an unanswered command (on the
        // emulated bus it waits out the transfer timeout: once per input at most).
        if (backend_.NoReply(kind) && !(Backend::kNoReplyWaits && no_reply_used_)) {
            fault = sim::Fault::kNoReply;
            no_reply_used_ = true;
            model.no_reply_armed = true;
            model.no_reply_after = model.sim->transactions() + after;
        }
        model.faulted = true;
        model.stalls_only =
            model.stalls_only && (fault == sim::Fault::kStallOut || fault == sim::Fault::kStallIn);
        model.sim->inject(fault, after, short_length);
        Log("inject", "fault " + std::to_string(static_cast<int>(fault)) + " after " +
                          std::to_string(after) + " on " + model.options.serial);
    }

    // ---- the end of an input ----

    void CloseEverything() {
        for (Model &model : models_) model.sim->clear_faults();  // closes answer at once
        for (Slot &slot : slots_) {
            if (slot.record == nullptr) continue;
            if (slot.failed_record) {
                std::free(slot.record);
            } else {
                const int32_t status = kq6082_CloseDevice(slot.record);
                Require(status == KQ6082_OK, "kq6082_CloseDevice", "closing at the end", status);
            }
            slot = Slot{};
        }
        for (const Model &model : models_) {
            Require(model.sim->wait_for_open_handles(0, std::chrono::seconds(2)), "end of input",
                    "instrument " + model.options.serial + " still has " +
                        std::to_string(model.sim->open_handles()) + " open device handles",
                    0);
        }
    }

    FuzzedDataProvider input_;
    Backend &backend_;
    std::vector<Model> models_;
    Slot slots_[kSlots];
    DeviceHandle empty_record_{};
    bool no_reply_used_ = false;
};

}  // namespace kq6082::fuzz
