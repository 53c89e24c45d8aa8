#include <errno.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "descriptors.h"
#include "device.h"
#include "kq6082/sim.h"

namespace kq6082::sim {
namespace {

// A node that even root cannot open for writing: kernfs refuses write access
// to read-only attributes with EACCES, which is what a device without access
// rights gives libusb.
constexpr const char *kUnopenableTarget = "/sys/kernel/uevent_seqnum";

std::atomic<int> live_buses{0};

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

bool printable(const std::string &text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

std::vector<std::string> loaded_objects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && *info->dlpi_name) {
                static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
            }
            return 0;
        },
        &names);
    return names;
}

std::string basename_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Instrument ----

Instrument::Instrument(std::shared_ptr<Device> device) : device_(std::move(device)) {}
Instrument::~Instrument() = default;

const std::string &Instrument::serial() const {
    return device_->options().serial;
}
uint8_t Instrument::bus_number() const {
    return device_->bus();
}
uint8_t Instrument::device_address() const {
    return device_->address();
}

void Instrument::set_status(uint8_t value) {
    device_->with_model([&](RegisterModel &m) { m.status = value; });
}
void Instrument::set_temperature_raw(uint16_t raw) {
    device_->with_model([&](RegisterModel &m) { m.temperature_raw = raw; });
}
void Instrument::set_rf_param(uint8_t argument, uint64_t value40) {
    if (argument >= 5) throw std::out_of_range("RF parameter argument must be 0..4");
    device_->with_model(
        [&](RegisterModel &m) { m.rf_param[argument] = value40 & 0xFFFFFFFFFFull; });
}
void Instrument::set_cal_eeprom(uint16_t address, const std::vector<uint8_t> &bytes) {
    device_->with_model([&](RegisterModel &m) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            m.cal_eeprom[(address + i) % kCalEepromSize] = bytes[i];
        }
    });
}
uint8_t Instrument::cal_eeprom(uint16_t address) const {
    return device_->with_model([&](const RegisterModel &m) { return m.cal_eeprom[address]; });
}
void Instrument::set_user_eeprom(uint16_t address, uint8_t value) {
    device_->with_model(
        [&](RegisterModel &m) { m.user_eeprom[RegisterModel::user_index(address)] = value; });
}
uint8_t Instrument::user_eeprom(uint16_t address) const {
    return device_->with_model(
        [&](const RegisterModel &m) { return m.user_eeprom[RegisterModel::user_index(address)]; });
}
std::optional<uint64_t> Instrument::last_written(uint8_t reg) const {
    return device_->with_model([&](const RegisterModel &m) -> std::optional<uint64_t> {
        auto found = m.written.find(reg);
        if (found == m.written.end()) return std::nullopt;
        return found->second;
    });
}

std::vector<TraceEntry> Instrument::trace() const {
    return device_->trace();
}
void Instrument::clear_trace() {
    device_->clear_trace();
}
std::vector<std::vector<uint8_t>> Instrument::commands() const {
    std::vector<std::vector<uint8_t>> out;
    for (const TraceEntry &entry : device_->trace()) {
        if (entry.event == Event::kOut) out.push_back(entry.data);
    }
    return out;
}
std::size_t Instrument::transactions() const {
    return device_->transactions();
}
void Instrument::on_trace(std::function<void(const TraceEntry &)> observer) {
    device_->on_trace(std::move(observer));
}
std::size_t Instrument::opens() const {
    return device_->opens();
}
std::size_t Instrument::open_handles() const {
    return device_->open_handles();
}
bool Instrument::wait_for_open_handles(std::size_t count, std::chrono::milliseconds timeout) const {
    return device_->wait_for_open_handles(count, timeout);
}
bool Instrument::claimed() const {
    return device_->claimed();
}
int Instrument::alt_setting() const {
    return device_->alt_setting();
}
int Instrument::configuration() const {
    return device_->configuration();
}
bool Instrument::plugged() const {
    return device_->plugged();
}
void Instrument::inject(Fault fault, std::size_t after, std::size_t short_length) {
    device_->inject(fault, after, short_length);
}
void Instrument::clear_faults() {
    device_->inject(Fault::kNone, 0, 0);
}
void Instrument::unplug() {
    device_->unplug();
}

