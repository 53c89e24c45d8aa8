/*
 * Answers the usbfs ioctls that libusb makes on an emulated device node, driven by umockdev's
 * handler signals. on_ioctl() takes mutex_ and lets dispatch() route the request; submitted URBs
 * wait in urbs_ until complete() marks them ready and reap_urb() hands them back in order of
 * completion. Bulk OUT commands go to queue_, whose replies deliver_replies() pairs with waiting
 * bulk IN URBs. The ioctl helpers rely on mutex_ being held, while the test-side methods lock it
 * themselves. Where both locks are needed, mutex_ is taken before core_->mutex.
 */
#include "usbfs_node.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

namespace kq6082::sim {
namespace {

// Limits the kernel puts on one URB buffer: lengths from this on (and
// negative ones, seen unsigned) are invalid, and more than the usbfs memory
// budget (16 MiB by default) cannot be allocated.
constexpr unsigned kXferMax = UINT_MAX / 2 - 1000000;
// A buffer of exactly 16777216 bytes still passes; one byte more gives ENOMEM.
constexpr unsigned kUsbfsMemory = 16u << 20;
constexpr unsigned kAllowedUrbFlags = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_ISO_ASAP |
                                      USBDEVFS_URB_BULK_CONTINUATION | USBDEVFS_URB_NO_FSBR |
                                      USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;
// Every bulk transfer is one URB: libusb splits nothing when it sees these.
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// Interface numbers from 64 on are invalid (EINVAL), while lower ones that do not exist are merely
// not found (ENOENT).
constexpr unsigned kMaxInterfaces = 64;  // the kernel's bitmap of claimed interfaces
constexpr long kUsbSpeedHigh = 3;

// Devices reach umockdev's thread through GLib, whose locks ThreadSanitizer
// cannot see; this release/acquire pair makes the hand-over visible to it.
std::atomic<unsigned> published{0};

// A pointer inside `parent` resolved to a local copy of the client's memory;
// null when the client passed a null pointer or the copy failed.
UMockdevIoctlData *resolve(UMockdevIoctlData *parent, std::size_t offset, std::size_t length) {
    // GLib requires the error pointer to start out null. On success the caller owns a reference
    // and must give it back with unref().
    GError *error = nullptr;
    UMockdevIoctlData *data = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error) {
        g_error_free(error);
        if (data) umockdev_ioctl_data_unref(data);
        return nullptr;
    }
    return data;
}

// Accepts null so that cleanup can run alike for URBs with and without a buffer.
void unref(UMockdevIoctlData *data) {
    if (data) umockdev_ioctl_data_unref(data);
}

// Writes the bytes of one object at `offset` of a resolved block, which umockdev passes on to the
// client's memory. The type of `value` sets the size written, so it must match the client's field.
template <typename T>
void store(UMockdevIoctlData *data, std::size_t offset, const T &value) {
    umockdev_ioctl_data_update(data, offset, reinterpret_cast<guint8 *>(const_cast<T *>(&value)),
                               static_cast<gint>(sizeof value));
}

// Reads an `unsigned int` argument passed by pointer.
bool read_uint(UMockdevIoctlData *arg, unsigned int &value) {
    // On failure `value` is left unchanged and the callers answer EFAULT.
    UMockdevIoctlData *data = resolve(arg, 0, sizeof value);
    if (!data) return false;
    std::memcpy(&value, data->data, sizeof value);
    unref(data);
    return true;
}

}  // namespace

Device::Device(std::shared_ptr<BusCore> core, const InstrumentOptions &options,
               UsbIdentity identity, DevicePlace place, bool instrument)
    : core_(std::move(core)),
      options_(options),
      identity_(std::move(identity)),
      place_(std::move(place)),
      instrument_(instrument) {
    char name[32];
    std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u", place_.bus, place_.address);
    const_cast<std::string &>(devnode_) = name;
    if (!place_.node_path.empty()) {
        // The node is a FIFO shrunk to one page: one byte in it takes away
        // POLLOUT, which is how usbfs tells libusb that a URB can be reaped.
        pipe_fd_ = open(place_.node_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (pipe_fd_ >= 0) fcntl(pipe_fd_, F_SETPIPE_SZ, 4096);
        // No URB is ready yet, so this puts the byte in and the node starts out not writable.
        update_pipe();
    }
}

Device::~Device() {
    std::lock_guard<std::mutex> lock(mutex_);  // the last user may have been another thread
    for (auto &entry : clients_) {
        // The weak references hold a bare `this`. Left in place, they would call into a destroyed
        // device when the client closes later.
        g_object_weak_unref(G_OBJECT(entry.first), on_client_gone, this);
    }
    // An URB still listed owns a reference to its client structure and perhaps one to its buffer.
    for (Urb &urb : urbs_) {
        unref(urb.urb);
        unref(urb.buffer);
    }
    if (pipe_fd_ >= 0) close(pipe_fd_);
}

// Call this once the device is set up: the release step covers only writes made before it.
void Device::publish() {
    published.fetch_add(1, std::memory_order_release);
}

UMockdevIoctlBase *Device::make_handler(const std::shared_ptr<Device> &self) {
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    // The handler owns a shared_ptr on the heap, so the device lives at least as long as the
    // handler. That is what makes the bare self.get() given to the ioctl signal below valid.
    g_object_set_data_full(G_OBJECT(handler), "kq6082-device", new std::shared_ptr<Device>(self),
                           [](gpointer p) {
                               published.load(std::memory_order_acquire);
                               delete static_cast<std::shared_ptr<Device> *>(p);
                           });
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), self.get());
    g_signal_connect(handler, "handle-read", G_CALLBACK(on_read_write), nullptr);
    g_signal_connect(handler, "handle-write", G_CALLBACK(on_read_write), nullptr);
    return handler;
}

