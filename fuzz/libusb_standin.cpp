// The libusb functions the library calls, answered in-process by the
// simulator's instrument model. Each function says what libusb 1.0.26
// returns in each case and where that comes from: its API documentation,
// its core (libusb/core.c, descriptor.c, sync.c) and its Linux backend
// (os/linux_usbfs.c), which maps the errno of each usbfs ioctl to a libusb
// code. What the device side does (which request the kernel refuses, with
// which errno) is what the simulator's emulated usbfs node does
// (sim/src/usbfs_node.cpp), so both fuzzers see the same instrument.
#include "libusb_standin.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "descriptors.h"

// libusb's opaque types, as the stand-in keeps them.
struct libusb_context {
    long device_lists = 0;
    long device_references = 0;
    long handles = 0;
};

struct libusb_device {
    kq6082::fuzz::standin::Instrument *instrument;  // null: the root hub
    libusb_context *context;
    int references;
};

struct libusb_device_handle {
    libusb_device *device;
    uint32_t claimed_interfaces = 0;  // libusb's per-handle record (dev_handle->claimed_interfaces)
};

namespace kq6082::fuzz::standin {
namespace {

Bus *current_bus = nullptr;
// Everything handed to the library and not yet released, to tell a live
// object from a released or made-up one.
std::unordered_set<const void *> live;

[[noreturn]] void Misuse(const char *function, const std::string &what) {
    std::fprintf(stderr, "\n*** kq6082 fuzz finding in %s: %s\n", function, what.c_str());
    std::fflush(stderr);
    std::abort();
}

Bus &CurrentBus(const char *function) {
    if (current_bus == nullptr) Misuse(function, "a USB request where none may be made (no bus)");
    return *current_bus;
}

template <typename Object>
Object *Live(Object *object, const char *function, const char *what) {
    if (object == nullptr || live.count(object) == 0)
        Misuse(function,
               std::string("given a ") + what + " that is not live (released or never had)");
    return object;
}

libusb_device *NewDevice(Instrument *instrument, libusb_context *context) {
    auto *device = new libusb_device{instrument, context, 1};
    live.insert(device);
    ++context->device_references;
    ++CurrentBus("libusb_get_device_list").ledger.device_references;
    return device;
}

void Ref(libusb_device *device) {
    ++device->references;
    ++device->context->device_references;
    ++CurrentBus("libusb_ref_device").ledger.device_references;
}

void Unref(libusb_device *device) {
    --device->context->device_references;
    --CurrentBus("libusb_unref_device").ledger.device_references;
    if (--device->references == 0) {
        live.erase(device);
        delete device;
    }
}

// The errno of a usbfs ioctl other than SUBMITURB, as the backend maps it
// for claim/release/set-interface/clear-halt/set-configuration.
int FromErrno(int error, int einval, int enoent) {
    switch (error) {
        case 0:
            return LIBUSB_SUCCESS;
        case EINVAL:
            return einval;
        case ENOENT:
            return enoent;
        case EBUSY:
            return LIBUSB_ERROR_BUSY;
        case ENODEV:
            return LIBUSB_ERROR_NO_DEVICE;
        default:
            return LIBUSB_ERROR_OTHER;
    }
}

}  // namespace

// ---------------------------------------------------------------- Instrument

Instrument::Instrument(Bus &bus, const sim::InstrumentOptions &options, uint8_t address)
    : bus_(bus) {
    Reinit(options, address);
}

void Instrument::Reinit(const sim::InstrumentOptions &options, uint8_t address) {
    static const sim::RegisterModel kNewModel;
    options_ = options;
    address_ = address;
    const sim::UsbIdentity identity =
        sim::instrument_identity(options.vendor_id, options.product_id, options.serial);
    identity_device_ = identity.device;
    strings_ = identity.strings;
    queue_.clear_faults();
    queue_.drop_replies();
    queue_.model = kNewModel;
    plugged_ = true;
    configuration_ = 0;
    alt_setting_ = 0;
    claimed_by_ = nullptr;
    ClearHalts();
    open_handles_ = 0;
    trace_.clear();
}

void Instrument::Remove() {
    unplug();
    trace_.clear();
    queue_.clear_faults();
    queue_.model.written.clear();
}

void Instrument::unplug() {
    plugged_ = false;
    queue_.drop_replies();
}

void Instrument::Trace(sim::Event event, std::vector<uint8_t> data, int status) {
    sim::TraceEntry entry;
    entry.event = event;
    entry.data = std::move(data);
    entry.status = status;
    entry.endpoint = event == sim::Event::kOut ? sim::kEndpointOut : sim::kEndpointIn;
    trace_.push_back(std::move(entry));
}

int Instrument::StringAscii(uint8_t index, unsigned char *data, int length) const {
    // libusb_get_string_descriptor_ascii (core.c): index 0 is refused with
    // LIBUSB_ERROR_INVALID_PARAM; then two control transfers, the language
    // table and the string. A removed device fails the submission with
    // ENODEV (LIBUSB_ERROR_NO_DEVICE); a device that stalls them gives
    // LIBUSB_ERROR_PIPE. Each UTF-16 unit below 0x80 becomes its byte, any
    // other '?', up to length - 1 characters, then a terminating zero; the
    // result is the number of characters.
    if (index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (options_.fail_serial_read) return LIBUSB_ERROR_PIPE;
    const auto languages = sim::string_descriptor(0, strings_);
    const auto text = sim::string_descriptor(index, strings_);
    if (!languages || !text) return LIBUSB_ERROR_PIPE;  // the device stalls an unknown index
    const std::vector<uint8_t> &descriptor = *text;
    int characters = 0;
    for (std::size_t at = 2; at + 1 < descriptor.size() && at < descriptor[0]; at += 2) {
        if (characters >= length - 1) break;
        const unsigned unit = descriptor[at] | (descriptor[at + 1] << 8);
        data[characters++] = unit < 0x80 ? static_cast<unsigned char>(unit) : '?';
    }
    data[characters] = 0;
    return characters;
}

int Instrument::Open(libusb_device_handle *) {
    // libusb_open: LIBUSB_ERROR_NO_DEVICE for a device already detached
    // (core.c checks dev->attached), LIBUSB_ERROR_ACCESS when the node cannot
    // be opened for lack of rights (linux_usbfs.c get_usbfs_fd: EACCES).
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (options_.fail_open) return LIBUSB_ERROR_ACCESS;
    ++open_handles_;
    return LIBUSB_SUCCESS;
}

void Instrument::Close(libusb_device_handle *handle) {
    // Closing the usbfs descriptor releases the interfaces it claimed.
    if (claimed_by_ == handle) claimed_by_ = nullptr;
    --open_handles_;
}

int Instrument::Reset(libusb_device_handle *handle) {
    // libusb_reset_device: LIBUSB_ERROR_NO_DEVICE for a detached device
    // (core.c); the Linux backend releases the handle's interfaces, resets
    // (ENODEV would be LIBUSB_ERROR_NOT_FOUND) and claims them again. The
    // device comes back in alternate setting 0, with no halts and without
    // the replies it had not sent (as the simulator's reset()).
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (claimed_by_ == handle) claimed_by_ = nullptr;
    alt_setting_ = 0;
    ClearHalts();
    queue_.drop_replies();
    if (handle->claimed_interfaces & 1u) claimed_by_ = handle;
    return LIBUSB_SUCCESS;
}

int Instrument::SetConfiguration(int configuration) {
    // libusb_set_configuration, Linux backend: EINVAL -> LIBUSB_ERROR_NOT_FOUND,
    // EBUSY -> LIBUSB_ERROR_BUSY (an interface is claimed), ENODEV ->
    // LIBUSB_ERROR_NO_DEVICE. Configuration -1 and 0 unconfigure.
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (claimed_by_ != nullptr) return FromErrno(EBUSY, LIBUSB_ERROR_NOT_FOUND, 0);
    if (configuration != -1 && configuration != 0 && configuration != sim::kConfigurationValue)
        return FromErrno(EINVAL, LIBUSB_ERROR_NOT_FOUND, 0);
    configuration_ = configuration == sim::kConfigurationValue ? configuration : 0;
    alt_setting_ = 0;
    return LIBUSB_SUCCESS;
}

int Instrument::Claim(libusb_device_handle *handle, int interface) {
    // libusb_claim_interface: LIBUSB_ERROR_INVALID_PARAM beyond 31 (core.c);
    // 0 at once when this handle's record says it is claimed; LIBUSB_ERROR_NO_DEVICE
    // for a detached device; the ioctl's ENOENT (not configured, no such
    // interface) -> LIBUSB_ERROR_NOT_FOUND, EBUSY (another handle has it) ->
    // LIBUSB_ERROR_BUSY. On success the handle's record notes the interface.
    if (interface < 0 || interface >= 32) return LIBUSB_ERROR_INVALID_PARAM;
    if (handle->claimed_interfaces & (1u << interface)) return LIBUSB_SUCCESS;
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (configuration_ == 0 || interface != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (claimed_by_ != nullptr && claimed_by_ != handle) return LIBUSB_ERROR_BUSY;
    claimed_by_ = handle;
    handle->claimed_interfaces |= 1u << interface;
    return LIBUSB_SUCCESS;
}

int Instrument::Release(libusb_device_handle *handle, int interface) {
    // libusb_release_interface: LIBUSB_ERROR_INVALID_PARAM beyond 31,
    // LIBUSB_ERROR_NOT_FOUND when the handle's record does not hold it
    // (core.c); the ioctl's ENODEV -> LIBUSB_ERROR_NO_DEVICE. Only success
    // clears the record. Releasing puts the interface into alternate setting 0.
    if (interface < 0 || interface >= 32) return LIBUSB_ERROR_INVALID_PARAM;
    if (!(handle->claimed_interfaces & (1u << interface))) return LIBUSB_ERROR_NOT_FOUND;
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (claimed_by_ != handle) return LIBUSB_ERROR_OTHER;  // EINVAL: not claimed by this file
    claimed_by_ = nullptr;
    alt_setting_ = 0;
    handle->claimed_interfaces &= ~(1u << interface);
    return LIBUSB_SUCCESS;
}

int Instrument::SetAltSetting(int interface, int alt) {
    // libusb_set_interface_alt_setting, after core.c's checks (see the C
    // function): ENODEV -> LIBUSB_ERROR_NO_DEVICE, EINVAL (no such
    // setting) -> LIBUSB_ERROR_NOT_FOUND, ENOENT -> LIBUSB_ERROR_OTHER.
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (configuration_ == 0 || interface != 0) return FromErrno(ENOENT, 0, LIBUSB_ERROR_OTHER);
    if (alt < 0 || alt >= 2) return FromErrno(EINVAL, LIBUSB_ERROR_NOT_FOUND, 0);
    alt_setting_ = alt;
    return LIBUSB_SUCCESS;
}

int Instrument::ClearHalt(unsigned char endpoint) {
    // libusb_clear_halt: LIBUSB_ERROR_NO_DEVICE for a detached device; the
    // ioctl's ENOENT (no such endpoint in the current setting) ->
    // LIBUSB_ERROR_NOT_FOUND. Success clears the endpoint's halt; a cleared
    // IN endpoint starts afresh, without the replies of the commands sent
    // while it was halted (as the simulator's clear_halt()).
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    const bool active = configuration_ != 0 && alt_setting_ == 1;
    if (endpoint == sim::kEndpointOut && active) {
        out_halted_ = false;
    } else if (endpoint == sim::kEndpointIn && active) {
        if (in_halted_) queue_.drop_replies();
        in_halted_ = false;
    } else if ((endpoint & 0x7F) != 0) {
        return FromErrno(ENOENT, 0, LIBUSB_ERROR_NOT_FOUND);
    }
    return LIBUSB_SUCCESS;
}

int Instrument::BulkTransfer(libusb_device_handle *handle, unsigned char endpoint,
                             unsigned char *data, int length, int *transferred,
                             unsigned int timeout) {
    // libusb_bulk_transfer (sync.c) submits one transfer and waits for it.
    // Submission (linux_usbfs.c submit_bulk_transfer) fails with the URB's
    // errno: ENODEV -> LIBUSB_ERROR_NO_DEVICE, anything else (ENOENT for an
    // endpoint the current setting lacks, EINVAL for a negative length or a
    // missing buffer, EBUSY for an interface another handle claimed) ->
    // LIBUSB_ERROR_IO; `transferred` is then not written. usbfs claims the
    // interface for the caller's descriptor if nobody has it.
    bus_.Timeout(timeout);
    if (!plugged_) return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0 || (length > 0 && data == nullptr)) return LIBUSB_ERROR_IO;
    if (configuration_ == 0 || (endpoint != sim::kEndpointOut && endpoint != sim::kEndpointIn))
        return LIBUSB_ERROR_IO;
    if (claimed_by_ != nullptr && claimed_by_ != handle) return LIBUSB_ERROR_IO;
    claimed_by_ = handle;
    if (alt_setting_ != 1) return LIBUSB_ERROR_IO;
    return endpoint == sim::kEndpointOut ? Out(data, length, transferred)
                                         : In(data, length, transferred, timeout);
}

int Instrument::Out(const unsigned char *data, int length, int *transferred) {
    // A halted endpoint answers with a STALL handshake: the URB completes
    // with EPIPE, LIBUSB_TRANSFER_STALL, returned as LIBUSB_ERROR_PIPE, and
    // the instrument never sees the command.
    auto done = [transferred](int count, int result) {
        if (transferred != nullptr) *transferred = count;
        return result;
    };
    std::vector<uint8_t> command(data, data + length);
    if (out_halted_) {
        Trace(sim::Event::kOut, std::move(command), -EPIPE);
        return done(0, LIBUSB_ERROR_PIPE);
    }
    switch (queue_.submit(command)) {
        case sim::CommandQueue::Accepted::kUnplugged:
            // Gone before the transfer: the submission fails with ENODEV.
            Trace(sim::Event::kOut, std::move(command), -ENODEV);
            unplug();
            return LIBUSB_ERROR_NO_DEVICE;
        case sim::CommandQueue::Accepted::kStall:
            out_halted_ = true;
            Trace(sim::Event::kOut, std::move(command), -EPIPE);
            return done(0, LIBUSB_ERROR_PIPE);
        case sim::CommandQueue::Accepted::kYes:
            break;
    }
    Trace(sim::Event::kOut, std::move(command), 0);
    return done(length, LIBUSB_SUCCESS);
}

int Instrument::In(unsigned char *data, int length, int *transferred, unsigned int timeout) {
    // A reply shorter than asked completes the transfer (short packet):
    // LIBUSB_SUCCESS with the actual length. Longer than asked is babble:
    // the URB ends with EOVERFLOW, LIBUSB_ERROR_OVERFLOW, the bytes that fit
    // delivered. A removal while waiting ends the URB with ESHUTDOWN:
    // LIBUSB_ERROR_NO_DEVICE. A halted endpoint or a stalled reply:
    // LIBUSB_ERROR_PIPE. No reply: libusb cancels the transfer when the
    // timeout expires and returns LIBUSB_ERROR_TIMEOUT with what arrived
    // (nothing); a timeout of 0 means "wait for ever".
    auto done = [transferred](int count, int result) {
        if (transferred != nullptr) *transferred = count;
        return result;
    };
    if (in_halted_) {
        Trace(sim::Event::kIn, {}, -EPIPE);
        return done(0, LIBUSB_ERROR_PIPE);
    }
    if (!queue_.has_reply()) {
        if (timeout == 0)
            Misuse("libusb_bulk_transfer",
                   "a read with no time limit (0) on an instrument that does not answer would "
                   "wait for ever");
        bus_.Waited(timeout);
        Trace(sim::Event::kIn, {}, -ENOENT);
        return done(0, LIBUSB_ERROR_TIMEOUT);
    }
    sim::CommandQueue::Reply reply = queue_.take_reply();
    switch (reply.kind) {
        case sim::CommandQueue::Reply::kUnplug:
            unplug();
            Trace(sim::Event::kIn, {}, -ESHUTDOWN);
            return done(0, LIBUSB_ERROR_NO_DEVICE);
        case sim::CommandQueue::Reply::kStall:
            in_halted_ = true;
            Trace(sim::Event::kIn, {}, -EPIPE);
            return done(0, LIBUSB_ERROR_PIPE);
        case sim::CommandQueue::Reply::kData:
            break;
    }
    std::vector<uint8_t> &bytes = reply.data;
    const bool babble = bytes.size() > static_cast<std::size_t>(length);
    if (babble) bytes.resize(static_cast<std::size_t>(length));
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    const int count = static_cast<int>(bytes.size());
    Trace(sim::Event::kIn, std::move(bytes), babble ? -EOVERFLOW : 0);
    return done(count, babble ? LIBUSB_ERROR_OVERFLOW : LIBUSB_SUCCESS);
}

// ---------------------------------------------------------------- Bus

Bus::Bus() {
    if (current_bus != nullptr) Misuse("standin::Bus", "a second bus while one exists");
    current_bus = this;
}

Bus::~Bus() {
    current_bus = nullptr;
}

Instrument &Bus::add(const sim::InstrumentOptions &options) {
    // Addresses 2, 3, ... below the root hub at address 1, as on the emulated bus.
    const auto address = static_cast<uint8_t>(count_ + 2);
    if (count_ < instruments_.size()) {
        instruments_[count_]->Reinit(options, address);
    } else {
        instruments_.push_back(std::make_unique<Instrument>(*this, options, address));
    }
    return *instruments_[count_++];
}

void Bus::Clear() {
    for (std::size_t i = 0; i < count_; ++i) instruments_[i]->Remove();
    count_ = 0;
}

std::string Bus::Leaks() const {
    std::string leaks;
    auto note = [&leaks](long count, const char *what) {
        if (count != 0) leaks += " " + std::to_string(count) + " " + what + ";";
    };
    note(ledger.handles, "device handles open");
    note(ledger.device_lists, "device lists not freed");
    note(ledger.device_references, "device references held");
    note(ledger.contexts, "contexts not exited");
    return leaks;
}

}  // namespace kq6082::fuzz::standin

// ---------------------------------------------------------------- libusb

using kq6082::fuzz::standin::Bus;
using kq6082::fuzz::standin::CurrentBus;
using kq6082::fuzz::standin::Live;
using kq6082::fuzz::standin::live;
using kq6082::fuzz::standin::Misuse;

extern "C" {

// libusb_init: 0 and a new context. A null `ctx` would select libusb's
// shared default context, process-wide state the library must not use.
int libusb_init(libusb_context **ctx) {
    Bus &bus = CurrentBus("libusb_init");
    if (ctx == nullptr) Misuse("libusb_init", "the default context (process-wide state)");
    *ctx = new libusb_context;
    live.insert(*ctx);
    ++bus.ledger.contexts;
    return LIBUSB_SUCCESS;
}

// libusb_exit: "should be called after closing all open devices"; libusb
// warns about devices still referenced. Both are leaks here.
void libusb_exit(libusb_context *ctx) {
    Bus &bus = CurrentBus("libusb_exit");
    Live(ctx, "libusb_exit", "context");
    if (ctx->handles != 0 || ctx->device_lists != 0 || ctx->device_references != 0)
        Misuse("libusb_exit", std::to_string(ctx->handles) + " device handles open, " +
                                  std::to_string(ctx->device_lists) + " device lists and " +
                                  std::to_string(ctx->device_references) +
                                  " device references still held");
    live.erase(ctx);
    delete ctx;
    --bus.ledger.contexts;
}

// libusb_get_device_list: the number of devices, the list terminated by a
// null entry, every device referenced once for the list. The attached
// instruments in bus order, then the root hub (as on the emulated bus).
ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    Bus &bus = CurrentBus("libusb_get_device_list");
    Live(ctx, "libusb_get_device_list", "context");
    if (list == nullptr) Misuse("libusb_get_device_list", "no place for the list");
    std::vector<libusb_device *> devices;
    for (std::size_t i = 0; i < bus.size(); ++i)
        if (bus[i].plugged()) devices.push_back(kq6082::fuzz::standin::NewDevice(&bus[i], ctx));
    devices.push_back(kq6082::fuzz::standin::NewDevice(nullptr, ctx));
    auto **array = new libusb_device *[devices.size() + 1];
    std::copy(devices.begin(), devices.end(), array);
    array[devices.size()] = nullptr;
    live.insert(array);
    ++ctx->device_lists;
    ++bus.ledger.device_lists;
    *list = array;
    return static_cast<ssize_t>(devices.size());
}

// libusb_free_device_list: nothing for a null list; with `unref_devices`
// every device loses the list's reference.
void libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (list == nullptr) return;
    Bus &bus = CurrentBus("libusb_free_device_list");
    Live(list, "libusb_free_device_list", "device list");
    libusb_context *ctx = list[0] != nullptr ? list[0]->context : nullptr;
    if (unref_devices)
        for (libusb_device **device = list; *device != nullptr; ++device)
            kq6082::fuzz::standin::Unref(*device);
    live.erase(list);
    delete[] list;
    if (ctx != nullptr) --ctx->device_lists;
    --bus.ledger.device_lists;
}

