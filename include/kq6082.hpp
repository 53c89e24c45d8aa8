// kq6082.hpp - C++17 interface to the KQ6082 USB RF instrument.
//
// A header-only layer over the C functions of kq6082.h: an instrument is an
// object that closes itself, queries return their values, and failures
// throw.
//
//     #include <kq6082.hpp>
//
//     for (const std::string &serial : kq6082::list_instruments()) std::cout << serial << "\n";
//     kq6082::Instrument instrument = kq6082::Instrument::open("10000001");
//     instrument.set_frequency(2400000000u);
//     double celsius = instrument.temperature();
//     // closed when `instrument` goes out of scope
//
// Link with the library as for C (CMake: kq6082::kq6082; pkg-config: kq6082).
//
// Failures throw kq6082::Error, a std::system_error whose code() is in
// kq6082::category(): the library's status code (code().value() is the
// KQ6082_ERR_* number, compare with kq6082::errc::transfer, ...) and whose
// message is the library's status text. A frequency above the rated range
// does not throw: set_frequency() returns FrequencyRange::above_rated (the
// frequency was set, clamped to 6.1 GHz by the library).
//
// Threads: like the C handle it wraps, one Instrument must be used by one
// thread at a time; different Instruments may be used from different threads
// at once. Guard a shared Instrument with a mutex of your own.
//
// Instrument lock: this header takes none. Our programs (the command-line
// tool, the network server, the Python package) hold an advisory lock per
// serial number while an instrument is open, since an open resets it; see
// the README ("One program per instrument") to take the same lock in yours.
#ifndef KQ6082_HPP
#define KQ6082_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kq6082.h"

namespace kq6082 {

// The library's records, with their C field names.
using DeviceStatus = ::DeviceStatus;
using DeviceInfo = ::DeviceInfo;
using RfParams = ::RfParams;

// The library's status codes, and one of this header's own.
enum class errc : int {
    usb = KQ6082_ERR_USB,
    transfer = KQ6082_ERR_TRANSFER,
    pointer = KQ6082_ERR_POINTER,
    eeprom_address = KQ6082_ERR_EEPROM_ADDRESS,
    frequency_range = KQ6082_ERR_FREQUENCY_RANGE,
    register_number = KQ6082_ERR_REGISTER,
    // Not a library code: no instrument with that serial could be opened, or
    // open() without a serial found not exactly one instrument.
    not_found = 1,
};

namespace detail {

class Category final : public std::error_category {
  public:
    const char *name() const noexcept override { return "kq6082"; }
    std::string message(int code) const override {
        if (code == static_cast<int>(errc::not_found))
            return "No matching instrument could be opened.";
        return kq6082_StatusText(code);
    }
};

}  // namespace detail

// The category of the library's status codes; its messages are the
// library's status texts (kq6082_StatusText).
inline const std::error_category &category() noexcept {
    static const detail::Category instance;
    return instance;
}

inline std::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

}  // namespace kq6082

namespace std {
template <>
struct is_error_code_enum<kq6082::errc> : true_type {};
}  // namespace std

namespace kq6082 {

// A failure of the library or of an open. what() says what failed, then the
// status text; usb_error() is the libusb error code behind it (e.g.
// LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_NO_DEVICE) as kq6082_LastUsbError gave
// it right after the failed call, or 0.
class Error : public std::system_error {
  public:
    Error(int status, const std::string &what, int usb_error = 0)
        : std::system_error(status, category(), what), usb_error_(usb_error) {}
    int usb_error() const noexcept { return usb_error_; }