gboolean Device::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    published.load(std::memory_order_acquire);
    auto *self = static_cast<Device *>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    long result;
    bool unplug;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->register_client(client);
        // Releasing, configuring, resetting and selecting a setting can all change alt_setting_.
        // Comparing before and after covers them in one place, and sysfs is written only on a real
        // change.
        const int alt_before = self->alt_setting_;
        result = self->dispatch(client, request, arg);
        if (self->alt_setting_ != alt_before) self->set_sysfs_alt_setting(self->alt_setting_);
        // Reading and clearing the flag in one step under the lock leaves the removal to a single
        // caller.
        unplug = std::exchange(self->unplug_pending_, false);
    }
    // This comes before completion, so the device has left sysfs by the time the client's ioctl
    // returns.
    if (unplug) self->remove_from_testbed();
    // Completed outside the lock: completing may run umockdev code that
    // drops the client, whose weak notification takes the lock.
    if (result < 0) {
        // Helpers return a negative errno, but an ioctl caller expects -1 with a positive errno:
        // -EBUSY becomes -1 and EBUSY.
        umockdev_ioctl_client_complete(client, -1, static_cast<int>(-result));
    } else {
        umockdev_ioctl_client_complete(client, result, 0);
    }
    return TRUE;
}

// usbfs has no write(), and its read() (the raw descriptors) is nothing libusb uses.
gboolean Device::on_read_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
}

void Device::register_client(UMockdevIoctlClient *client) {
    // This runs on each ioctl. Without the early return, opens_ would count requests instead of
    // clients and weak references would pile up.
    if (clients_.count(client)) return;
    clients_.emplace(client, Client{});
    ++opens_;  // libusb_open always asks for the capabilities first
    clients_changed_.notify_all();
    // A weak reference does not keep the client alive, so its end can still be noticed.
    g_object_weak_ref(G_OBJECT(client), on_client_gone, this);
}

// The client closed its descriptor (or died): like the kernel on release,
// drop its claim and kill its URBs.
void Device::on_client_gone(gpointer user, GObject *client) {
    published.load(std::memory_order_acquire);
    auto *self = static_cast<Device *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The client is already being disposed of, so its pointer serves only as a lookup key from
    // here on.
    self->forget_client(reinterpret_cast<UMockdevIoctlClient *>(client));
}

void Device::forget_client(UMockdevIoctlClient *client) {
    auto found = clients_.find(client);
    if (found == clients_.end()) return;
    // Saved first, because erasing the entry invalidates the iterator.
    const bool was_claimed = found->second.claimed;
    clients_.erase(found);
    clients_changed_.notify_all();
    for (auto it = urbs_.begin(); it != urbs_.end();) {
        if (it->client != client) {
            ++it;
            continue;
        }
        // ready_count_ must match the ready URBs in the list, or the pipe would signal something
        // that cannot be reaped.
        if (it->ready) --ready_count_;
        unref(it->urb);
        unref(it->buffer);
        it = urbs_.erase(it);
    }
    if (was_claimed) {
        if (alt_setting_ != 0) cancel_bulk(-ESHUTDOWN);
        alt_setting_ = 0;
    }
    // Dropping the last ready URB has to make the node unwritable again.
    update_pipe();
}

