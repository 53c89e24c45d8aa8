// The fuzzer's picture of one input's world: the simulated instruments with
// what the harness did to them, and the handle slots the call sequence uses.
// From it follow the outcomes the header promises: which instrument an open
// picks, what a search lists, and which instruments must answer every call.
// `Instrument` is the simulated instrument of either fuzzer: sim::Instrument
// on the emulated bus, or the in-process stand-in's (fuzz/libusb_standin.h),
// which offers the same calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kq6082.h"
#include "kq6082/sim.h"

namespace kq6082::fuzz {

// Serials the instruments and the opens choose from: two alike, one short,
// one longer than the 8 characters compared, and an empty one.
inline const char *const kSerialPool[] = {"10000001", "10000002",    "10000001",
                                          "1234",     "123456789AB", ""};
inline constexpr std::size_t kSerialPoolSize = sizeof kSerialPool / sizeof kSerialPool[0];

template <typename Instrument>
struct InstrumentModel {
    Instrument *sim = nullptr;
    sim::InstrumentOptions options;
    bool faulted = false;        // a fault was injected and may still have effects
    bool stalls_only = true;     // every fault injected so far was a stall
    bool short_timeout = false;  // a handle's timeout is too short to be sure of a reply
    bool raw_used = false;       // a raw exchange may have left its replies out of step
    int opens = 0;               // opens that picked this instrument
    bool no_reply_armed = false;
    std::size_t no_reply_after = 0;  // transactions() when the no-reply fault has been met

    // Found by a search or an open: a KQ6082 that opens and tells its serial.
    bool Listable() const {
        return sim->plugged() && options.vendor_id == 0x277C && options.product_id == 0x0017 &&
               !options.fail_open && !options.fail_serial_read;
    }
    // The serial as the library reads it: at most 8 characters.
    std::string ListedSerial() const { return options.serial.substr(0, 8); }
    // Nothing has been done that may make it fail a call: every call on its
    // one handle must succeed.
    bool Pristine() const {
        return !faulted && !short_timeout && !raw_used && opens == 1 && sim->plugged();
    }
};

// A handle as the call sequence holds it.
struct Slot {
    DeviceHandle *record = nullptr;  // null: empty slot
    bool failed_record = false;      // the both-null record of a failed kq6082_OpenDevice
    int instrument = -1;             // the instrument an open record talks to
    uint32_t timeout_ms = 5000;      // its transfer timeout (kq6082_SetTimeout)
    bool strict_replies = false;     // kq6082_SetStrictReplies
};

// The handle a call is given and, for an open record, its instrument.
template <typename Model>
struct Target {
    DeviceHandle *handle = nullptr;
    Model *model = nullptr;  // null: the handle is no open instrument
    int slot = -1;
};

inline bool SerialMatches(const std::string &listed, const char *wanted) {
    return wanted != nullptr && std::strncmp(listed.c_str(), wanted, 8) == 0;
}

// The instrument an open of `wanted` picks: the last listable match in bus
// order; -1 for none.
template <typename Model>
int ExpectedOpen(const std::vector<Model> &models, const char *wanted) {
    int chosen = -1;
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (models[i].Listable() && SerialMatches(models[i].ListedSerial(), wanted))
            chosen = static_cast<int>(i);
    }
    return chosen;
}

template <typename Model>
std::vector<std::string> ExpectedListing(const std::vector<Model> &models) {
    std::vector<std::string> serials;
    for (const Model &model : models) {
        if (model.Listable()) serials.push_back(model.ListedSerial());
    }
    return serials;
}

}  // namespace kq6082::fuzz
