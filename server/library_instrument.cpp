/*
 * Drives the instrument of one serial number through a handle borrowed from a locked session. Open
 * fills session_ and handle_, Close empties both, and the command methods pass a lambda to Run,
 * which notices an unplug, reopens and repeats the command once. A sweep bypasses Run and ends at
 * an unplug instead. settings_lost_ is called by a fresh open and by the handling of an unplug,
 * not by Close itself. No lock guards these members, so calls must not overlap.
 */
#include "library_instrument.h"

#include <cstdlib>

#include "eeprom_transfer.h"
#include "locked_session.h"
#include "logging.h"

namespace kq6082::scpid {
namespace {

constexpr int32_t kLibusbNoDevice = -4;  // LIBUSB_ERROR_NO_DEVICE
constexpr const char *kProgram = "kq6082-scpid";

}  // namespace

LibraryInstrument::LibraryInstrument(std::string serial) : serial_(std::move(serial)) {}

// Does nothing more when the instrument was closed earlier, since Close returns at once without a
// session.
LibraryInstrument::~LibraryInstrument() {
    Close();
}

LibraryInstrument::OpenResult LibraryInstrument::Open() {
    // Already open: the settings on the instrument still stand, so settings_lost_ is not called
    // here. A caller that wants a reset goes through Reopen, which closes first.
    if (handle_) return OpenResult::kOpened;
    tools::SessionFailure failure;
    std::vector<std::string> warnings;
    // The instrument whose serial is exactly the one served, locked and opened with strict
    // replies as all our programs open it.
    session_ = tools::InstrumentSession::Open(serial_, {kProgram, 0}, failure, warnings);
    for (const std::string &warning : warnings) Log(LogLevel::kWarning, warning);
    if (!session_) {
        if (failure.kind == tools::SessionFailure::Kind::kBusy) {
            // Kept for busy_holder(). A later successful open does not clear it, so it has meaning
            // just after kBusy. last_failure_ stays untouched on this path.
            busy_holder_ = failure.message;
            return OpenResult::kBusy;
        }
        // Repeated attempts on a missing instrument would flood the log, so a plain not-found is
        // silent and another failure is logged when its text differs from the previous one. The
        // same error twice in a row gives one line; that error, a not-found with another text,
        // then the error again gives two. Callers get kNotFound for these other failures too.
        if (failure.kind != tools::SessionFailure::Kind::kNotFound &&
            failure.message != last_failure_) {
            Log(LogLevel::kWarning, failure.message);
        }
        last_failure_ = failure.message;
        return OpenResult::kNotFound;
    }
    last_failure_.clear();
    // The session owns the handle; this copy is valid until session_ is reset. It is set before
    // settings_lost_ runs, so a handler that asks Present() gets true.
    handle_ = session_->handle();
    Log(LogLevel::kInfo, "instrument " + session_->serial() + " opened");
    if (settings_lost_) settings_lost_();
    return OpenResult::kOpened;
}

void LibraryInstrument::Close() {
    if (!session_) return;
    // The close's goodbye, then the lock goes with the session.
    session_->Close();
    session_.reset();
    // Must follow the reset, or handle_ would dangle and Present() would still report an
    // instrument.
    handle_ = nullptr;
    Log(LogLevel::kInfo, "instrument " + serial_ + " closed");
}

void LibraryInstrument::Close(std::chrono::milliseconds farewell_timeout) {
    // The shortened timeout is not restored: the handle goes away in the Close below.
    if (handle_) {
        kq6082_SetTimeout(handle_, static_cast<uint32_t>(farewell_timeout.count()));
    }
    Close();
}

int32_t LibraryInstrument::LastUsbError() {
    return last_usb_error_;
}

int32_t LibraryInstrument::Reopen() {
    // Without this, Open would see handle_ set and return kOpened without touching the instrument.
    Close();
    return Open() == OpenResult::kOpened ? KQ6082_OK : KQ6082_ERR_USB;
}

// The operation receives the handle as an argument instead of capturing it, because the retry runs
// on a different handle from the first attempt. An operation may therefore run twice and must
// start from scratch each time, resetting whatever outputs it fills.
template <typename Operation>
int32_t LibraryInstrument::Run(Operation operation) {
    const int32_t status = operation(handle_);
    // Saved before Close or Open make library calls of their own, so LastUsbError() still tells
    // why this command failed. Success resets it to 0.
    last_usb_error_ = status == KQ6082_OK ? 0 : kq6082_LastUsbError();
    if (!Unplugged(status)) return status;
    Log(LogLevel::kWarning, "instrument " + serial_ + " unplugged");
    Close();
    // Called here as well as in Open, so the loss is reported even when no instrument comes back.
    // After a successful reopen the handler has thus run twice.
    if (settings_lost_) settings_lost_();
    // A re-plugged instrument is a new device: open it and send the command to it, which
    // never reached the one that went away (or went away with it).
    if (Open() != OpenResult::kOpened) return KQ6082_ERR_USB;
    // One retry and no more: a second unplug closes the instrument and gives KQ6082_ERR_USB, so a
    // loose cable cannot keep the caller looping here.
    const int32_t again = operation(handle_);
    last_usb_error_ = again == KQ6082_OK ? 0 : kq6082_LastUsbError();
    if (!Unplugged(again)) return again;
    Close();
    return KQ6082_ERR_USB;
}

// Both conditions must hold. The USB error is consulted just for the two statuses listed, so
// another failure is not taken for an unplug, and a failed transfer with a USB error other than -4
// goes back to the caller with the instrument still open.
bool LibraryInstrument::Unplugged(int32_t status) const {
    return (status == KQ6082_ERR_TRANSFER || status == KQ6082_ERR_SHORT_REPLY) &&
           kq6082_LastUsbError() == kLibusbNoDevice;
}

int32_t LibraryInstrument::InitDevice(uint8_t mode) {
    return Run([&](DeviceHandle *handle) { return kq6082_InitDevice(handle, mode); });
}
int32_t LibraryInstrument::SetFrequency(uint64_t hertz) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetFrequency(handle, hertz); });
}
int32_t LibraryInstrument::SetRfGain(float decibels) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetRfGain(handle, decibels); });
}
int32_t LibraryInstrument::SetRfAmplifier(uint8_t enable) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetRfAmplifier(handle, enable); });
}
int32_t LibraryInstrument::SetRfPath(uint8_t path) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetRfPath(handle, path); });
}
int32_t LibraryInstrument::SetLoOut(uint8_t enable) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetLoOut(handle, enable); });
}
int32_t LibraryInstrument::SetRfAttenuation(uint8_t first, uint8_t second) {
    return Run(
        [&](DeviceHandle *handle) { return kq6082_SetRfAttenuation(handle, first, second); });
}
int32_t LibraryInstrument::SetRfFilter(uint8_t filter) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetRfFilter(handle, filter); });
}
int32_t LibraryInstrument::SetLoFilter(uint8_t filter) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetLoFilter(handle, filter); });
}
int32_t LibraryInstrument::SetDcOffsetDac(uint8_t selector, uint16_t code) {
    return Run([&](DeviceHandle *handle) { return kq6082_SetDcOffsetDac(handle, selector, code); });
}
int32_t LibraryInstrument::SetLinearityDac(uint8_t selector, uint16_t code) {
    return Run(
        [&](DeviceHandle *handle) { return kq6082_SetLinearityDac(handle, selector, code); });
}
int32_t LibraryInstrument::StoreCurrentState() {
    return Run([&](DeviceHandle *handle) { return kq6082_StoreCurrentState(handle); });
}
int32_t LibraryInstrument::WriteUserEeprom(uint32_t address, uint8_t data) {
    return Run([&](DeviceHandle *handle) { return kq6082_WriteUserEeprom(handle, address, data); });
}
int32_t LibraryInstrument::GetDeviceStatus(DeviceStatus &status) {
    return Run([&](DeviceHandle *handle) { return kq6082_GetDeviceStatus(handle, &status); });
}
int32_t LibraryInstrument::GetTemperature(float &celsius) {
    return Run([&](DeviceHandle *handle) { return kq6082_GetTemperature(handle, &celsius); });
}
int32_t LibraryInstrument::ReadCalEeprom(uint16_t address, uint8_t &data) {
    return Run([&](DeviceHandle *handle) { return kq6082_ReadCalEeprom(handle, address, &data); });
}
int32_t LibraryInstrument::ReadUserEeprom(uint16_t address, uint8_t &data) {
    return Run([&](DeviceHandle *handle) { return kq6082_ReadUserEeprom(handle, address, &data); });
}
int32_t LibraryInstrument::GetDeviceInfo(DeviceInfo &info) {
    // Reports 0 whatever its reads gave; an unplug shows in the next call.
    return Run([&](DeviceHandle *handle) { return kq6082_GetDeviceInfo(handle, &info); });
}
int32_t LibraryInstrument::FetchRfParams(RfParams &params) {
    return Run([&](DeviceHandle *handle) { return kq6082_FetchRfParams(handle, &params); });
}
int32_t LibraryInstrument::ReadEepromBlock(int32_t eeprom, uint32_t address, uint32_t count,
                                           std::string &bytes,
                                           const std::function<bool()> &cancelled) {
    uint32_t done = 0;
    // The buffer is filled anew inside the lambda, so a retry on a re-plugged instrument leaves no
    // bytes of the first attempt behind. done is overwritten likewise and describes the last
    // attempt that ran.
    const int32_t status = Run([&](DeviceHandle *handle) {
        bytes.assign(count, '\0');
        const tools::EepromTransfer transfer =
            tools::ReadEeprom(handle, eeprom, address, count,
                              reinterpret_cast<uint8_t *>(bytes.data()), {}, cancelled);
        done = transfer.done;
        return transfer.status;
    });
    // Cuts the zero padding beyond what was transferred: with count 256 and a transfer that
    // stopped after 100, the caller gets 100 bytes along with the status.
    bytes.resize(done);
    return status;
}
int32_t LibraryInstrument::WriteUserEepromBlock(uint32_t address, const std::string &bytes,
                                                const std::function<bool()> &cancelled,
                                                uint32_t &done) {
    done = 0;
    // After a re-plug the whole block is written again from its first byte, and done then counts
    // the second attempt alone. If the reopen fails, done keeps the count of the first.
    return Run([&](DeviceHandle *handle) {
        const tools::EepromTransfer transfer =
            tools::WriteUserEeprom(handle, address, static_cast<uint32_t>(bytes.size()),
                                   reinterpret_cast<const uint8_t *>(bytes.data()), {}, cancelled);
        done = transfer.done;
        return transfer.status;
    });
}
void LibraryInstrument::Confirm() {
    // Leaves a closed instrument closed; opening it is the job of Reconnect. The status read below
    // is wanted for what Run does on an unplug, so its result is dropped.
    if (!handle_) return;
    DeviceStatus status{};
    GetDeviceStatus(status);
}
int32_t LibraryInstrument::RunSweep(const std::vector<KQ6082SweepPoint> &points, uint32_t passes,
                                    const std::function<bool(const KQ6082SweepStep &)> &step,
                                    uint32_t &done) {
    done = 0;
    if (!handle_) return KQ6082_ERR_USB;
    // Not through Run(): a run that finds the instrument unplugged ends there, it is not
    // started again from its first point on a re-plugged one.
    const auto callback = [](void *context, const KQ6082SweepStep *record) -> int32_t {
        return (*static_cast<const std::function<bool(const KQ6082SweepStep &)> *>(context))(
                   *record)
                   ? 0
                   : 1;
    };
    const int32_t status =
        kq6082_RunSweep(handle_, points.data(), static_cast<uint32_t>(points.size()), passes,
                        callback, const_cast<void *>(static_cast<const void *>(&step)), &done);
    last_usb_error_ = status == KQ6082_OK ? 0 : kq6082_LastUsbError();
    if (Unplugged(status)) {
        Log(LogLevel::kWarning, "instrument " + serial_ + " unplugged");
        // handle_ is null from here on, so another sweep answers KQ6082_ERR_USB until something
        // opens the instrument again.
        Close();
        if (settings_lost_) settings_lost_();
        return KQ6082_ERR_USB;
    }
    return status;
}
int32_t LibraryInstrument::RegWrite(uint8_t reg, uint64_t value) {
    return Run([&](DeviceHandle *handle) { return kq6082_RegWrite(handle, reg, value); });
}
int32_t LibraryInstrument::RegRead(uint8_t reg, uint64_t argument, uint64_t &result) {
    return Run(
        [&](DeviceHandle *handle) { return kq6082_RegRead(handle, reg, argument, &result); });
}
// One length, that of command, is passed for both buffers, so the caller must size reply
// beforehand.
int32_t LibraryInstrument::Exchange(std::vector<uint8_t> &command, std::vector<uint8_t> &reply) {
    return Run([&](DeviceHandle *handle) {
        return UsbTransfer(handle, static_cast<int32_t>(command.size()), command.data(),
                           reply.data());
    });
}

}  // namespace kq6082::scpid