long Device::dispatch(UMockdevIoctlClient *client, unsigned long request, UMockdevIoctlData *arg) {
    // Reaping works after a disconnect; everything else then fails with ENODEV, unknown
    // requests included, as in the kernel.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        return reap_urb(client, arg);
    }
    const bool gone = unplugged_;
    // Runs the action only while the device is present, but records the request either way, so
    // refused requests show up in the trace with their error.
    auto traced = [&](Event event, int value, int alt, auto &&action) -> long {
        const long result = gone ? -ENODEV : action();
        TraceEntry entry;
        entry.event = event;
        entry.value = value;
        entry.alt = alt;
        entry.status = static_cast<int>(result < 0 ? result : 0);
        record(std::move(entry));
        return result;
    };
    unsigned int value = 0;
    switch (request) {
        case USBDEVFS_SUBMITURB:
            return submit_urb(client, arg);
        case USBDEVFS_DISCARDURB: {
            if (gone) return -ENODEV;
            unsigned long address = 0;
            // The argument is itself the address of the client's URB, not a pointer to one, so it
            // is copied without resolving.
            std::memcpy(&address, arg->data,
                        std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));
            return discard_urb(client, address);
        }
        case USBDEVFS_GET_CAPABILITIES: {
            if (gone) return -ENODEV;
            UMockdevIoctlData *data = resolve(arg, 0, sizeof kCapabilities);
            if (!data) return -EFAULT;
            store(data, 0, kCapabilities);
            unref(data);
            return 0;
        }
        case USBDEVFS_SETCONFIGURATION:
            // The argument is read before the device's presence is checked, so a bad pointer gives
            // EFAULT even after an unplug, and leaves no trace entry.
            if (!read_uint(arg, value)) return -EFAULT;
            return traced(Event::kSetConfiguration, static_cast<int>(value), 0,
                          [&] { return set_configuration(value); });
        case USBDEVFS_CLAIMINTERFACE:
            if (!read_uint(arg, value)) return -EFAULT;
            return traced(Event::kClaimInterface, static_cast<int>(value), 0,
                          [&] { return claim(client, value, Event::kClaimInterface); });
        case USBDEVFS_DISCONNECT_CLAIM: {
            // No kernel driver is ever bound here, so this is a plain claim.
            UMockdevIoctlData *data = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
            if (!data) return -EFAULT;
            // The interface number is the first field of the structure, so copying one unsigned
            // int from its start is enough.
            std::memcpy(&value, data->data, sizeof value);
            unref(data);
            return traced(Event::kClaimInterface, static_cast<int>(value), 0,
                          [&] { return claim(client, value, Event::kClaimInterface); });
        }
        case USBDEVFS_RELEASEINTERFACE:
            if (!read_uint(arg, value)) return -EFAULT;
            return traced(Event::kReleaseInterface, static_cast<int>(value), 0,
                          [&] { return release(client, value); });
        case USBDEVFS_SETINTERFACE: {
            usbdevfs_setinterface setting{};
            UMockdevIoctlData *data = resolve(arg, 0, sizeof setting);
            if (!data) return -EFAULT;
            std::memcpy(&setting, data->data, sizeof setting);
            unref(data);
            return traced(Event::kSetInterface, static_cast<int>(setting.interface),
                          static_cast<int>(setting.altsetting), [&] {
                              return set_interface(client, setting.interface, setting.altsetting);
                          });
        }
        case USBDEVFS_RESET:
            return traced(Event::kReset, 0, 0, [&] { return reset(); });
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            if (!read_uint(arg, value)) return -EFAULT;
            auto clear = [&]() -> long { return clear_halt(value); };
            // RESETEP has the same effect as CLEAR_HALT here but is not recorded.
            if (request == USBDEVFS_RESETEP) return gone ? -ENODEV : clear();
            return traced(Event::kClearHalt, static_cast<int>(value), 0, clear);
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is bound to the instrument's interface.
            return gone ? -ENODEV : -ENODATA;
        case USBDEVFS_GET_SPEED:
            // The speed is returned as the ioctl's own positive result, not through the argument.
            return gone ? -ENODEV : kUsbSpeedHigh;
        case USBDEVFS_CONNECTINFO: {
            if (gone) return -ENODEV;
            UMockdevIoctlData *data = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
            if (!data) return -EFAULT;
            usbdevfs_connectinfo info{place_.address, 0};
            store(data, 0, info);
            unref(data);
            return 0;
        }
        default:
            return gone ? -ENODEV : -ENOTTY;
    }
}