// ---- Bus ----

struct Bus::Impl {
    std::shared_ptr<BusCore> core = std::make_shared<BusCore>();
    UMockdevTestbed *testbed = nullptr;
    std::string root;
    std::vector<std::unique_ptr<Instrument>> instruments;
    std::vector<std::shared_ptr<Device>> devices;
    std::vector<UMockdevIoctlBase *> handlers;
    unsigned added = 0;
};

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
    // Bus 1, addresses 2..127 (1 is the root hub), then bus 2, and so on.
    const unsigned index = impl_->added++;
    const uint8_t bus = static_cast<uint8_t>(1 + index / 126);
    const uint8_t address = static_cast<uint8_t>(2 + index % 126);
    const unsigned port = 1 + index % 126;

    // libusb lists devices in the reverse of udev's enumeration order, which
    // is sorted by sysfs path; a parent whose name counts down puts the
    // devices in the list in the order they were added.
    char text[160];
    std::snprintf(text, sizeof text, "/devices/kq6082-%06u/usb%u/%u-%u", 999999 - index, bus, bus,
                  port);
    const std::string devpath = text;
    std::snprintf(text, sizeof text, "bus/usb/%03u/%03u", bus, address);
    const std::string node = text;

    std::vector<uint8_t> descriptors = device_descriptor(options.vendor_id, options.product_id);
    const std::vector<uint8_t> config = configuration_descriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());

    std::string record;
    auto line = [&record](const char *format, auto... args) {
        // A line without arguments is taken as it is (Debian's hardening flags
        // refuse a non-literal format without arguments).
        if constexpr (sizeof...(args) == 0) {
            record += format;
        } else {
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, format, args...);
            record += buffer;
        }
        record += '\n';
    };
    line("P: %s", devpath.c_str());
    line("N: %s", node.c_str());
    line("E: SUBSYSTEM=usb");
    line("E: DEVTYPE=usb_device");
    line("E: DEVNAME=/dev/%s", node.c_str());
    line("E: BUSNUM=%03u", bus);
    line("E: DEVNUM=%03u", address);
    line("E: PRODUCT=%x/%x/100", options.vendor_id, options.product_id);
    line("A: busnum=%u", bus);
    line("A: devnum=%u", address);
    line("A: dev=189:%u", (bus - 1u) * 128u + address - 1u);
    line("A: speed=480");
    line("A: bConfigurationValue=1");
    line("A: bNumConfigurations=1");
    line("A: bNumInterfaces= 1");
    line("A: idVendor=%04x", options.vendor_id);
    line("A: idProduct=%04x", options.product_id);
    line("A: manufacturer=KQ");
    line("A: product=KQ6082");
    if (!options.serial.empty() && printable(options.serial) &&
        options.serial.size() <= kMaxSerialLength) {
        record += "A: serial=" + options.serial + "\n";
    }
    record += "H: descriptors=" + hex(descriptors) + "\n";

    std::unique_lock<std::mutex> lock(impl_->core->mutex);
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, record.c_str(), &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("kq6082::sim::Bus: cannot add device: " + message);
    }

    // umockdev made the node a regular file, which always polls ready.
    const std::string node_path = impl_->root + "/dev/" + node;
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

    // The device's lock nests outside the bus's (the handler takes the bus's to
    // change sysfs), so the device is made without holding the bus's lock.
    lock.unlock();
    auto device =
        std::make_shared<Device>(impl_->core, options, bus, address, "/sys" + devpath, pipe_path);
    lock.lock();
    UMockdevIoctlBase *handler = Device::make_handler(device);
    Device::publish();
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, device->devnode().c_str(), handler,
                                       &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        g_object_unref(handler);
        throw std::runtime_error("kq6082::sim::Bus: cannot attach handler: " + message);
    }
    impl_->devices.push_back(device);
    impl_->handlers.push_back(handler);
    impl_->instruments.push_back(std::make_unique<Instrument>(device));
    return *impl_->instruments.back();
}

std::vector<Instrument *> Bus::instruments() const {
    std::vector<Instrument *> out;
    for (const auto &instrument : impl_->instruments) out.push_back(instrument.get());
    return out;
}

std::string Bus::root_dir() const {
    return impl_->root;
}