  private:
    int usb_error_;
};

// What set_frequency() reports besides failures, which throw.
enum class FrequencyRange {
    rated,        // within 0..6,000,000,000 Hz
    above_rated,  // set, but above 6 GHz (values above 6.1 GHz were clamped to it)
};

namespace detail {

[[noreturn]] inline void fail(int32_t status, const std::string &what) {
    throw Error(status, what, kq6082_LastUsbError());
}

inline void check(int32_t status, const char *what) {
    if (status < 0) fail(status, what);
}

// Where DeviceInfo's words lie in the calibration EEPROM, in the order the
// library reads them.
struct InfoWord {
    std::uint16_t address;
    void (*store)(DeviceInfo &, const std::uint8_t (&)[4]);
};

template <typename T>
T little_endian(const std::uint8_t (&bytes)[4]) {
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = word << 8 | bytes[i];
    T value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

inline const InfoWord kInfoWords[] = {
    {4,
     [](DeviceInfo &i, const std::uint8_t (&b)[4]) { i.cal_word4 = little_endian<uint32_t>(b); }},
    {8,
     [](DeviceInfo &i, const std::uint8_t (&b)[4]) { i.cal_word8 = little_endian<uint32_t>(b); }},
    {12,
     [](DeviceInfo &i, const std::uint8_t (&b)[4]) { i.cal_word12 = little_endian<uint32_t>(b); }},
    {16,
     [](DeviceInfo &i, const std::uint8_t (&b)[4]) { i.cal_word16 = little_endian<uint32_t>(b); }},
    {36, [](DeviceInfo &i, const std::uint8_t (&b)[4]) { i.cal_real36 = little_endian<float>(b); }},
    {40, [](DeviceInfo &i, const std::uint8_t (&b)[4]) { i.cal_real40 = little_endian<float>(b); }},
};

}  // namespace detail

// The serial numbers of the attached instruments, in USB device-list order.
// Nothing is reset or claimed. Throws Error (errc::usb) when the USB library
// cannot be used.
inline std::vector<std::string> list_instruments() {
    int32_t capacity = 16;
    for (;;) {  // again with room for all, should more be attached than fit
        const std::unique_ptr<char[][9]> entries(new char[static_cast<std::size_t>(capacity)][9]);
        const int32_t found = kq6082_ListDevices(entries.get(), capacity);
        if (found < 0) detail::fail(found, "listing the instruments");
        if (found <= capacity) {
            std::vector<std::string> serials;
            for (std::size_t i = 0; i < static_cast<std::size_t>(found); ++i)
                serials.emplace_back(entries[i], std::find(entries[i], entries[i] + 9, '\0'));
            return serials;
        }
        capacity = found;
    }
}

// One open instrument. Move-only; the destructor closes it.
class Instrument {
  public:
    // Opens the instrument whose serial number matches (the library compares
    // the first 8 characters); the open resets it. Throws Error
    // (errc::not_found) when none can be opened, (errc::pointer) when out of
    // memory.
    static Instrument open(const std::string &serial) {
        DeviceHandle *handle = kq6082_OpenDeviceLV(serial.c_str());
        if (reinterpret_cast<std::intptr_t>(handle) == KQ6082_ERR_POINTER)  // KQ6082_OPEN_NO_MEMORY
            throw Error(KQ6082_ERR_POINTER, "opening instrument " + serial);
        if (handle == nullptr)
            throw Error(static_cast<int>(errc::not_found), "opening instrument " + serial,
                        kq6082_LastUsbError());
        return Instrument(handle, serial);
    }

    // Opens the one attached instrument; throws Error (errc::not_found) when
    // not exactly one is attached.
    static Instrument open() {
        const std::vector<std::string> serials = list_instruments();
        if (serials.size() != 1) {
            throw Error(static_cast<int>(errc::not_found),
                        std::to_string(serials.size()) +
                            " instruments are attached; give the serial number of one");
        }
        return open(serials.front());
    }

    Instrument(Instrument &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), serial_(std::move(other.serial_)) {}
    Instrument &operator=(Instrument &&other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, nullptr);
            serial_ = std::move(other.serial_);
        }
        return *this;
    }
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;
    ~Instrument() { release(); }