long Device::submit_urb(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    UMockdevIoctlData *data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!data) return -EFAULT;
    usbdevfs_urb submitted;
    std::memcpy(&submitted, data->data, sizeof submitted);
    // From here the URB owns the reference in `data`, so each early exit must go through fail(),
    // which releases it. fail() does not release a buffer.
    Urb urb{client, data, nullptr, submitted.type, submitted.endpoint, submitted.buffer_length};
    urb.flags = submitted.flags;
    urb.submitted = seconds();
    auto fail = [&](int error) {
        unref(urb.urb);
        return -static_cast<long>(error);
    };

    // The kernel's checks, in its order.
    if (unplugged_) return fail(ENODEV);
    if (submitted.flags & ~kAllowedUrbFlags) return fail(EINVAL);
    if (submitted.buffer_length > 0 && !submitted.buffer) return fail(EINVAL);
    // Only the direction bit and the four number bits may be set: 0x81 passes, while 0x91 has bit
    // 0x10 left over and is refused.
    if (submitted.endpoint & ~(0x80 | 0x0F)) return fail(EINVAL);
    // True for both directions of endpoint 0, that is 0x00 and 0x80.
    const bool control_endpoint = (submitted.endpoint & 0x0F) == 0;
    if (!control_endpoint) {
        // The endpoint must exist in some alternate setting; its interface is then claimed
        // for the caller if nobody has it, and must have the endpoint in its current setting.
        if (configuration_ == 0 || !instrument_ ||
            (submitted.endpoint != kEndpointOut && submitted.endpoint != kEndpointIn)) {
            return fail(ENOENT);
        }
        auto &self = clients_[client];
        if (!self.claimed) {
            for (const auto &entry : clients_) {
                if (entry.second.claimed) return fail(EBUSY);
            }
            // The claim outlasts this call even if a later check refuses the URB, for example
            // because the alternate setting is still 0.
            self.claimed = true;
        }
        if (alt_setting_ != 1) return fail(ENOENT);
    }
    switch (submitted.type) {
        case USBDEVFS_URB_TYPE_CONTROL:
            if (!control_endpoint) return fail(EINVAL);
            // A control buffer begins with the 8-byte setup packet, which is read below.
            if (submitted.buffer_length < 8) return fail(EINVAL);
            break;
        case USBDEVFS_URB_TYPE_BULK:
            if (control_endpoint) return fail(EINVAL);
            break;
        case USBDEVFS_URB_TYPE_INTERRUPT:
        case USBDEVFS_URB_TYPE_ISO:
            return fail(EINVAL);  // the instrument has bulk endpoints only
        default:
            return fail(EINVAL);
    }
    // The cast also catches negative lengths: -1 becomes 4294967295, far above the limit.
    if (static_cast<unsigned>(submitted.buffer_length) >= kXferMax) return fail(EINVAL);
    if (static_cast<unsigned>(submitted.buffer_length) > kUsbfsMemory) return fail(ENOMEM);
    if (submitted.buffer_length > 0) {
        // Follows the buffer pointer inside the client's URB structure. A transfer of length 0
        // skips this and keeps a null buffer, which later steps must allow for.
        urb.buffer = resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                             static_cast<std::size_t>(submitted.buffer_length));
        if (!urb.buffer) return fail(EFAULT);
    }

    if (submitted.type == USBDEVFS_URB_TYPE_CONTROL) {
        uint8_t setup[8];
        std::memcpy(setup, urb.buffer->data, sizeof setup);
        const int requested = setup[6] | (setup[7] << 8);
        // The buffer holds the setup packet and then the data, so a length of 26 leaves room for
        // 18 bytes at most. The buffer is already resolved here and needs its own release.
        if (requested > submitted.buffer_length - 8) {
            unref(urb.buffer);
            return fail(EINVAL);
        }
        // The URB is stored first because submit_control() completes it in place and it then has
        // to stay listed until it is reaped.
        urbs_.push_back(urb);
        return submit_control(urbs_.back(), setup, requested);
    }
    return submit_bulk(std::move(urb));
}

ControlState Device::control_state() const {
    ControlState state;
    // A pointer, not a copy, so the state must not outlive the device.
    state.identity = &identity_;
    state.configuration = configuration_;
    state.alt_setting = alt_setting_;
    state.strings_readable = !options_.fail_serial_read;
    // The instrument's bulk endpoints exist only in alternate setting 1. In setting 0 the list
    // stays empty, which makes clear_halt() refuse them.
    if (instrument_ && configuration_ != 0 && alt_setting_ == 1) {
        state.active_endpoints = {kEndpointOut, kEndpointIn};
    } else if (!instrument_ && configuration_ != 0) {
        state.active_endpoints = {kHubEndpoint};
    }
    if (!instrument_) {
        // Port states are shared through the core, so they need its lock on top of mutex_.
        std::lock_guard<std::mutex> lock(core_->mutex);
        auto found = core_->ports.find(place_.bus);
        if (found != core_->ports.end()) state.port_connected = found->second;
    }
    return state;
}

