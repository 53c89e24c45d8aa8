/*
 * Finds, locks and opens one instrument, and turns a failure on the way into an exit status and a
 * message. Open resolves an empty serial number through ListInstruments, takes the lock and only
 * then opens the device; NotAttached words the failure when the choice is not clear or the
 * instrument is gone. A session owns lock and handle together, and its destructor closes the
 * handle before the lock member is destroyed. Messages that name a libusb error depend on the
 * library's last error, so it has to be fetched before another library call.
 */
#include "instrument_session.h"

#include <libusb.h>

#include <cstring>
#include <iostream>

#include "exit_status.h"
#include "usb_diagnostics.h"

namespace kq6082::cli {
namespace {

constexpr const char *kProgramName = "kq6082";
constexpr std::size_t kSerialCharacters = 8;  // the library compares no more

std::string JoinSerials(const std::vector<std::string> &serials) {
    std::string text;
    for (const std::string &serial : serials) text += (text.empty() ? "" : ", ") + serial;
    return text;
}

// Lines on devices that the search could not include, for "not found" messages.
std::string InaccessibleNote() {
    // Every entry starts with a newline and its own program prefix, so the text can be appended to
    // any message; it is empty when no such device is found.
    std::string text;
    for (const InaccessibleDevice &device : FindInaccessibleDevices()) {
        text += "\nkq6082: a KQ6082 on bus " + std::to_string(device.bus) + " address " +
                std::to_string(device.address) + " cannot be opened: " + device.error + ": " +
                device.hint;
    }
    return text;
}

// "12345678" and "123456789" count as the same instrument, while "1234" and "12345678" do not, as
// the end of the shorter string takes part in the comparison.
bool SameInstrument(const std::string &a, const std::string &b) {
    return std::strncmp(a.c_str(), b.c_str(), kSerialCharacters) == 0;
}

// Exit status 3 (or 1 when even the search fails) for a serial that is not there.
SessionFailure NotAttached(const std::string &serial, const Listing &listing) {
    if (listing.status < 0)
        return {kExitInstrumentError, DescribeFailure("search", listing.status)};
    std::string message;
    if (serial.empty() && listing.serials.empty()) {
        message = "no KQ6082 instrument is attached";
    } else if (serial.empty()) {
        message = "several instruments are attached (" + JoinSerials(listing.serials) +
                  "): choose one with -s SERIAL";
    } else {
        message = "no instrument with serial number " + serial + " is attached (attached: " +
                  (listing.serials.empty() ? "none" : JoinSerials(listing.serials)) + ")";
    }
    return {kExitNoInstrument, message + InaccessibleNote()};
}

}  // namespace

std::string DescribeStatus(int32_t status, int32_t usb_error) {
    std::string text = std::string(kq6082_StatusName(status)) + ": " + kq6082_StatusText(status);
    if (usb_error != 0) text += std::string(" (libusb: ") + libusb_error_name(usb_error) + ")";
    return text;
}

std::string DescribeFailure(const std::string &operation, int32_t status) {
    return operation + ": " + DescribeStatus(status, kq6082_LastUsbError());
}

Listing ListInstruments() {
    Listing listing;
    // Starts with room for 16 and retries with the count the library reports: 20 attached give
    // found = 20, capacity becomes 20, and the next call fits unless more were plugged in
    // meanwhile. Each row holds eight characters and the terminating null.
    int32_t capacity = 16;
    for (;;) {
        const auto serials = std::make_unique<char[][9]>(static_cast<std::size_t>(capacity));
        const int32_t found = kq6082_ListDevices(serials.get(), capacity);
        if (found < 0) {
            listing.status = found;
            return listing;
        }
        if (found <= capacity) {
            for (int32_t i = 0; i < found; ++i) listing.serials.emplace_back(serials[i]);
            return listing;
        }
        capacity = found;  // more are attached than there was room for: ask again
    }
}

InstrumentSession::InstrumentSession(tools::InstrumentLock lock, DeviceHandle *handle,
                                     std::string serial)
    : lock_(std::move(lock)), handle_(handle), serial_(std::move(serial)) {}

std::unique_ptr<InstrumentSession> InstrumentSession::Open(const std::string &requested,
                                                           SessionFailure &failure) {
    std::string serial = requested;
    if (serial.empty()) {
        const Listing listing = ListInstruments();
        if (listing.status < 0 || listing.serials.size() != 1) {
            failure = NotAttached(serial, listing);
            return nullptr;
        }
        serial = listing.serials.front();
    }

    tools::InstrumentLock lock = tools::InstrumentLock::Take(serial, kProgramName);
    switch (lock.state()) {
        case tools::InstrumentLock::State::kHeld:
            break;
        case tools::InstrumentLock::State::kBusy:
            failure = {kExitBusy, lock.Describe(serial)};
            return nullptr;
        // Without a lock directory the run goes on unlocked after a warning; only kBusy and
        // kFailed stop it.
        case tools::InstrumentLock::State::kNoLockDirectory:
            std::cerr << "kq6082: warning: " << lock.Describe(serial) << "\n";
            break;
        case tools::InstrumentLock::State::kFailed:
            failure = {kExitInstrumentError, lock.Describe(serial)};
            return nullptr;
    }

    DeviceHandle *handle = kq6082_OpenDeviceLV(serial.c_str());
    if (handle == KQ6082_OPEN_NO_MEMORY) {
        failure = {kExitInstrumentError, "open " + serial + ": out of memory"};
        return nullptr;
    }
    if (handle == nullptr) {
        // Saved before ListInstruments, whose library calls could replace the last libusb error.
        // The new search tells an instrument that is attached but will not open from one that is
        // not there; a failed search leaves the list empty and ends in NotAttached as well.
        const int32_t usb_error = kq6082_LastUsbError();
        const Listing listing = ListInstruments();
        for (const std::string &attached : listing.serials) {
            if (!SameInstrument(attached, serial)) continue;
            std::string message = "open " + serial + ": the instrument cannot be opened";
            if (usb_error != 0) {
                message += std::string(" (libusb: ") + libusb_error_name(usb_error) +
                           "): " + HintForUsbError(usb_error);
            }
            failure = {kExitInstrumentError, message};
            return nullptr;
        }
        failure = NotAttached(serial, listing);
        return nullptr;
    }
    return std::unique_ptr<InstrumentSession>(
        new InstrumentSession(std::move(lock), handle, serial));
}

int32_t InstrumentSession::Close() {
    if (handle_ == nullptr) return KQ6082_OK;
    const int32_t status = kq6082_CloseDevice(handle_);
    // A failed close keeps the handle, so a later call, at the latest the destructor's, tries
    // kq6082_CloseDevice again. After a success, further calls do nothing and return KQ6082_OK.
    if (status == KQ6082_OK) handle_ = nullptr;
    return status;
}

InstrumentSession::~InstrumentSession() {
    // The status is dropped here, so code that needs it has to call Close itself first.
    Close();
}

}  // namespace kq6082::cli