    // Closes now; the object is then closed (calls throw errc::usb), also
    // when the library reports a failure, which is thrown. Again: nothing.
    void close() {
        DeviceHandle *handle = std::exchange(handle_, nullptr);
        if (handle != nullptr) detail::check(kq6082_CloseDevice(handle), "closing");
    }

    bool is_open() const noexcept { return handle_ != nullptr; }
    const std::string &serial() const noexcept { return serial_; }
    // The C handle, for functions of kq6082.h; owned by this object.
    DeviceHandle *native_handle() const noexcept { return handle_; }

    // Settings: one register write each. A value the instrument cannot take
    // throws std::out_of_range before anything is sent, where the library
    // would drop bits: a gain beyond +-327.67 dB (or NaN), a path or mode
    // other than 0 or 1.
    FrequencyRange set_frequency(std::uint64_t hz) {
        const int32_t status = kq6082_SetFrequency(handle_, hz);
        if (status == KQ6082_ERR_FREQUENCY_RANGE) return FrequencyRange::above_rated;
        detail::check(status, "setting the frequency");
        return FrequencyRange::rated;
    }
    void set_rf_gain(float db) {
        if (!(std::fabs(db) <= kRfGainLimitDb))
            throw std::out_of_range("kq6082: RF gain beyond +-327.67 dB");
        detail::check(kq6082_SetRfGain(handle_, db), "setting the RF gain");
    }
    void set_rf_amplifier(bool on) {
        detail::check(kq6082_SetRfAmplifier(handle_, on), "setting the RF amplifier");
    }
    void set_rf_path(std::uint8_t path) {
        check_bit(path, "RF path");
        detail::check(kq6082_SetRfPath(handle_, path), "setting the RF path");
    }
    void set_lo_out(bool on) {
        detail::check(kq6082_SetLoOut(handle_, on), "setting the LO output");
    }
    void set_rf_attenuation(std::uint8_t first, std::uint8_t second) {
        detail::check(kq6082_SetRfAttenuation(handle_, first, second),
                      "setting the RF attenuation");
    }
    void set_rf_filter(std::uint8_t n) {
        detail::check(kq6082_SetRfFilter(handle_, n), "setting the RF filter");
    }
    void set_lo_filter(std::uint8_t n) {
        detail::check(kq6082_SetLoFilter(handle_, n), "setting the LO filter");
    }
    void set_dc_offset_dac(std::uint8_t selector, std::uint16_t code) {
        detail::check(kq6082_SetDcOffsetDac(handle_, selector, code), "setting a DC offset DAC");
    }
    void set_linearity_dac(std::uint8_t selector, std::uint16_t code) {
        detail::check(kq6082_SetLinearityDac(handle_, selector, code), "setting a linearity DAC");
    }
    void init(std::uint8_t mode) {
        check_bit(mode, "mode");
        detail::check(kq6082_InitDevice(handle_, mode), "initialising");
    }
    void store_current_state() {
        detail::check(kq6082_StoreCurrentState(handle_), "storing the state");
    }