// libusb_get_device_descriptor: always 0 since 1.0.16 (the descriptor is
// libusb's cached copy, also after an unplug), in host byte order.
int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
    Live(dev, "libusb_get_device_descriptor", "device");
    static const std::vector<uint8_t> kHub = kq6082::sim::hub_identity(1, 1).device;
    const std::vector<uint8_t> &bytes =
        dev->instrument != nullptr ? dev->instrument->device_descriptor() : kHub;
    auto word = [&bytes](std::size_t at) {
        return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    };
    desc->bLength = bytes[0];
    desc->bDescriptorType = bytes[1];
    desc->bcdUSB = word(2);
    desc->bDeviceClass = bytes[4];
    desc->bDeviceSubClass = bytes[5];
    desc->bDeviceProtocol = bytes[6];
    desc->bMaxPacketSize0 = bytes[7];
    desc->idVendor = word(8);
    desc->idProduct = word(10);
    desc->bcdDevice = word(12);
    desc->iManufacturer = bytes[14];
    desc->iProduct = bytes[15];
    desc->iSerialNumber = bytes[16];
    desc->bNumConfigurations = bytes[17];
    return LIBUSB_SUCCESS;
}

// libusb_open: 0 and a handle that holds a reference to the device, or
// LIBUSB_ERROR_NO_DEVICE / LIBUSB_ERROR_ACCESS (see Instrument::Open). A
// root hub's node is not writable for us: LIBUSB_ERROR_ACCESS.
int libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
    Bus &bus = CurrentBus("libusb_open");
    Live(dev, "libusb_open", "device");
    if (dev_handle == nullptr) Misuse("libusb_open", "no place for the handle");
    if (dev->instrument == nullptr) return LIBUSB_ERROR_ACCESS;
    auto *handle = new libusb_device_handle{dev};
    const int result = dev->instrument->Open(handle);
    if (result != LIBUSB_SUCCESS) {
        delete handle;
        return result;
    }
    kq6082::fuzz::standin::Ref(dev);
    live.insert(handle);
    ++dev->context->handles;
    ++bus.ledger.handles;
    *dev_handle = handle;
    return LIBUSB_SUCCESS;
}