long Device::submit_control(Urb &urb, const uint8_t *setup_bytes, int requested) {
    const ControlSetup setup = ControlSetup::parse(setup_bytes);
    ControlAnswer answer = answer_control(setup, control_state());
    TraceEntry entry;
    entry.event = Event::kControl;
    entry.setup.assign(setup_bytes, setup_bytes + 8);
    if (setup.device_to_host()) {
        // The host gets no more than it asked for: an 18-byte descriptor requested with length 8
        // is cut to 8 bytes.
        answer.data.resize(std::min(answer.data.size(), static_cast<std::size_t>(requested)));
        if (!answer.stall) entry.data = answer.data;
    } else if (urb.buffer && requested > 0) {
        // Data sent by the host follows the setup packet, hence the offset of 8.
        entry.data.assign(urb.buffer->data + 8, urb.buffer->data + 8 + requested);
        answer.data.clear();
    }
    entry.status = answer.stall ? -EPIPE : 0;
    entry.urb = urb.urb->client_addr;
    entry.requested = requested;
    entry.submitted = urb.submitted;
    record(std::move(entry));
    if (answer.stall) {
        // A stall is reported in the URB's status. The ioctl itself still succeeds, as the URB was
        // accepted.
        complete(urb, -EPIPE, {}, 0);
    } else {
        // The actual length counts data only, without the 8 setup bytes.
        const int actual =
            setup.device_to_host() ? static_cast<int>(answer.data.size()) : requested;
        complete(urb, 0, answer.data, actual);
    }
    return 0;
}

TraceEntry Device::bulk_entry(const Urb &urb, std::vector<uint8_t> data, int status) {
    TraceEntry entry;
    entry.event = urb.endpoint == kEndpointOut ? Event::kOut : Event::kIn;
    entry.data = std::move(data);
    entry.status = status;
    entry.endpoint = urb.endpoint;
    entry.urb = urb.urb->client_addr;
    // Keeps the length of the URB beside the bytes that moved, so short and oversized replies can
    // be told apart in the trace.
    entry.requested = urb.length;
    entry.submitted = urb.submitted;
    return entry;
}

double Device::seconds() const {
    // The epoch belongs to the core, so devices sharing it have comparable times, and the steady
    // clock is unaffected by changes to the system time.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - core_->epoch).count();
}

long Device::submit_bulk(Urb &&submitted) {
    if (submitted.endpoint == kEndpointIn) {
        // The URB is listed before any reply is sought, because deliver_replies() only looks in
        // urbs_. With no reply queued it stays there until one arrives or it is cancelled.
        urbs_.push_back(std::move(submitted));
        if (in_halted_) {
            record(bulk_entry(urbs_.back(), {}, -EPIPE));
            complete(urbs_.back(), -EPIPE, {}, 0);
            return 0;
        }
        deliver_replies();
        return 0;
    }

    std::vector<uint8_t> command;
    if (submitted.buffer) {
        command.assign(submitted.buffer->data, submitted.buffer->data + submitted.length);
    }
    if (out_halted_) {  // the command never reaches the instrument
        urbs_.push_back(std::move(submitted));
        record(bulk_entry(urbs_.back(), command, -EPIPE));
        complete(urbs_.back(), -EPIPE, {}, 0);
        return 0;
    }
    switch (queue_.submit(command)) {
        case CommandQueue::Accepted::kUnplugged:
            // This URB never enters urbs_, so its references are released here, and the ioctl
            // itself fails instead of a later reap.
            record(bulk_entry(submitted, command, -ENODEV));
            unref(submitted.urb);
            unref(submitted.buffer);
            mark_unplugged();
            return -ENODEV;
        case CommandQueue::Accepted::kStall:
            // The halt lasts: further OUT transfers stall without reaching queue_ until the
            // endpoint is cleared or the device is reset.
            out_halted_ = true;
            urbs_.push_back(std::move(submitted));
            record(bulk_entry(urbs_.back(), command, -EPIPE));
            complete(urbs_.back(), -EPIPE, {}, 0);
            return 0;
        case CommandQueue::Accepted::kYes:
            break;
    }
    urbs_.push_back(std::move(submitted));
    record(bulk_entry(urbs_.back(), command, 0));
    // Nothing is copied back for an OUT transfer, and its whole length counts as sent.
    complete(urbs_.back(), 0, {}, urbs_.back().length);
    // Done after the OUT URB is completed, so the client reaps the command before the reply it
    // causes.
    deliver_replies();
    return 0;
}

// Hands queued replies to waiting IN URBs, oldest first. A halted IN
// endpoint delivers nothing until the host clears it.
void Device::deliver_replies() {
    while (!in_halted_ && queue_.has_reply()) {
        // URBs are appended on submission, so the first match is the one that has waited longest.
        auto waiting = std::find_if(urbs_.begin(), urbs_.end(), [](const Urb &urb) {
            return !urb.ready && urb.endpoint == kEndpointIn;
        });
        // The reply is not taken yet and stays queued for the next IN URB.
        if (waiting == urbs_.end()) return;
        CommandQueue::Reply reply = queue_.take_reply();
        // The waiting URB needs no handling here, since mark_unplugged() completes it with the
        // others still pending.
        if (reply.kind == CommandQueue::Reply::kUnplug) {
            mark_unplugged();
            return;
        }
        int status = 0;
        std::vector<uint8_t> &data = reply.data;
        if (reply.kind == CommandQueue::Reply::kStall) {
            status = -EPIPE;
            // Also ends the loop, so replies behind the stall stay queued.
            in_halted_ = true;
        } else if (data.size() > static_cast<std::size_t>(waiting->length)) {
            // More than the host asked for: the host controller reports babble.
            data.resize(static_cast<std::size_t>(std::max(waiting->length, 0)));
            // The part that fits is still delivered: an 8-byte reply to a 4-byte URB gives 4 bytes
            // and this error.
            status = -EOVERFLOW;
        } else if ((waiting->flags & USBDEVFS_URB_SHORT_NOT_OK) &&
                   data.size() < static_cast<std::size_t>(waiting->length)) {
            // The short data is passed on as well; only the status marks it as an error.
            status = -EREMOTEIO;
        }
        record(bulk_entry(*waiting, data, status));
        complete(*waiting, status, data, static_cast<int>(data.size()));
    }
}

