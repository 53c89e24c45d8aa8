// Bus: the umockdev testbed, a root hub per bus and the instruments below it.
#include <errno.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "descriptors.h"
#include "kq6082/sim.h"
#include "sysfs_layout.h"
#include "usbfs_node.h"

namespace kq6082::sim {
namespace {

// A node that even root cannot open for writing: kernfs refuses write access
// to read-only attributes with EACCES, which is what a device without access
// rights gives libusb.
constexpr const char *kUnopenableTarget = "/sys/kernel/uevent_seqnum";

std::atomic<int> live_buses{0};

[[noreturn]] void fail(const std::string &what, GError *error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("kq6082::sim::Bus: " + what + ": " + message);
}

}  // namespace

struct Bus::Impl {
    std::shared_ptr<BusCore> core = std::make_shared<BusCore>();
    UMockdevTestbed *testbed = nullptr;
    std::string root;
    std::vector<std::unique_ptr<Instrument>> instruments;
    std::vector<std::shared_ptr<Device>> devices;  // hubs and instruments
    std::vector<UMockdevIoctlBase *> handlers;     // one per device
    unsigned added = 0;
    uint8_t hubs = 0;
    std::map<uint8_t, uint8_t> last_address;  // per bus: the highest device address given

    // Adds the device to the testbed, makes its node a FIFO (or an unopenable one) and
    // attaches its handler.
    std::shared_ptr<Device> attach(const UsbPlace &place, const UsbIdentity &identity,
                                   const InstrumentOptions &options, bool hub);
};

std::shared_ptr<Device> Bus::Impl::attach(const UsbPlace &place, const UsbIdentity &identity,
                                          const InstrumentOptions &options, bool hub) {
    const std::string record = device_record(place, identity, hub, !options.fail_serial_read);
    std::unique_lock<std::mutex> lock(core->mutex);
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        fail("cannot add device", error);
    }
    // umockdev made the node a regular file, which always polls ready.
    const std::string node_path = root + "/dev/" + node_name(place);
    unlink(node_path.c_str());
    std::string pipe_path;
    if (options.fail_open) {
        if (symlink(kUnopenableTarget, node_path.c_str()) != 0) {
            throw std::runtime_error("kq6082::sim::Bus: cannot create " + node_path);
        }
    } else {
        if (mkfifo(node_path.c_str(), 0666) != 0) {
            throw std::runtime_error("kq6082::sim::Bus: cannot create " + node_path + ": " +
                                     std::strerror(errno));
        }
        pipe_path = node_path;
    }
    if (!hub) core->ports[place.bus].at(place.port - 1u) = true;

    DevicePlace where;
    where.bus = place.bus;
    where.address = place.address;
    where.port = place.port;
    where.syspath = "/sys" + device_syspath(place);
    where.interface_path = "/sys" + interface_syspath(place);
    where.node_path = pipe_path;
    // The device's lock nests outside the bus's (the handler takes the bus's to
    // change sysfs), so the device is made without holding the bus's lock.
    lock.unlock();
    auto device = std::make_shared<Device>(core, options, identity, where, !hub);
    lock.lock();
    UMockdevIoctlBase *handler = Device::make_handler(device);
    Device::publish();
    if (!umockdev_testbed_attach_ioctl(testbed, device->devnode().c_str(), handler, &error)) {
        g_object_unref(handler);
        fail("cannot attach handler", error);
    }
    devices.push_back(device);
    handlers.push_back(handler);
    last_address[place.bus] = std::max(last_address[place.bus], place.address);
    return device;
}

Bus::Bus() : impl_(std::make_unique<Impl>()) {
    if (live_buses.fetch_add(1) != 0) {
        live_buses.fetch_sub(1);
        throw std::logic_error("kq6082::sim::Bus: only one bus per process at a time");
    }
    // The preload sleeps briefly after every emulated ioctl; with the default
    // 50 us timer slack that sleep dominates a transaction.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    impl_->testbed = umockdev_testbed_new();
    impl_->core->testbed = impl_->testbed;
    char *root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
}