// libusb_close: nothing for null; otherwise the handle is gone, with the
// claims of its descriptor and its reference to the device.
void libusb_close(libusb_device_handle *dev_handle) {
    if (dev_handle == nullptr) return;
    Bus &bus = CurrentBus("libusb_close");
    Live(dev_handle, "libusb_close", "device handle");
    libusb_device *device = dev_handle->device;
    device->instrument->Close(dev_handle);
    live.erase(dev_handle);
    delete dev_handle;
    --device->context->handles;
    --bus.ledger.handles;
    kq6082::fuzz::standin::Unref(device);
}

// libusb_get_device: the handle's device, without a new reference.
libusb_device *libusb_get_device(libusb_device_handle *dev_handle) {
    return Live(dev_handle, "libusb_get_device", "device handle")->device;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle, uint8_t desc_index,
                                       unsigned char *data, int length) {
    Live(dev_handle, "libusb_get_string_descriptor_ascii", "device handle");
    if (data == nullptr || length < 1)
        Misuse("libusb_get_string_descriptor_ascii", "no room for the terminating zero");
    return dev_handle->device->instrument->StringAscii(desc_index, data, length);
}

int libusb_reset_device(libusb_device_handle *dev_handle) {
    Live(dev_handle, "libusb_reset_device", "device handle");
    return dev_handle->device->instrument->Reset(dev_handle);
}