void Device::complete(Urb &urb, int status, const std::vector<uint8_t> &in_data, int actual) {
    if (!in_data.empty() && urb.buffer) {
        // Control data goes behind the setup packet, which stays intact in the client's buffer.
        const std::size_t offset = urb.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        umockdev_ioctl_data_update(urb.buffer, offset, const_cast<guint8 *>(in_data.data()),
                                   static_cast<gint>(in_data.size()));
    }
    store(urb.urb, offsetof(usbdevfs_urb, status), status);
    store(urb.urb, offsetof(usbdevfs_urb, actual_length), actual);
    urb.ready = true;
    // URBs can finish in a different order from their submission, and this number lets reap_urb()
    // return them as they finished.
    urb.ready_order = ++ready_counter_;
    ++ready_count_;
    // Must follow the change to ready_count_, from which the pipe's state is derived.
    update_pipe();
}

long Device::reap_urb(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    auto next = urbs_.end();
    for (auto it = urbs_.begin(); it != urbs_.end(); ++it) {
        // Picks this client's ready URB with the lowest completion number; those of other clients
        // are passed over.
        if (it->client == client && it->ready &&
            (next == urbs_.end() || it->ready_order < next->ready_order)) {
            next = it;
        }
    }
    // Results still waiting are handed out even after an unplug, and ENODEV comes only when none
    // is left. Both reap requests return at once here, without blocking.
    if (next == urbs_.end()) return unplugged_ ? -ENODEV : -EAGAIN;
    UMockdevIoctlData *slot = resolve(arg, 0, sizeof(void *));
    // The URB has not been touched yet, so it can still be reaped by another call.
    if (!slot) return -EFAULT;
    // The client gets back the address of its own URB structure, so the references may only be
    // dropped afterwards.
    umockdev_ioctl_data_set_ptr(slot, 0, next->urb);
    unref(slot);
    unref(next->urb);
    unref(next->buffer);
    urbs_.erase(next);
    --ready_count_;
    update_pipe();
    return 0;
}

// libusb's timeout: the URB is taken back and completes with -ENOENT.
long Device::discard_urb(UMockdevIoctlClient *client, unsigned long address) {
    for (Urb &urb : urbs_) {
        if (urb.client == client && !urb.ready && urb.urb->client_addr == address) {
            // OUT and control URBs complete during submission, so the ones still pending are IN
            // transfers, which have no entry until they end.
            if (urb.endpoint == kEndpointIn) record(bulk_entry(urb, {}, -ENOENT));
            complete(urb, -ENOENT, {}, 0);
            return 0;
        }
    }
    // Reached for an unknown address and for an URB that has already completed; the latter is
    // still to be reaped as usual.
    return -EINVAL;
}

long Device::claim(UMockdevIoctlClient *client, unsigned int interface, Event) {
    if (interface >= kMaxInterfaces) return -EINVAL;
    if (configuration_ == 0 || interface != 0) return -ENOENT;
    for (const auto &entry : clients_) {
        // Only another client's claim is in the way; claiming again from the same client succeeds.
        if (entry.first != client && entry.second.claimed) return -EBUSY;
    }
    clients_[client].claimed = true;
    return 0;
}

long Device::release(UMockdevIoctlClient *client, unsigned int interface) {
    if (interface >= kMaxInterfaces) return -EINVAL;
    auto &self = clients_[client];
    if (interface != 0 || !self.claimed) return -EINVAL;
    self.claimed = false;
    // Releasing kills the interface's URBs and leaves it in alternate setting 0.
    cancel_bulk(-ENOENT);
    alt_setting_ = 0;
    return 0;
}