Bus::~Bus() {
    for (auto &device : impl_->devices) device->detach();
    {
        std::lock_guard<std::mutex> lock(impl_->core->mutex);
        impl_->core->testbed = nullptr;
    }
    for (std::size_t i = 0; i < impl_->handlers.size(); ++i) {
        GError *error = nullptr;
        umockdev_testbed_detach_ioctl(impl_->testbed, impl_->devices[i]->devnode().c_str(), &error);
        if (error) g_error_free(error);
        g_object_unref(impl_->handlers[i]);
    }
    g_object_unref(impl_->testbed);
    live_buses.fetch_sub(1);
}

Instrument &Bus::add(const std::string &serial) {
    InstrumentOptions options;
    options.serial = serial;
    return add(options);
}

Instrument &Bus::add(const InstrumentOptions &options) {
    // Bus 1: root hub at address 1, instruments at addresses 2.. and ports 9 down to 1;
    // then bus 2.
    const unsigned index = impl_->added;
    const auto bus = static_cast<uint8_t>(1 + index / kHubPorts);
    const auto slot = static_cast<uint8_t>(index % kHubPorts);
    if (bus > impl_->hubs) {
        {
            std::lock_guard<std::mutex> lock(impl_->core->mutex);
            impl_->core->ports[bus].assign(kHubPorts, false);
        }
        InstrumentOptions hub_options;
        hub_options.serial.clear();
        impl_->attach(UsbPlace{bus, 1, 0}, hub_identity(bus, kHubPorts), hub_options, true);
        // lsusb -t names the host controller's driver next to the root hub.
        const std::string hub_path = impl_->root + "/sys" + hub_syspath(bus);
        const std::string driver = hub_path.substr(0, hub_path.rfind('/')) + "/driver";
        if (symlink("../../../bus/pci/drivers/kq6082-sim", driver.c_str()) != 0 &&
            errno != EEXIST) {
            throw std::runtime_error("kq6082::sim::Bus: cannot create " + driver);
        }
        impl_->hubs = bus;
    }
    const UsbPlace place{bus, static_cast<uint8_t>(2 + slot),
                         static_cast<uint8_t>(kHubPorts - slot)};
    auto device = impl_->attach(
        place, instrument_identity(options.vendor_id, options.product_id, options.serial), options,
        false);
    ++impl_->added;
    impl_->instruments.push_back(std::make_unique<Instrument>(device));
    return *impl_->instruments.back();
}

void Bus::replug(Instrument &instrument) {
    const std::shared_ptr<Device> old = instrument.device_;
    if (old->plugged()) throw std::logic_error("kq6082::sim::Bus: replug of a plugged instrument");
    const uint8_t bus = old->bus();
    // The unplug finishes on umockdev's thread: the device leaves sysfs and frees its port
    // a moment after it stops answering.
    uint8_t port = 0;
    for (int wait = 0;; ++wait) {
        {
            std::lock_guard<std::mutex> lock(impl_->core->mutex);
            port = old->port();
            if (!impl_->core->ports[bus].at(port - 1u)) break;
        }
        if (wait == 1000) throw std::runtime_error("kq6082::sim::Bus: unplug did not finish");
        usleep(1000);
    }
    constexpr uint8_t kLastUsbAddress = 127;
    if (impl_->last_address[bus] >= kLastUsbAddress) {
        throw std::runtime_error("kq6082::sim::Bus: no device address left on bus " +
                                 std::to_string(bus));
    }
    const auto address = static_cast<uint8_t>(impl_->last_address[bus] + 1);
    const InstrumentOptions &options = old->options();
    auto device = impl_->attach(
        UsbPlace{bus, address, port},
        instrument_identity(options.vendor_id, options.product_id, options.serial), options, false);
    device->carry_on_from(*old);
    instrument.device_ = device;
}

std::vector<Instrument *> Bus::instruments() const {
    std::vector<Instrument *> out;
    for (const auto &instrument : impl_->instruments) out.push_back(instrument.get());
    return out;
}

std::string Bus::root_dir() const {
    return impl_->root;
}

}  // namespace kq6082::sim
