#include "locked_session.h"

#include <libusb.h>

#include <optional>

#include "device_holders.h"
#include "messages.h"

namespace kq6082::tools {
namespace {

// Takes the instrument's lock into `lock`; false, with `failure` filled,
// when the work must stop.
bool TakeLock(std::string_view serial, const SessionOptions &options, SessionFailure &failure,
              std::vector<std::string> &warnings, std::optional<core::InstrumentLock> &lock) {
    lock.emplace(core::InstrumentLock::Take(serial, options.program));
    switch (lock->state()) {
        case core::InstrumentLock::State::kHeld:
            return true;
        case core::InstrumentLock::State::kNoLockDirectory:
            warnings.push_back(lock->Describe(serial));
            return true;
        case core::InstrumentLock::State::kBusy:
            failure = {SessionFailure::Kind::kBusy, lock->Describe(serial), {}};
            return false;
        case core::InstrumentLock::State::kFailed:
            break;
    }
    failure = {SessionFailure::Kind::kLock, lock->Describe(serial), {}};
    return false;
}

}  // namespace

InstrumentSession::InstrumentSession(core::InstrumentLock lock, DeviceHandle *handle,
                                     std::string serial)
    : lock_(std::move(lock)), handle_(handle), serial_(std::move(serial)) {}

std::unique_ptr<InstrumentSession> InstrumentSession::Open(std::string_view requested,
                                                           const SessionOptions &options,
                                                           SessionFailure &failure,
                                                           std::vector<std::string> &warnings) {
    // With a serial given, another program's lock turns this one away before
    // it touches the bus at all; without one, the bus says which to lock.
    std::optional<core::InstrumentLock> lock;
    if (!requested.empty() && !TakeLock(requested, options, failure, warnings, lock))
        return nullptr;

    Selection selection = SelectInstrument(requested);
    if (!selection.chosen()) {
        failure.kind = selection.outcome == Selection::Outcome::kSearchFailed
                           ? SessionFailure::Kind::kSearch
                           : SessionFailure::Kind::kNotFound;
        failure.message = selection.message;
        failure.selection = std::move(selection);
        return nullptr;
    }
    const std::string serial = selection.serial;
    if (!lock && !TakeLock(serial, options, failure, warnings, lock)) return nullptr;

    // The library's open resets the device and carries on when the claim
    // fails, which would pull the instrument from under a program (or a
    // kernel driver) that has claimed it without our lock.
    if (const std::string claim = DescribeClaimOf(serial); !claim.empty()) {
        failure = {
            SessionFailure::Kind::kBusy, "instrument " + serial + " is in use: " + claim, {}};
        return nullptr;
    }
    DeviceHandle *handle = kq6082_OpenDeviceLV(serial.c_str());
    if (handle == KQ6082_OPEN_NO_MEMORY) {
        failure = {SessionFailure::Kind::kNoMemory, "open " + serial + ": out of memory", {}};
        return nullptr;
    }
    if (handle == nullptr) {
        const int32_t usb_error = kq6082_LastUsbError();
        std::string message = "open " + serial + ": the instrument cannot be opened";
        if (usb_error != 0) {
            message += std::string(" (libusb: ") + libusb_error_name(usb_error) +
                       "): " + AdviceForUsbError(usb_error);
        }
        failure = {SessionFailure::Kind::kOpen, message, {}};
        return nullptr;
    }
    // Every front end wants a short reply to be an error, never a zero.
    kq6082_SetStrictReplies(handle, 1);
    if (options.timeout_ms != 0) kq6082_SetTimeout(handle, options.timeout_ms);
    return std::unique_ptr<InstrumentSession>(
        new InstrumentSession(std::move(*lock), handle, serial));
}

int32_t InstrumentSession::Close() {
    if (handle_ == nullptr) return KQ6082_OK;
    const int32_t status = kq6082_CloseDevice(handle_);
    if (status == KQ6082_OK) handle_ = nullptr;
    return status;
}

InstrumentSession::~InstrumentSession() {
    Close();
}

}  // namespace kq6082::tools
