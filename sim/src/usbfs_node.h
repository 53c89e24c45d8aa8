// One emulated USB device (an instrument, or the root hub above them): answers
// the usbfs ioctls that libusb issues on its device node, the control requests
// through control_requests.h and, for an instrument, the bulk transfers through
// its CommandQueue.
//
// The ioctl handler runs on umockdev's worker thread, the test's calls on
// the test thread; `mutex_` guards all state. The Device outlives the Bus
// while a client still holds the node open: the umockdev handler object keeps
// a reference, so a late ioctl finds a dead (unplugged) device, never freed
// memory.
#ifndef KQ6082_SIM_USBFS_NODE_H
#define KQ6082_SIM_USBFS_NODE_H

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_queue.h"
#include "control_requests.h"
#include "descriptors.h"
#include "kq6082/sim.h"

namespace kq6082::sim {

// What devices share: the testbed, which the handler thread changes on an
// unplug or a configuration change.
struct BusCore {
    std::mutex mutex;
    UMockdevTestbed *testbed = nullptr;          // null once the Bus is gone
    std::map<uint8_t, std::vector<bool>> ports;  // per bus: which root hub ports have a device
    const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
};

// Where a device sits and what it is.
struct DevicePlace {
    uint8_t bus = 1;
    uint8_t address = 1;
    uint8_t port = 0;            // on the root hub; 0 for the hub itself
    std::string syspath;         // /sys/devices/...
    std::string interface_path;  // its interface 0's syspath
    std::string node_path;       // the FIFO in the testbed, or empty
};

class Device {
  public:
    // An instrument has a command queue, the hub none.
    Device(std::shared_ptr<BusCore> core, const InstrumentOptions &options, UsbIdentity identity,
           DevicePlace place, bool instrument);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Connects the handler to a new umockdev ioctl handler object; the object
    // holds `self` for as long as it lives.
    static UMockdevIoctlBase *make_handler(const std::shared_ptr<Device> &self);
    // Call once a new Device and its handler are set up, before umockdev's
    // thread can reach them: GLib hands them over with locks that
    // ThreadSanitizer cannot see, and this makes the hand-over visible to it.
    static void publish();

    const InstrumentOptions &options() const { return options_; }
    uint8_t bus() const { return place_.bus; }
    uint8_t address() const { return place_.address; }
    uint8_t port() const { return place_.port; }
    const std::string &devnode() const { return devnode_; }

    // Instrument's view; all take the lock.
    template <typename F>
    auto with_model(F f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(queue_.model);
    }
    template <typename F>
    auto with_model(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(queue_.model);
    }
    std::vector<TraceEntry> trace(bool all) const;  // all: control transfers included
    void clear_trace();
    std::size_t transactions() const;
    void on_trace(std::function<void(const TraceEntry &)> observer, bool all);
    std::size_t opens() const;
    std::size_t open_handles() const;
    bool wait_for_open_handles(std::size_t count, std::chrono::milliseconds timeout) const;
    bool claimed() const;
    int alt_setting() const;
    int configuration() const;
    bool plugged() const;
    void inject(Fault fault, std::size_t after, std::size_t short_length);
    void inject_once(Fault fault, std::size_t after, std::size_t short_length);
    void clear_faults();
    void unplug();
    // A re-plugged instrument (this new Device at a new address) carries on from `old`:
    // what survives a power cycle (EEPROMs, status, temperature, RF parameters), the
    // trace so far and its observer. Settings written to registers are gone.
    void carry_on_from(Device &old);
    // The Bus is going away: fail everything from now on, touch the testbed no more.
    void detach();

  private:
    struct Urb {
        UMockdevIoctlClient *client;
        UMockdevIoctlData *urb;     // our reference
        UMockdevIoctlData *buffer;  // our reference, or null
        uint8_t type;
        uint8_t endpoint;
        int length;
        unsigned flags = 0;
        double submitted = 0;  // seconds since the bus was made
        bool ready = false;
        uint64_t ready_order = 0;
    };
    struct Client {
        bool claimed = false;
    };

    static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean on_read_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer);
    static void on_client_gone(gpointer weak, GObject *client);

    // All below run with mutex_ held. They return the ioctl result: >= 0, or -errno.
    long dispatch(UMockdevIoctlClient *client, unsigned long request, UMockdevIoctlData *arg);
    long submit_urb(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    long submit_control(Urb &urb, const uint8_t *setup, int length);
    long submit_bulk(Urb &&urb);
    long reap_urb(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    long discard_urb(UMockdevIoctlClient *client, unsigned long address);
    long claim(UMockdevIoctlClient *client, unsigned int interface, Event event);
    long release(UMockdevIoctlClient *client, unsigned int interface);
    long set_interface(UMockdevIoctlClient *client, unsigned int interface, unsigned int alt);
    long set_configuration(unsigned int value);
    long reset();
    long clear_halt(unsigned int endpoint);
    void register_client(UMockdevIoctlClient *client);
    void forget_client(UMockdevIoctlClient *client);
    void complete(Urb &urb, int status, const std::vector<uint8_t> &in_data, int actual);
    void deliver_replies();
    void cancel_bulk(int status);
    void mark_unplugged();
    void record(TraceEntry entry);
    static bool instrument_traffic(const TraceEntry &entry);
    // A trace entry for a bulk transfer on `urb`'s endpoint.
    static TraceEntry bulk_entry(const Urb &urb, std::vector<uint8_t> data, int status);
    double seconds() const;  // since the bus was made
    void update_pipe();
    ControlState control_state() const;

    void remove_from_testbed();
    void set_sysfs_configuration(int value);
    void set_sysfs_alt_setting(int value);

    const std::shared_ptr<BusCore> core_;
    const InstrumentOptions options_;
    const UsbIdentity identity_;
    const DevicePlace place_;
    const bool instrument_;      // false: the root hub, which has no bulk endpoints
    const std::string devnode_;  // as the host names it: /dev/bus/usb/BBB/DDD

    mutable std::mutex mutex_;
    mutable std::condition_variable clients_changed_;
    CommandQueue queue_;
    int pipe_fd_ = -1;
    bool pipe_full_ = false;
    bool unplugged_ = false;
    // A stalled bulk endpoint stays halted, as on the instrument, until the
    // host clears it (CLEAR_HALT) or resets the device.
    bool out_halted_ = false;
    bool in_halted_ = false;
    bool unplug_pending_ = false;  // an unplug to finish (testbed side) once the lock is dropped
    bool detached_ = false;
    int configuration_ = kConfigurationValueDefault;
    int alt_setting_ = 0;
    std::map<UMockdevIoctlClient *, Client> clients_;
    std::list<Urb> urbs_;
    uint64_t ready_counter_ = 0;
    std::size_t ready_count_ = 0;
    std::vector<TraceEntry> trace_;
    std::size_t opens_ = 0;
    std::function<void(const TraceEntry &)> observer_;
    bool observe_all_ = false;

    static constexpr int kConfigurationValueDefault = 1;
};

}  // namespace kq6082::sim

#endif