// ---- process set-up ----

bool under_preload() {
    for (const std::string &name : loaded_objects()) {
        if (basename_of(name).rfind("libumockdev-preload.so", 0) == 0) return true;
    }
    return false;
}

std::string preload_value() {
    static const char *const kRuntimes[] = {
        "libasan.so",       "libtsan.so",       "liblsan.so",       "libubsan.so",
        "libclang_rt.asan", "libclang_rt.tsan", "libclang_rt.ubsan"};
    std::vector<std::string> entries;
    for (const std::string &name : loaded_objects()) {
        const std::string base = basename_of(name);
        for (const char *runtime : kRuntimes) {
            if (base.rfind(runtime, 0) == 0) entries.push_back(name);
        }
    }
    entries.push_back("libumockdev-preload.so.0");
    if (const char *old = std::getenv("LD_PRELOAD")) {
        std::string rest = old;
        std::size_t start = 0;
        while (start <= rest.size()) {
            std::size_t end = rest.find_first_of(": ", start);
            if (end == std::string::npos) end = rest.size();
            std::string entry = rest.substr(start, end - start);
            bool known = entry.empty();
            for (const std::string &have : entries) known = known || have == entry;
            if (!known) entries.push_back(entry);
            start = end + 1;
        }
    }
    std::string value;
    for (const std::string &entry : entries) value += (value.empty() ? "" : ":") + entry;
    return value;
}

bool run_under_preload(char **argv) {
    // Set before the restart, so a second start without the preload shows it did not load
    // instead of restarting forever.
    constexpr const char *kMarker = "KQ6082_SIM_PRELOADED";
    if (!under_preload()) {
        if (std::getenv(kMarker)) {
            std::fprintf(stderr,
                         "%s: libumockdev-preload.so.0 did not load although LD_PRELOAD names "
                         "it (LD_PRELOAD=%s); is umockdev installed?\n",
                         argv[0], std::getenv("LD_PRELOAD"));
            return false;
        }
        const std::string preload = preload_value();
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(kMarker, "1", 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "%s: cannot restart under the umockdev preload: %s\n", argv[0],
                     std::strerror(errno));
        return false;
    }
    unsetenv(kMarker);
    return true;
}

std::string describe(const TraceEntry &entry) {
    std::string out;
    char text[64];
    switch (entry.event) {
        case Event::kOut:
            out = "OUT";
            break;
        case Event::kIn:
            out = "IN ";
            break;
        case Event::kReset:
            out = "RESET";
            break;
        case Event::kSetConfiguration:
            std::snprintf(text, sizeof text, "SET_CONFIGURATION %d", entry.value);
            out = text;
            break;
        case Event::kClaimInterface:
            std::snprintf(text, sizeof text, "CLAIM_INTERFACE %d", entry.value);
            out = text;
            break;
        case Event::kSetInterface:
            std::snprintf(text, sizeof text, "SET_INTERFACE %d alt %d", entry.value, entry.alt);
            out = text;
            break;
        case Event::kReleaseInterface:
            std::snprintf(text, sizeof text, "RELEASE_INTERFACE %d", entry.value);
            out = text;
            break;
    }
    for (uint8_t byte : entry.data) {
        std::snprintf(text, sizeof text, " %02x", byte);
        out += text;
    }
    if (entry.status != 0) {
        const char *name = nullptr;
        switch (-entry.status) {
            case EPIPE:
                name = "EPIPE (stall)";
                break;
            case ENOENT:
                name = "ENOENT (taken back by the host)";
                break;
            case ESHUTDOWN:
                name = "ESHUTDOWN (device gone)";
                break;
            case ENODEV:
                name = "ENODEV (device gone)";
                break;
            case EOVERFLOW:
                name = "EOVERFLOW (more data than asked for)";
                break;
            case EREMOTEIO:
                name = "EREMOTEIO (short packet)";
                break;
            case EBUSY:
                name = "EBUSY";
                break;
            case EINVAL:
                name = "EINVAL";
                break;
            default:
                break;
        }
        std::snprintf(text, sizeof text, "  -> %s", name ? name : std::strerror(-entry.status));
        out += text;
    }
    return out;
}

}  // namespace kq6082::sim