long Device::set_interface(UMockdevIoctlClient *client, unsigned int interface, unsigned int alt) {
    if (interface >= kMaxInterfaces) return -EINVAL;
    if (configuration_ == 0 || interface != 0) return -ENOENT;
    // Selecting a setting claims the interface if it is free, and that claim remains even if the
    // setting turns out to be invalid.
    long claimed = claim(client, interface, Event::kClaimInterface);
    if (claimed < 0) return claimed;
    // The field is a count: with 2 settings, 0 and 1 are accepted and 2 is not.
    if (alt >= identity_.alt_settings) return -EINVAL;
    // Pending transfers are flushed even when the same setting is selected again.
    cancel_bulk(-ESHUTDOWN);
    alt_setting_ = static_cast<int>(alt);
    return 0;
}

long Device::set_configuration(unsigned int value) {
    for (const auto &entry : clients_) {
        // A claim by the caller itself blocks the change too.
        if (entry.second.claimed) return -EBUSY;
    }
    const int wanted = static_cast<int>(value);
    // Both -1 (0xFFFFFFFF as passed in) and 0 leave the device unconfigured, and configuration_
    // then holds 0.
    if (wanted != -1 && wanted != 0 && wanted != kConfigurationValue) return -EINVAL;
    cancel_bulk(-ESHUTDOWN);
    configuration_ = wanted == kConfigurationValue ? kConfigurationValue : 0;
    alt_setting_ = 0;
    set_sysfs_configuration(configuration_);
    return 0;
}

// The device re-enumerates: alternate settings go back to 0, transfers in
// flight are flushed, halts are gone and the instrument forgets replies not
// yet read.
long Device::reset() {
    cancel_bulk(-ESHUTDOWN);
    // The configuration and the clients' claims are kept, so a client has to select its alternate
    // setting again but need not claim again.
    alt_setting_ = 0;
    out_halted_ = in_halted_ = false;
    queue_.drop_replies();
    return 0;
}

// CLEAR_HALT of an endpoint: the halt is gone, and a cleared IN endpoint
// starts afresh, without the replies of commands sent while it was halted.
long Device::clear_halt(unsigned int endpoint) {
    const auto active = control_state().active_endpoints;
    const bool known =
        (endpoint & 0x7F) == 0 || std::find(active.begin(), active.end(), endpoint) != active.end();
    // Endpoint 0 passes in either direction, while the bulk endpoints are unknown outside
    // alternate setting 1.
    if (!known) return -ENOENT;
    if (endpoint == kEndpointOut) out_halted_ = false;
    // Clearing an IN endpoint that is not halted leaves the queued replies in place.
    if (endpoint == kEndpointIn && in_halted_) {
        in_halted_ = false;
        queue_.drop_replies();
    }
    return 0;
}

void Device::cancel_bulk(int status) {
    for (Urb &urb : urbs_) {
        // Transfers that already finished keep their result.
        if (urb.ready || urb.type != USBDEVFS_URB_TYPE_BULK) continue;
        if (urb.endpoint == kEndpointIn) record(bulk_entry(urb, {}, status));
        // Completing marks the URB but does not erase it, so the loop's iteration is undisturbed
        // and the client reaps it later.
        complete(urb, status, {}, 0);
    }
}

void Device::mark_unplugged() {
    // A second call must not raise the removal flag again.
    if (unplugged_) return;
    unplugged_ = true;
    queue_.drop_replies();
    for (Urb &urb : urbs_) {
        if (urb.ready) continue;
        if (urb.endpoint == kEndpointIn) record(bulk_entry(urb, {}, -ESHUTDOWN));
        // Pending URBs become reapable, in keeping with the reap-after-disconnect capability that
        // dispatch() reports.
        complete(urb, -ESHUTDOWN, {}, 0);
    }
    // Only a flag is set because mutex_ is held here. on_ioctl() and unplug() do the removal once
    // they have released it.
    if (!detached_) unplug_pending_ = true;
}

void Device::record(TraceEntry entry) {
    // Stamped when the entry is recorded, so together with `submitted` it tells how long a
    // transfer waited.
    entry.seconds = seconds();
    trace_.push_back(std::move(entry));
    if (observer_ && (observe_all_ || instrument_traffic(trace_.back()))) {
        // The observer runs with mutex_ held and must not call this device's locking methods,
        // which would lock the same mutex again.
        observer_(trace_.back());
    }
}

// POLLOUT on the node (an empty pipe) exactly while some URB can be reaped.
void Device::update_pipe() {
    if (pipe_fd_ < 0) return;
    const bool want_full = ready_count_ == 0;
    if (want_full && !pipe_full_) {
        const char byte = 0;
        // pipe_full_ follows the actual write, so a failed write is tried again at the next
        // update.
        pipe_full_ = write(pipe_fd_, &byte, 1) == 1;
    } else if (!want_full && pipe_full_) {
        char buffer[16];
        // The descriptor is non-blocking, so the loop ends when the pipe is empty instead of
        // waiting for more.
        while (read(pipe_fd_, buffer, sizeof buffer) > 0) {
        }
        pipe_full_ = false;
    }
}