int libusb_set_configuration(libusb_device_handle *dev_handle, int configuration) {
    Live(dev_handle, "libusb_set_configuration", "device handle");
    return dev_handle->device->instrument->SetConfiguration(configuration);
}

int libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
    Live(dev_handle, "libusb_claim_interface", "device handle");
    return dev_handle->device->instrument->Claim(dev_handle, interface_number);
}

int libusb_release_interface(libusb_device_handle *dev_handle, int interface_number) {
    Live(dev_handle, "libusb_release_interface", "device handle");
    return dev_handle->device->instrument->Release(dev_handle, interface_number);
}

// libusb_set_interface_alt_setting (core.c): LIBUSB_ERROR_INVALID_PARAM
// beyond 31, LIBUSB_ERROR_NOT_FOUND unless the handle's record holds the
// interface, LIBUSB_ERROR_NO_DEVICE for a detached device; then the backend.
int libusb_set_interface_alt_setting(libusb_device_handle *dev_handle, int interface_number,
                                     int alternate_setting) {
    Live(dev_handle, "libusb_set_interface_alt_setting", "device handle");
    if (interface_number < 0 || interface_number >= 32) return LIBUSB_ERROR_INVALID_PARAM;
    if (!(dev_handle->claimed_interfaces & (1u << interface_number))) return LIBUSB_ERROR_NOT_FOUND;
    return dev_handle->device->instrument->SetAltSetting(interface_number, alternate_setting);
}

int libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint) {
    Live(dev_handle, "libusb_clear_halt", "device handle");
    return dev_handle->device->instrument->ClearHalt(endpoint);
}

int libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                         unsigned char *data, int length, int *actual_length,
                         unsigned int timeout) {
    Live(dev_handle, "libusb_bulk_transfer", "device handle");
    return dev_handle->device->instrument->BulkTransfer(dev_handle, endpoint, data, length,
                                                        actual_length, timeout);
}

// libusb_error_name: the code's name, "**UNKNOWN**" for any other number.
const char *libusb_error_name(int errcode) {
    static const struct {
        int code;
        const char *name;
    } kNames[] = {
        {LIBUSB_SUCCESS, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
        {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO"},
        {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM"},
        {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS"},
        {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE"},
        {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND"},
        {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY"},
        {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT"},
        {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW"},
        {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE"},
        {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED"},
        {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM"},
        {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED"},
        {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER"},
    };
    for (const auto &entry : kNames)
        if (entry.code == errcode) return entry.name;
    return "**UNKNOWN**";
}

}  // extern "C"
