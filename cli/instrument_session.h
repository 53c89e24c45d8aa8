// One instrument in use by this program: chosen by serial number (or the
// only one attached), locked against our other programs, opened, and closed
// again before the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "instrument_lock.h"
#include "kq6082.h"

namespace kq6082::cli {

// "KQ6082_ERR_TRANSFER: A USB transfer ... (libusb: LIBUSB_ERROR_TIMEOUT)":
// the status's name and text, and libusb's error when there is one.
std::string DescribeStatus(int32_t status, int32_t usb_error);

// "OPERATION: " and DescribeStatus with the calling thread's last libusb
// error; call it right after the failed call.
std::string DescribeFailure(const std::string &operation, int32_t status);

// The serial numbers of the attached instruments (the library's bounded
// search); a negative status when the USB bus cannot be searched.
struct Listing {
    int32_t status = 0;
    std::vector<std::string> serials;
};
Listing ListInstruments();

// Why no instrument could be opened: the exit status and the message.
struct SessionFailure {
    int exit_status = 0;
    std::string message;
};

class InstrumentSession {
  public:
    // Finds, locks and opens the instrument `serial` (empty: the only one
    // attached). Nothing, with `failure` filled, when that is not possible.
    // Warnings (no lock directory) go to standard error.
    static std::unique_ptr<InstrumentSession> Open(const std::string &serial,
                                                   SessionFailure &failure);
    ~InstrumentSession();  // closes the instrument if Close was not called
    InstrumentSession(const InstrumentSession &) = delete;
    InstrumentSession &operator=(const InstrumentSession &) = delete;

    DeviceHandle *handle() const { return handle_; }
    const std::string &serial() const { return serial_; }

    // Closes the instrument (writes the host-close register); the status of
    // kq6082_CloseDevice.
    int32_t Close();

  private:
    InstrumentSession(tools::InstrumentLock lock, DeviceHandle *handle, std::string serial);

    tools::InstrumentLock lock_;  // released after the close, as the destructor runs last
    DeviceHandle *handle_;
    std::string serial_;
};

}  // namespace kq6082::cli