void Device::remove_from_testbed() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->testbed) return;
    if (place_.port != 0) {
        auto &ports = core_->ports[place_.bus];
        // Ports are numbered from 1 and the list from 0, so port 3 is entry 2. The hub's control
        // answers then see the port as unconnected.
        if (place_.port <= ports.size()) ports[place_.port - 1] = false;
    }
    // The interface goes first, as the kernel removes it.
    if (!place_.interface_path.empty()) {
        umockdev_testbed_uevent(core_->testbed, place_.interface_path.c_str(), "remove");
        umockdev_testbed_remove_device(core_->testbed, place_.interface_path.c_str());
    }
    // The event is sent while the device is still in the testbed; removing it first would leave
    // nothing to send it for.
    umockdev_testbed_uevent(core_->testbed, place_.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(core_->testbed, place_.syspath.c_str());
}

void Device::set_sysfs_configuration(int value) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->testbed || detached_ || unplugged_) return;
    // An unconfigured device shows an empty line instead of 0, and configuration 1 shows "1".
    umockdev_testbed_set_attribute(core_->testbed, place_.syspath.c_str(), "bConfigurationValue",
                                   value ? (std::to_string(value) + "\n").c_str() : "\n");
}

// The interface's sysfs attributes follow its alternate setting.
void Device::set_sysfs_alt_setting(int value) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->testbed || detached_ || unplugged_ || place_.interface_path.empty()) return;
    char text[16];
    // Two places wide, so setting 1 reads " 1", the same format device_record() uses at first.
    std::snprintf(text, sizeof text, "%2d\n", value);
    umockdev_testbed_set_attribute(core_->testbed, place_.interface_path.c_str(),
                                   "bAlternateSetting", text);
    umockdev_testbed_set_attribute(core_->testbed, place_.interface_path.c_str(), "bNumEndpoints",
                                   value == 1 ? "02\n" : "00\n");
}

// ---- the test's side ----

// The entries trace() shows: what the instrument's own requests and transfers are.
bool Device::instrument_traffic(const TraceEntry &entry) {
    return entry.event != Event::kControl && entry.event != Event::kClearHalt;
}

std::vector<TraceEntry> Device::trace(bool all) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller gets a copy made under the lock, so later entries do not change it.
    if (all) return trace_;
    std::vector<TraceEntry> out;
    std::copy_if(trace_.begin(), trace_.end(), std::back_inserter(out), instrument_traffic);
    return out;
}

void Device::clear_trace() {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
}

std::size_t Device::transactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.transactions();
}

void Device::on_trace(std::function<void(const TraceEntry &)> observer, bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
    observe_all_ = all;
}

std::size_t Device::opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts each client ever registered and does not fall when one closes; open_handles() gives
    // the current number.
    return opens_;
}

std::size_t Device::open_handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

bool Device::wait_for_open_handles(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count must match exactly, and it is tested before waiting, so a condition already met
    // returns at once. A timeout gives false.
    return clients_changed_.wait_for(lock, timeout, [&] { return clients_.size() == count; });
}

bool Device::claimed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(clients_.begin(), clients_.end(),
                       [](const auto &entry) { return entry.second.claimed; });
}

int Device::alt_setting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alt_setting_;
}

int Device::configuration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

bool Device::plugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !unplugged_;
}

void Device::inject(Fault fault, std::size_t after, std::size_t short_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.inject(fault, after, short_length);
}

void Device::inject_once(Fault fault, std::size_t after, std::size_t short_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.inject_once(fault, after, short_length);
}

void Device::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear_faults();
}

void Device::unplug() {
    bool remove;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mark_unplugged();
        // The same hand-over as in on_ioctl(): the flag is taken under the lock and the removal
        // runs without it. Repeated calls find it false and do nothing.
        remove = std::exchange(unplug_pending_, false);
    }
    if (remove) remove_from_testbed();
}

void Device::carry_on_from(Device &old) {
    // Locks both devices without risk of deadlock whatever the order. `old` must be a different
    // device, since one mutex cannot be locked twice.
    std::scoped_lock lock(mutex_, old.mutex_);
    // The model is copied whole, so this device's own record of written registers is set aside and
    // put back afterwards.
    std::map<uint8_t, uint64_t> written = std::move(queue_.model.written);
    queue_.model = old.queue_.model;
    queue_.model.written = std::move(written);
    trace_ = old.trace_;
    observer_ = old.observer_;
    observe_all_ = old.observe_all_;
}

void Device::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before mark_unplugged(), which then raises no removal request; it also stops further
    // sysfs updates.
    detached_ = true;
    mark_unplugged();
    // Also cancels a removal left over from an earlier unplug that nobody has picked up.
    unplug_pending_ = false;
    // Dropped last, so the observer still sees the entries for transfers cancelled just above.
    observer_ = nullptr;
}

}  // namespace kq6082::sim
