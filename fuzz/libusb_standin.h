// An in-process stand-in for the libusb functions the library calls, for the
// fast API-sequence fuzzer. The instruments behind it are the simulator's own
// model: its command queue and register model decide every reply and fault,
// its descriptors give the identity and the strings. What this file adds is
// the part the kernel and libusb play between the library and that model:
// configuration, interface claims and alternate setting, endpoint halts,
// unplugging, and the result codes libusb 1.0.26 on Linux (usbfs) returns
// for each case (see libusb_standin.cpp, one comment per function).
//
// It keeps a ledger of what the library holds (contexts, device lists,
// device references, open handles) and checks every handle, device and
// context it is given against it: a leak or a use after release is a finding.
// Nothing here waits: an unanswered read returns LIBUSB_ERROR_TIMEOUT at
// once, and the time the caller allowed is added to a clock instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_queue.h"
#include "kq6082/sim.h"

struct libusb_device_handle;

namespace kq6082::fuzz::standin {

class Bus;

// One simulated instrument. The calls the fuzz session uses have the names
// and meaning of sim::Instrument's.
class Instrument {
  public:
    Instrument(Bus &bus, const sim::InstrumentOptions &options, uint8_t address);
    // A new instrument in this one's place (its memory reused).
    void Reinit(const sim::InstrumentOptions &options, uint8_t address);
    // Frees what the input made it keep (trace, unread replies, written
    // registers), so that an input ends with what it allocated freed: the
    // fuzzer's leak check runs only then.
    void Remove();

    const sim::InstrumentOptions &options() const { return options_; }
    uint8_t address() const { return address_; }
    bool plugged() const { return plugged_; }
    void unplug();
    void inject(sim::Fault fault, std::size_t after = 0, std::size_t short_length = 0) {
        queue_.inject(fault, after, short_length);
    }
    void clear_faults() { queue_.clear_faults(); }
    std::size_t transactions() const { return queue_.transactions(); }
    // The bulk transfers since the last clear_trace(), as the simulator traces them.
    const std::vector<sim::TraceEntry> &trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    std::size_t open_handles() const { return open_handles_; }
    // Closes are seen at once here: nothing to wait for.
    bool wait_for_open_handles(std::size_t count, std::chrono::milliseconds) const {
        return open_handles_ == count;
    }
    uint8_t user_eeprom(uint16_t address) const {
        return queue_.model.user_eeprom[sim::RegisterModel::user_index(address)];
    }
    uint8_t cal_eeprom(uint16_t address) const { return queue_.model.cal_eeprom[address]; }

    // ---- the USB side, for the libusb functions ----
    const std::vector<uint8_t> &device_descriptor() const { return identity_device_; }
    // libusb_get_string_descriptor_ascii's result for string `index`.
    int StringAscii(uint8_t index, unsigned char *data, int length) const;
    int Open(libusb_device_handle *handle);
    void Close(libusb_device_handle *handle);
    int Reset(libusb_device_handle *handle);
    int SetConfiguration(int configuration);
    int Claim(libusb_device_handle *handle, int interface);
    int Release(libusb_device_handle *handle, int interface);
    int SetAltSetting(int interface, int alt);
    int ClearHalt(unsigned char endpoint);
    int BulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                     int length, int *transferred, unsigned int timeout);

  private:
    int Out(const unsigned char *data, int length, int *transferred);
    int In(unsigned char *data, int length, int *transferred, unsigned int timeout);
    void Trace(sim::Event event, std::vector<uint8_t> data, int status);
    // A stalled endpoint stays halted until the host clears it or resets the
    // device, as on the simulator's node.
    void ClearHalts() { out_halted_ = in_halted_ = false; }

    Bus &bus_;
    sim::InstrumentOptions options_;
    uint8_t address_;
    std::vector<uint8_t> identity_device_;
    std::vector<std::string> strings_;
    sim::CommandQueue queue_;
    bool plugged_ = true;
    int configuration_ = 0;
    int alt_setting_ = 0;
    const libusb_device_handle *claimed_by_ = nullptr;  // the kernel's claim of interface 0
    bool out_halted_ = false;  // a stalled endpoint stays halted until cleared
    bool in_halted_ = false;
    std::size_t open_handles_ = 0;
    std::vector<sim::TraceEntry> trace_;
};

// The bus the libusb functions see while it exists (one at a time): its
// instruments in the order they were added, then its root hub. Clear()
// takes them all away and keeps their memory for the next ones (a new
// instrument's 96 KiB of EEPROM would otherwise cost more than an input).
class Bus {
  public:
    Bus();
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    Instrument &add(const sim::InstrumentOptions &options);
    void Clear();
    std::size_t size() const { return count_; }
    Instrument &operator[](std::size_t index) { return *instruments_[index]; }

    // What the library holds now; empty when it holds nothing.
    std::string Leaks() const;
    // The time a caller allowed the transfers that were never answered, in ms.
    unsigned long long waited_ms() const { return waited_ms_; }
    // The timeout of the last bulk transfer since ForgetTimeout(), in ms.
    std::optional<unsigned int> last_timeout_ms() const { return last_timeout_ms_; }
    void ForgetTimeout() { last_timeout_ms_.reset(); }

    // ---- for the libusb functions ----
    struct Ledger {
        long contexts = 0;
        long device_lists = 0;
        long device_references = 0;
        long handles = 0;
    };
    Ledger ledger;
    void Waited(unsigned int timeout_ms) { waited_ms_ += timeout_ms; }
    void Timeout(unsigned int timeout_ms) { last_timeout_ms_ = timeout_ms; }

  private:
    std::vector<std::unique_ptr<Instrument>> instruments_;
    std::size_t count_ = 0;
    unsigned long long waited_ms_ = 0;
    std::optional<unsigned int> last_timeout_ms_;
};

}  // namespace kq6082::fuzz::standin
