// One instrument in use by one of our programs: chosen (see selection.h),
// locked against our other programs, opened with strict replies and the
// program's transfer timeout, and closed again before the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kq6082.h"
#include "kq6082/instrument_lock.hpp"
#include "selection.h"

namespace kq6082::tools {

struct SessionOptions {
    std::string program;       // recorded in the lock for a busy message ("kq6082", ...)
    std::uint32_t timeout_ms;  // each transfer's timeout; 0 keeps the library's 5000 ms
};

// Why no instrument could be opened.
struct SessionFailure {
    enum class Kind {
        kNotFound,  // not attached, none attached, several, or unusable (see selection)
        kBusy,      // another of our programs holds its lock
        kLock,      // the lock directory or file cannot be used
        kOpen,      // attached, but the open failed
        kSearch,    // the USB bus cannot be searched
        kNoMemory,
    };
    Kind kind = Kind::kOpen;
    std::string message;
    Selection selection;  // what was found on the bus (kNotFound, kSearch)
};

class InstrumentSession {
  public:
    // Selects (`requested` empty: the only one), locks and opens. Nothing,
    // with `failure` filled, when that is not possible. `warnings` receives
    // what the user should know that does not stop the work (no lock
    // directory at all).
    static std::unique_ptr<InstrumentSession> Open(std::string_view requested,
                                                   const SessionOptions &options,
                                                   SessionFailure &failure,
                                                   std::vector<std::string> &warnings);
    ~InstrumentSession();  // closes the instrument if Close was not called
    InstrumentSession(const InstrumentSession &) = delete;
    InstrumentSession &operator=(const InstrumentSession &) = delete;

    DeviceHandle *handle() const { return handle_; }
    const std::string &serial() const { return serial_; }

    // Closes the instrument (writes the host-close register); the status of
    // kq6082_CloseDevice. The lock is kept until the session ends.
    int32_t Close();

  private:
    InstrumentSession(core::InstrumentLock lock, DeviceHandle *handle, std::string serial);

    core::InstrumentLock lock_;  // released after the close, as members go in reverse order
    DeviceHandle *handle_;
    std::string serial_;
};

}  // namespace kq6082::tools
