// Instrument: the test's handle on one emulated instrument; everything goes
// through its Device, which takes the lock.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kq6082/sim.h"
#include "usbfs_node.h"

namespace kq6082::sim {

// Encodes a temperature as sign and magnitude: 13 bits of magnitude, where 8191 stands for 256
// degrees, and the sign in bit 13. For -25.0, 25 / 256 * 8191 is 799.9, which rounds to 800
// (0x0320), and the sign makes it 0x2320.
uint16_t temperature_raw(double celsius) {
    constexpr double kFullScale = 256.0;
    constexpr double kSteps = 8191.0;
    // Written as a negated comparison so that NaN, which fails every ordered comparison, is
    // refused as well.
    if (!(std::fabs(celsius) <= kFullScale)) {
        throw std::out_of_range("temperature must be within -256.0 .. 256.0 degrees C");
    }
    // The range check above keeps this at 8191 or less, so it can't spill into the sign bit.
    const auto magnitude =
        static_cast<uint16_t>(std::lround(std::fabs(celsius) / kFullScale * kSteps));
    // A negative value that rounds to zero gets no sign bit, so there is no negative zero.
    return static_cast<uint16_t>(magnitude | (celsius < 0 && magnitude ? 0x2000 : 0));
}

// Shares ownership, so the Device lives at least as long as this handle. The methods use the
// pointer unchecked, so it must not be null.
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
void Instrument::set_temperature(double celsius) {
    set_temperature_raw(temperature_raw(celsius));
}
// Stores the low 40 bits of the value and drops higher ones silently, while a bad argument throws
// before the model is touched.
void Instrument::set_rf_param(uint8_t argument, uint64_t value40) {
    if (argument >= 5) throw std::out_of_range("RF parameter argument must be 0..4");
    device_->with_model(
        [&](RegisterModel &m) { m.rf_param[argument] = value40 & 0xFFFFFFFFFFull; });
}
// The whole block is written in a single with_model() call, so no other locked access sees half of
// it.
void Instrument::set_cal_eeprom(uint16_t address, const std::vector<uint8_t> &bytes) {
    device_->with_model([&](RegisterModel &m) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Writes past the end wrap to the start: in a 64 KiB memory, two bytes written at
            // 0xFFFF land at 0xFFFF and 0x0000.
            m.cal_eeprom[(address + i) % kCalEepromSize] = bytes[i];
        }
    });
}
uint8_t Instrument::cal_eeprom(uint16_t address) const {
    return device_->with_model([&](const RegisterModel &m) { return m.cal_eeprom[address]; });
}
// Both user EEPROM accessors map the address through user_index(), so a value is read back at the
// address it was set with.
void Instrument::set_user_eeprom(uint16_t address, uint8_t value) {
    device_->with_model(
        [&](RegisterModel &m) { m.user_eeprom[RegisterModel::user_index(address)] = value; });
}
uint8_t Instrument::user_eeprom(uint16_t address) const {
    return device_->with_model(
        [&](const RegisterModel &m) { return m.user_eeprom[RegisterModel::user_index(address)]; });
}
// An empty result means no value is recorded for this register, which differs from a recorded
// zero.
std::optional<uint64_t> Instrument::last_written(uint8_t reg) const {
    return device_->with_model([&](const RegisterModel &m) -> std::optional<uint64_t> {
        auto found = m.written.find(reg);
        if (found == m.written.end()) return std::nullopt;
        return found->second;
    });
}

// The lambda returns by value, so the image is copied inside the call and later writes don't alter
// it.
std::vector<uint8_t> Instrument::user_eeprom_image() const {
    return device_->with_model([](const RegisterModel &m) { return m.user_eeprom; });
}
// Loads from address 0. An image shorter than the memory leaves the remaining bytes as they were,
// so an empty one changes nothing.
void Instrument::load_user_eeprom(const std::vector<uint8_t> &image) {
    // std::copy() below checks no bounds, so this test is what keeps the image inside the memory.
    if (image.size() > kUserEepromSize) throw std::length_error("user EEPROM image over 32 KiB");
    device_->with_model(
        [&](RegisterModel &m) { std::copy(image.begin(), image.end(), m.user_eeprom.begin()); });
}
std::vector<uint8_t> Instrument::cal_eeprom_image() const {
    return device_->with_model([](const RegisterModel &m) { return m.cal_eeprom; });
}
// Follows the same rules as load_user_eeprom(): too long an image throws before anything is
// written, and a short one replaces only the beginning.
void Instrument::load_cal_eeprom(const std::vector<uint8_t> &image) {
    if (image.size() > kCalEepromSize) {
        throw std::length_error("calibration EEPROM image over 64 KiB");
    }
    device_->with_model(
        [&](RegisterModel &m) { std::copy(image.begin(), image.end(), m.cal_eeprom.begin()); });
}

// The flag passed to the Device selects the trace: false here, true for usb_trace(). The two
// observer setters below use the same flag.
std::vector<TraceEntry> Instrument::trace() const {
    return device_->trace(false);
}
std::vector<TraceEntry> Instrument::usb_trace() const {
    return device_->trace(true);
}
void Instrument::clear_trace() {
    device_->clear_trace();
}
// Derived from the trace on every call rather than stored: the payloads of its OUT entries, in
// trace order. Anything absent from the trace is absent here too.
std::vector<std::vector<uint8_t>> Instrument::commands() const {
    std::vector<std::vector<uint8_t>> out;
    for (const TraceEntry &entry : device_->trace(false)) {
        if (entry.event == Event::kOut) out.push_back(entry.data);
    }
    return out;
}
std::size_t Instrument::transactions() const {
    return device_->transactions();
}
void Instrument::on_trace(std::function<void(const TraceEntry &)> observer) {
    device_->on_trace(std::move(observer), false);
}
void Instrument::on_usb_trace(std::function<void(const TraceEntry &)> observer) {
    device_->on_trace(std::move(observer), true);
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
void Instrument::inject_once(Fault fault, std::size_t after, std::size_t short_length) {
    device_->inject_once(fault, after, short_length);
}
void Instrument::clear_faults() {
    device_->clear_faults();
}
void Instrument::unplug() {
    device_->unplug();
}

}  // namespace kq6082::sim