    // Queries: every call goes to the instrument.
    DeviceStatus status() {
        DeviceStatus record{};
        detail::check(kq6082_GetDeviceStatus(handle_, &record), "reading the status");
        return record;
    }
    double temperature() {
        float celsius = 0;
        detail::check(kq6082_GetTemperature(handle_, &celsius), "reading the temperature");
        return celsius;
    }
    // The same 24 calibration EEPROM reads as kq6082_GetDeviceInfo, but a
    // failed read throws instead of leaving 0xFFFFFFFF in its word (which
    // an erased EEPROM holds too).
    DeviceInfo device_info() {
        DeviceInfo info{};
        for (const detail::InfoWord &word : detail::kInfoWords) {
            std::uint8_t bytes[4];
            for (std::uint16_t i = 0; i < 4; ++i)
                detail::check(kq6082_ReadCalEeprom(
                                  handle_, static_cast<std::uint16_t>(word.address + i), &bytes[i]),
                              "reading the device information");
            word.store(info, bytes);
        }
        return info;
    }
    RfParams rf_params() {
        RfParams record{};
        detail::check(kq6082_FetchRfParams(handle_, &record), "reading the RF parameters");
        return record;
    }
    // `count` bytes from `address`. The user EEPROM has 0x8000 bytes, the
    // calibration EEPROM 0x10000: a block that does not fit throws
    // std::out_of_range before anything is read.
    std::vector<std::uint8_t> read_user_eeprom(std::uint16_t address, std::size_t count = 1) {
        return read_eeprom(kq6082_ReadUserEeprom, kUserEepromSize, address, count,
                           "reading the user EEPROM");
    }
    std::vector<std::uint8_t> read_cal_eeprom(std::uint16_t address, std::size_t count = 1) {
        return read_eeprom(kq6082_ReadCalEeprom, kCalEepromSize, address, count,
                           "reading the calibration EEPROM");
    }
    // Writes the bytes from `address`, one per transaction; a block that
    // does not fit into 0x0000..0x7FFF throws std::out_of_range before the
    // first write.
    void write_user_eeprom(std::uint16_t address, const std::vector<std::uint8_t> &data) {
        check_block(kUserEepromSize, address, data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            detail::check(
                kq6082_WriteUserEeprom(handle_, static_cast<uint32_t>(address + i), data[i]),
                "writing the user EEPROM");
    }

    // Engineering access.
    std::uint64_t reg_read(std::uint8_t reg, std::uint64_t argument = 0) {
        std::uint64_t value = 0;
        detail::check(kq6082_RegRead(handle_, reg, argument, &value), "reading a register");
        return value;
    }
    void reg_write(std::uint8_t reg, std::uint64_t value) {
        detail::check(kq6082_RegWrite(handle_, reg, value), "writing a register");
    }
    // Sends the command as it is; the reply has as many bytes as were sent
    // (the library does not report how many arrived; the rest are zero).
    std::vector<std::uint8_t> raw_transfer(std::vector<std::uint8_t> command) {
        if (command.empty() || command.size() > INT32_MAX)
            throw std::length_error("kq6082: a raw command holds 1 to 2^31-1 bytes");
        std::vector<std::uint8_t> reply(command.size());
        detail::check(UsbTransfer(handle_, static_cast<int32_t>(command.size()), command.data(),
                                  reply.data()),
                      "raw transfer");
        return reply;
    }

  private:
    // The gain goes out as a 15-bit magnitude in hundredths of a dB.
    static constexpr float kRfGainLimitDb = 327.67f;
    static constexpr std::size_t kUserEepromSize = 0x8000;
    static constexpr std::size_t kCalEepromSize = 0x10000;

    Instrument(DeviceHandle *handle, std::string serial)
        : handle_(handle), serial_(std::move(serial)) {}

    void release() noexcept {
        if (handle_ != nullptr) kq6082_CloseDevice(std::exchange(handle_, nullptr));
    }

    static void check_bit(std::uint8_t value, const char *what) {
        if (value > 1) throw std::out_of_range(std::string("kq6082: ") + what + " is 0 or 1");
    }

    static void check_block(std::size_t size, std::size_t address, std::size_t count) {
        if (address >= size || count > size - address)
            throw std::out_of_range("kq6082: EEPROM block beyond the EEPROM's end");
    }

    std::vector<std::uint8_t> read_eeprom(int32_t (*read)(DeviceHandle *, std::uint16_t,
                                                          std::uint8_t *) noexcept,
                                          std::size_t size, std::uint16_t address,
                                          std::size_t count, const char *what) {
        check_block(size, address, count);
        std::vector<std::uint8_t> data(count);
        for (std::size_t i = 0; i < count; ++i)
            detail::check(read(handle_, static_cast<std::uint16_t>(address + i), &data[i]), what);
        return data;
    }

    DeviceHandle *handle_;
    std::string serial_;
};

}  // namespace kq6082

#endif  // KQ6082_HPP
