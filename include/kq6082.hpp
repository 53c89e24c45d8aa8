/// @file kq6082.hpp
/// @brief C++17 interface to the KQ6082 USB RF instrument.
///
/// A header-only layer over the C functions of kq6082.h: an instrument is an
/// object that closes itself, queries return their values, and failures
/// throw.
///
///     #include <kq6082.hpp>
///
///     #include <iostream>
///     #include <kq6082.hpp>
///
///     int main() {
///         for (const std::string &serial : kq6082::list_instruments())
///             std::cout << serial << "\n";
///         kq6082::Instrument instrument = kq6082::Instrument::open("10000001");
///         if (instrument.set_frequency(2400000000) != kq6082::FrequencyRange::rated)
///             std::cout << "above the rated range\n";
///         std::cout << instrument.temperature() << " degrees C\n";
///     }  // `instrument` closes when it goes out of scope
///
/// Link with the library as for C (CMake: kq6082::kq6082; pkg-config: kq6082).
///
/// Failures throw kq6082::Error, a std::system_error whose code() is in
/// kq6082::category(): the library's status code (code().value() is the
/// KQ6082_ERR_* number, compare with kq6082::errc::transfer, ...) and whose
/// message is the library's status text. A frequency above the rated range
/// does not throw: set_frequency() returns FrequencyRange::above_rated (the
/// frequency was set, clamped to 6.1 GHz by the library). A value wider than
/// its field (a DAC code of 70000, a filter of 256), and a negative value of
/// any integer type (set_frequency(-1) with an int), throws std::out_of_range
/// before anything is sent. An instrument opens with strict replies on: a
/// reply shorter than 8 bytes throws errc::short_reply instead of reading as
/// zeros.
///
/// Error codes compare equal across shared objects, also ones built with
/// -fvisibility=hidden: category() has default visibility, so the process
/// holds one category object.
///
/// Threads: like the C handle it wraps, one Instrument must be used by one
/// thread at a time; different Instruments may be used from different threads
/// at once. Guard a shared Instrument with a mutex of your own.
///
/// Instrument lock: an open resets the instrument, so a second program opening
/// it would break the first one's session. Instrument::open() therefore takes
/// the advisory per-serial lock that the command-line tool, the network
/// server and the Python package take (kq6082/instrument_lock.hpp) before it
/// sends anything, and holds it until the instrument is closed; an
/// instrument another program holds throws errc::busy and is not touched.
/// Locking::none opens without the lock (for a program that takes it
/// itself).
#ifndef KQ6082_HPP
#define KQ6082_HPP

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kq6082.h"
#include "kq6082/device_list.hpp"
#include "kq6082/instrument_lock.hpp"
#include "kq6082/selection.hpp"

/// The C++ interface to the KQ6082: Instrument, list_instruments() and Error.
namespace kq6082 {

/// The status flags record of kq6082.h, with its C field names.
using DeviceStatus = ::DeviceStatus;
/// The calibration words record of kq6082.h, with its C field names.
using DeviceInfo = ::DeviceInfo;
/// The RF parameters record of kq6082.h, with its C field names.
using RfParams = ::RfParams;
/// What the sweep engine did for one step (KQ6082SweepStep of kq6082.h):
/// step, pass, point, scheduled_ns, applied_ns, late_ns (CLOCK_MONOTONIC
/// nanoseconds) and transactions.
using SweepStep = ::KQ6082SweepStep;

/// One point of a sweep plan for Instrument::run_sweep(): the settings it
/// makes (those left empty are not touched) and how long it is held. The
/// integers are wide on purpose: a value that does not fit its field (a
/// filter of 256, a frequency of -1) reaches run_sweep() as it is and is
/// refused there, never cut to what fits.
struct SweepPoint {
    std::optional<long long> frequency;  ///< Hz, 0 to 6.1 GHz (not clamped: refused above)
    std::optional<float> rf_gain;        ///< dB, within +-327.67
    /// The first and the second attenuation byte (one setting), 0 to 255 each.
    std::optional<std::pair<long long, long long>> rf_attenuation;
    std::optional<long long> rf_path;    ///< 0 or 1
    std::optional<bool> rf_amplifier;    ///< on or off
    std::optional<long long> rf_filter;  ///< 0 to 255
    /// How long the point is held from the step's start (0 to 2^32 - 1 us).
    std::chrono::microseconds dwell{0};
};

/// The library's status codes, and one of this header's own.
enum class errc : int {
    usb = KQ6082_ERR_USB,                          ///< KQ6082_ERR_USB
    transfer = KQ6082_ERR_TRANSFER,                ///< KQ6082_ERR_TRANSFER
    pointer = KQ6082_ERR_POINTER,                  ///< KQ6082_ERR_POINTER
    eeprom_address = KQ6082_ERR_EEPROM_ADDRESS,    ///< KQ6082_ERR_EEPROM_ADDRESS
    frequency_range = KQ6082_ERR_FREQUENCY_RANGE,  ///< KQ6082_ERR_FREQUENCY_RANGE
    register_number = KQ6082_ERR_REGISTER,         ///< KQ6082_ERR_REGISTER
    short_reply = KQ6082_ERR_SHORT_REPLY,          ///< KQ6082_ERR_SHORT_REPLY
    argument = KQ6082_ERR_ARGUMENT,                ///< KQ6082_ERR_ARGUMENT
    cancelled = KQ6082_ERR_CANCELLED,              ///< KQ6082_ERR_CANCELLED
    /// Not a library code: no instrument with that serial could be opened, or
    /// open() without a serial found not exactly one instrument.
    not_found = 1,
    /// Not a library code: another program (or another Instrument in this
    /// one) holds the instrument's lock; nothing was sent to it.
    busy = 2,
    /// Not a library code: the instrument's lock file cannot be opened or
    /// locked.
    lock_failed = 3,
};

namespace detail {

class Category final : public std::error_category {
  public:
    const char *name() const noexcept override { return "kq6082"; }
    std::string message(int code) const override {
        switch (static_cast<errc>(code)) {
            case errc::not_found:
                return "No matching instrument could be opened.";
            case errc::busy:
                return "Another program holds the instrument.";
            case errc::lock_failed:
                return "The instrument's lock file cannot be used.";
            default:
                return kq6082_StatusText(code);
        }
    }
};

}  // namespace detail

/// The category of the library's status codes; its messages are the
/// library's status texts (kq6082_StatusText).
///
/// std::error_code compares categories by address. The function has default
/// visibility, so that its object is one per process even when shared
/// objects are built with -fvisibility=hidden (each would otherwise hold a
/// copy of its own, and errc::transfer thrown in one would not equal
/// errc::transfer in another).
/// @return the one category object
inline KQ6082_API const std::error_category &category() noexcept {
    static const detail::Category instance;
    return instance;
}

/// Makes errc values comparable with std::error_code (e.g. error.code() == errc::transfer).
/// @param code a status code
/// @return the code in category()
inline std::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

}  // namespace kq6082

namespace std {
template <>
struct is_error_code_enum<kq6082::errc> : true_type {};
}  // namespace std

namespace kq6082 {

/// A failure of the library or of an open. what() says what failed, then the
/// status text; usb_error() is the libusb error code behind it (e.g.
/// LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_NO_DEVICE) as kq6082_LastUsbError gave
/// it right after the failed call, or 0. For an EEPROM transfer that stopped
/// part way, done() is how many bytes were read or written and address()
/// the address of the first byte that was not (what() says both too); for a
/// sweep that failed, done() is the steps completed.
class Error : public std::system_error {
  public:
    /// @param status the library's status code (or errc::not_found)
    /// @param what what failed, e.g. "setting the frequency"
    /// @param usb_error the libusb error code behind it, or 0
    Error(int status, const std::string &what, int usb_error = 0)
        : std::system_error(status, category(), what), usb_error_(usb_error) {}
    /// An EEPROM transfer or a sweep that stopped part way.
    /// @param status the library's status code
    /// @param what what failed, saying how far it got
    /// @param usb_error the libusb error code behind it, or 0
    /// @param done the bytes transferred (or the sweep steps completed)
    ///        before it stopped
    /// @param address for a transfer, the address of the first byte not
    ///        transferred
    Error(int status, const std::string &what, int usb_error, std::size_t done,
          std::optional<std::size_t> address)
        : std::system_error(status, category(), what),
          usb_error_(usb_error),
          done_(done),
          address_(address) {}
    /// @return the libusb error code behind the failure, or 0
    int usb_error() const noexcept { return usb_error_; }
    /// @return for an EEPROM transfer: the bytes read or written before it
    ///         stopped; for a sweep: the steps completed; empty for other
    ///         failures
    std::optional<std::size_t> done() const noexcept { return done_; }
    /// @return for an EEPROM transfer: the address where it stopped (the
    ///         first byte not transferred); empty for other failures
    std::optional<std::size_t> address() const noexcept { return address_; }

  private:
    int usb_error_;
    std::optional<std::size_t> done_;
    std::optional<std::size_t> address_;
};

/// What set_frequency() reports besides failures, which throw.
enum class FrequencyRange {
    rated,        ///< within 0..6,000,000,000 Hz
    above_rated,  ///< set, but above 6 GHz (values above 6.1 GHz were clamped to it)
};

namespace detail {

[[noreturn]] inline void fail(int32_t status, const std::string &what) {
    throw Error(status, what, kq6082_LastUsbError());
}

inline void check(int32_t status, const char *what) {
    if (status < 0) fail(status, what);
}

// How this program names itself in a lock file it holds.
inline std::string program_name() {
#if defined(__GLIBC__)
    return program_invocation_short_name;
#else
    return "c++ program";
#endif
}

// A value of any integer type for a C parameter of type To, which would
// drop the bits that do not fit (or turn -1 into its maximum): a negative
// value, or one above To's maximum, throws instead.
template <typename To, typename From>
To narrow(From value, const char *what) {
    static_assert(std::is_integral_v<From> && !std::is_same_v<From, bool>,
                  "kq6082: this argument takes an integer");
    bool fits = true;
    if constexpr (std::is_signed_v<From>) fits = value >= 0;
    if (fits)
        fits = static_cast<unsigned long long>(static_cast<std::make_unsigned_t<From>>(value)) <=
               static_cast<unsigned long long>(std::numeric_limits<To>::max());
    if (!fits)
        throw std::out_of_range(std::string("kq6082: ") + what + " must be from 0 to " +
                                std::to_string(std::numeric_limits<To>::max()) + ", not " +
                                std::to_string(value));
    return static_cast<To>(value);
}

// Only integer types, bool excepted, for the setters' integer parameters.
template <typename T>
using if_integer = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int>;

// The library's progress callback calling a std::function; what it throws
// is kept and stops the transfer (nothing may be thrown through C).
struct ProgressRelay {
    const std::function<bool(std::size_t, std::size_t)> *report;
    std::exception_ptr thrown;

    static int32_t call(void *context, uint32_t done, uint32_t total) noexcept {
        auto *relay = static_cast<ProgressRelay *>(context);
        try {
            return (*relay->report)(done, total) ? 0 : 1;
        } catch (...) {
            relay->thrown = std::current_exception();
            return 1;
        }
    }
};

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

// The attached instruments the library cannot tell from `serial` (the
// core's grouping of serials that agree in the characters it compares);
// none when there is no such group or the bus cannot be searched (the open
// then reports what the library finds).
inline std::vector<std::string> alike_attached(const std::string &serial) {
    const core::InstrumentSearch search = core::SearchInstruments();
    for (const std::vector<std::string> &group : search.indistinguishable)
        if (core::detail::MatchKey(group.front()) == core::detail::MatchKey(serial)) return group;
    return {};
}

}  // namespace detail

/// The serial numbers of the attached instruments that can be opened, in USB
/// device-list order, each whole (the library's search lists only the first
/// KQ6082_SERIAL_MATCH_CHARS characters). Two instruments whose serials agree
/// in those characters are both listed; Instrument::open() refuses either.
/// Nothing is reset or claimed.
/// @return the serial numbers
/// @throws Error (errc::usb) when the USB library cannot be used
inline std::vector<std::string> list_instruments() {
    core::InstrumentSearch search = core::SearchInstruments();
    if (search.status < 0) detail::fail(search.status, "listing the instruments");
    return std::move(search.usable);
}

/// Whether Instrument::open() takes the instrument lock.
enum class Locking {
    /// Take the per-serial lock our programs share, before anything is sent
    /// (the default). With no usable lock directory (KQ6082_LOCK_DIR unset,
    /// /run/lock and XDG_RUNTIME_DIR unusable) the open goes on unlocked:
    /// Instrument::locked() tells.
    take,
    /// Open without the lock: for a program that holds it itself. Opening an
    /// instrument another program uses breaks that program's session.
    none,
};

/// One open instrument. Move-only; the destructor closes it.
class Instrument {
  public:
    /// An EEPROM transfer's progress: called after each byte with the bytes
    /// done and the bytes asked for; return false to stop the transfer.
    using Progress = std::function<bool(std::size_t done, std::size_t total)>;

    /// Opens the instrument whose serial number matches (the library compares
    /// the first 8 characters); the open resets it. First takes the
    /// instrument lock, unless told not to.
    /// @param serial the serial number
    /// @param locking whether to take the instrument lock
    /// @return the open instrument
    /// @throws Error (errc::busy) when another program, or another Instrument
    ///         of this one, holds the lock: nothing was sent;
    ///         (errc::lock_failed) when the lock file cannot be used;
    ///         (errc::not_found) when none can be opened, or when two attached
    ///         instruments agree in the characters the library compares
    ///         (nothing was sent); (errc::pointer) when out of memory
    static Instrument open(const std::string &serial, Locking locking = Locking::take) {
        // The library opens the first instrument whose serial starts like
        // this one; with two such attached it could drive either.
        const std::vector<std::string> alike = detail::alike_attached(serial);
        if (!alike.empty())
            throw Error(
                static_cast<int>(errc::not_found),
                "opening instrument " + serial + ": " + core::DescribeIndistinguishable(alike));
        std::optional<core::InstrumentLock> lock;
        if (locking == Locking::take) {
            lock.emplace(core::InstrumentLock::Take(serial, detail::program_name()));
            switch (lock->state()) {
                case core::InstrumentLock::State::kHeld:
                    break;
                case core::InstrumentLock::State::kNoLockDirectory:
                    lock.reset();
                    break;
                case core::InstrumentLock::State::kBusy:
                    throw Error(static_cast<int>(errc::busy), lock->Describe(serial));
                case core::InstrumentLock::State::kFailed:
                    throw Error(static_cast<int>(errc::lock_failed), lock->Describe(serial));
            }
        }
        DeviceHandle *handle = kq6082_OpenDeviceLV(serial.c_str());
        if (reinterpret_cast<std::intptr_t>(handle) == KQ6082_ERR_POINTER)  // KQ6082_OPEN_NO_MEMORY
            throw Error(KQ6082_ERR_POINTER, "opening instrument " + serial);
        if (handle == nullptr) {
            const int usb_error = kq6082_LastUsbError();
            throw Error(static_cast<int>(errc::not_found),
                        "opening instrument " + serial + ": " + why_not_opened(serial), usb_error);
        }
        Instrument instrument(handle, serial, std::move(lock));
        // A reply shorter than 8 bytes throws instead of reading as zeros.
        detail::check(kq6082_SetStrictReplies(handle, 1), "turning strict replies on");
        return instrument;
    }

    /// Opens the one attached instrument, as open(serial, locking) does. An
    /// attached instrument that cannot be opened (no udev rule, say) counts,
    /// as in the command-line tool and the Python package: with one usable
    /// and one refused instrument this throws, naming the refused one and
    /// what to do about it, rather than opening "the other one".
    /// @param locking whether to take the instrument lock
    /// @return the open instrument
    /// @throws Error (errc::not_found) when not exactly one is attached or
    ///         the only one cannot be opened; (errc::usb) when the bus cannot
    ///         be searched; and as open(serial, locking)
    static Instrument open(Locking locking = Locking::take) {
        using Outcome = core::Selection::Outcome;
        const core::Selection selection = core::SelectInstrument({});
        switch (selection.outcome) {
            case Outcome::kChosen:
                return open(selection.serial, locking);
            case Outcome::kSearchFailed:
                throw Error(selection.status, selection.message);
            case Outcome::kSeveral: {
                std::string listed;
                for (const std::string &serial : selection.usable) listed += serial + ", ";
                for (const core::AttachedDevice &device : selection.unusable)
                    listed +=
                        (device.serial ? *device.serial : device.Where()) + " (cannot be opened), ";
                listed.resize(listed.size() - 2);
                throw Error(static_cast<int>(errc::not_found),
                            std::to_string(selection.usable.size() + selection.unusable.size()) +
                                " instruments are attached (" + listed +
                                "); give the serial number of one" +
                                core::DescribeUnusable(selection.unusable));
            }
            default:
                throw Error(static_cast<int>(errc::not_found), selection.message);
        }
    }

    /// Takes over other's instrument; other is then closed.
    /// @param other an instrument, open or closed
    Instrument(Instrument &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          serial_(std::move(other.serial_)),
          timeout_(other.timeout_),
          lock_(std::move(other.lock_)) {
        other.lock_.reset();
    }
    /// Closes this instrument, then takes over other's; other is then closed.
    /// @param other an instrument, open or closed
    /// @return this object
    Instrument &operator=(Instrument &&other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, nullptr);
            serial_ = std::move(other.serial_);
            timeout_ = other.timeout_;
            lock_ = std::move(other.lock_);
            other.lock_.reset();
        }
        return *this;
    }
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;
    ~Instrument() { release(); }

    /// Closes now; the object is then closed (calls throw errc::usb), also
    /// when the library reports a failure, which is thrown. Again: nothing.
    /// @throws Error when the library's close fails
    void close() {
        DeviceHandle *handle = std::exchange(handle_, nullptr);
        if (handle == nullptr) return;
        const int32_t status = kq6082_CloseDevice(handle);
        lock_.reset();  // after the close: the instrument is free only now
        detail::check(status, "closing");
    }

    /// @return whether the object holds an open instrument
    bool is_open() const noexcept { return handle_ != nullptr; }
    /// @return whether this object holds the instrument lock (false once
    ///         closed, with Locking::none, or without a lock directory)
    bool locked() const noexcept { return lock_.has_value(); }
    /// @return the serial number it was opened with (kept after a close)
    const std::string &serial() const noexcept { return serial_; }
    /// The C handle, for functions of kq6082.h; owned by this object.
    /// @return the handle; null once closed
    DeviceHandle *native_handle() const noexcept { return handle_; }

    /// @name Settings
    /// One register write each; a failed write throws Error. A value the
    /// instrument cannot take throws std::out_of_range before anything is
    /// sent, where the library would drop bits: a gain beyond +-327.67 dB (or
    /// NaN), a path or mode other than 0 or 1, a byte beyond 255, a DAC code
    /// beyond 65535.
    /// @{

    /// Sets the RF frequency (kq6082_SetFrequency).
    /// @param hz the frequency in Hz: a value of any integer type, 0 up
    /// @return whether it lies in the rated range (it is set either way)
    /// @throws std::out_of_range for a negative value (nothing is sent)
    template <typename Hz, detail::if_integer<Hz> = 0>
    [[nodiscard]] FrequencyRange set_frequency(Hz hz) {
        const std::uint64_t frequency = detail::narrow<std::uint64_t>(hz, "frequency (Hz)");
        const int32_t status = kq6082_SetFrequency(handle_, frequency);
        if (status == KQ6082_ERR_FREQUENCY_RANGE) return FrequencyRange::above_rated;
        detail::check(status, "setting the frequency");
        return FrequencyRange::rated;
    }
    /// Sets the RF gain (kq6082_SetRfGain).
    /// @param db the gain in dB, within +-327.67
    void set_rf_gain(float db) {
        detail::check(kq6082_SetRfGain(handle_, checked_gain(db)), "setting the RF gain");
    }
    /// Switches the RF amplifier (kq6082_SetRfAmplifier).
    /// @param on whether it is on
    void set_rf_amplifier(bool on) {
        detail::check(kq6082_SetRfAmplifier(handle_, on), "setting the RF amplifier");
    }
    /// Selects the RF path (kq6082_SetRfPath).
    /// @param path 0 or 1
    template <typename T, detail::if_integer<T> = 0>
    void set_rf_path(T path) {
        detail::check(kq6082_SetRfPath(handle_, bit(path, "RF path")), "setting the RF path");
    }
    /// Switches the LO output (kq6082_SetLoOut).
    /// @param on whether it is on
    void set_lo_out(bool on) {
        detail::check(kq6082_SetLoOut(handle_, on), "setting the LO output");
    }
    /// Sets the RF attenuation (kq6082_SetRfAttenuation).
    /// @param first the first byte sent
    /// @param second the second byte sent
    template <typename T1, typename T2, detail::if_integer<T1> = 0, detail::if_integer<T2> = 0>
    void set_rf_attenuation(T1 first, T2 second) {
        const std::uint8_t first_byte = detail::narrow<std::uint8_t>(first, "attenuation byte");
        const std::uint8_t second_byte = detail::narrow<std::uint8_t>(second, "attenuation byte");
        detail::check(kq6082_SetRfAttenuation(handle_, first_byte, second_byte),
                      "setting the RF attenuation");
    }
    /// Selects the RF filter (kq6082_SetRfFilter).
    /// @param n the filter number
    template <typename T, detail::if_integer<T> = 0>
    void set_rf_filter(T n) {
        detail::check(kq6082_SetRfFilter(handle_, detail::narrow<std::uint8_t>(n, "RF filter")),
                      "setting the RF filter");
    }
    /// Selects the LO filter (kq6082_SetLoFilter).
    /// @param n the filter number
    template <typename T, detail::if_integer<T> = 0>
    void set_lo_filter(T n) {
        detail::check(kq6082_SetLoFilter(handle_, detail::narrow<std::uint8_t>(n, "LO filter")),
                      "setting the LO filter");
    }
    /// Sets a DC offset DAC (kq6082_SetDcOffsetDac).
    /// @param selector which DAC
    /// @param code the DAC code
    template <typename T1, typename T2, detail::if_integer<T1> = 0, detail::if_integer<T2> = 0>
    void set_dc_offset_dac(T1 selector, T2 code) {
        const std::uint8_t which = detail::narrow<std::uint8_t>(selector, "DAC selector");
        detail::check(
            kq6082_SetDcOffsetDac(handle_, which, detail::narrow<std::uint16_t>(code, "DAC code")),
            "setting a DC offset DAC");
    }
    /// Sets a linearity DAC (kq6082_SetLinearityDac).
    /// @param selector which DAC
    /// @param code the DAC code
    template <typename T1, typename T2, detail::if_integer<T1> = 0, detail::if_integer<T2> = 0>
    void set_linearity_dac(T1 selector, T2 code) {
        const std::uint8_t which = detail::narrow<std::uint8_t>(selector, "DAC selector");
        detail::check(
            kq6082_SetLinearityDac(handle_, which, detail::narrow<std::uint16_t>(code, "DAC code")),
            "setting a linearity DAC");
    }
    /// Initialises the instrument (kq6082_InitDevice).
    /// @param mode 0 or 1
    template <typename T, detail::if_integer<T> = 0>
    void init(T mode) {
        detail::check(kq6082_InitDevice(handle_, bit(mode, "mode")), "initialising");
    }
    /// Makes the instrument store its current state (kq6082_StoreCurrentState).
    void store_current_state() {
        detail::check(kq6082_StoreCurrentState(handle_), "storing the state");
    }

    /// @}

    /// @name Queries
    /// Every call goes to the instrument; a failed read throws Error.
    /// @{

    /// Reads the status flags (kq6082_GetDeviceStatus).
    /// @return the flags
    DeviceStatus status() {
        DeviceStatus record{};
        detail::check(kq6082_GetDeviceStatus(handle_, &record), "reading the status");
        return record;
    }
    /// Reads the temperature (kq6082_GetTemperature).
    /// @return degrees Celsius
    double temperature() {
        float celsius = 0;
        detail::check(kq6082_GetTemperature(handle_, &celsius), "reading the temperature");
        return celsius;
    }
    /// The same 24 calibration EEPROM reads as kq6082_GetDeviceInfo, but a
    /// failed read throws instead of leaving 0xFFFFFFFF in its word (which
    /// an erased EEPROM holds too).
    /// @return the calibration words
    DeviceInfo device_info() {
        DeviceInfo info{};
        for (const detail::InfoWord &word : detail::kInfoWords) {
            std::uint8_t bytes[4];
            detail::check(kq6082_ReadEepromBlock(handle_, KQ6082_EEPROM_CAL, word.address, 4, bytes,
                                                 nullptr, nullptr, nullptr),
                          "reading the device information");
            word.store(info, bytes);
        }
        return info;
    }
    /// Reads the RF parameters (kq6082_FetchRfParams).
    /// @return the record
    RfParams rf_params() {
        RfParams record{};
        detail::check(kq6082_FetchRfParams(handle_, &record), "reading the RF parameters");
        return record;
    }
    /// Reads `count` bytes of the user EEPROM (KQ6082_USER_EEPROM_SIZE
    /// bytes) from `address`, one per transaction (kq6082_ReadEepromBlock);
    /// a block that does not fit throws std::out_of_range before anything is
    /// read.
    /// @param address the first byte's address
    /// @param count how many bytes
    /// @param progress called after each byte as progress(done, count);
    ///        returning false stops the transfer (Error, errc::cancelled),
    ///        and what it throws stops it and comes out of this call
    /// @return the bytes
    std::vector<std::uint8_t> read_user_eeprom(std::size_t address, std::size_t count = 1,
                                               const Progress &progress = {}) {
        return read_eeprom(KQ6082_EEPROM_USER, KQ6082_USER_EEPROM_SIZE, address, count, progress,
                           "reading the user EEPROM");
    }
    /// Reads `count` bytes of the calibration EEPROM (KQ6082_CAL_EEPROM_SIZE
    /// bytes) from `address`, as read_user_eeprom() does.
    /// @param address the first byte's address
    /// @param count how many bytes
    /// @param progress as for read_user_eeprom()
    /// @return the bytes
    std::vector<std::uint8_t> read_cal_eeprom(std::size_t address, std::size_t count = 1,
                                              const Progress &progress = {}) {
        return read_eeprom(KQ6082_EEPROM_CAL, KQ6082_CAL_EEPROM_SIZE, address, count, progress,
                           "reading the calibration EEPROM");
    }
    /// Writes the bytes to the user EEPROM from `address`, one per
    /// transaction (kq6082_WriteUserEepromBlock); a block that does not fit
    /// into the user EEPROM throws std::out_of_range before the first write.
    /// @param address the first byte's address
    /// @param data the bytes
    /// @param progress as for read_user_eeprom()
    void write_user_eeprom(std::size_t address, const std::vector<std::uint8_t> &data,
                           const Progress &progress = {}) {
        check_block(KQ6082_USER_EEPROM_SIZE, address, data.size());
        detail::ProgressRelay relay{&progress, nullptr};
        std::uint32_t done = 0;
        const int32_t status = kq6082_WriteUserEepromBlock(
            handle_, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(data.size()),
            data.data(), &done, progress ? detail::ProgressRelay::call : nullptr, &relay);
        finish_block(status, relay, "writing the user EEPROM", "written", address, done,
                     data.size());
    }

    /// @}

    /// @name Sweeps
    /// @{

    /// What run_sweep() calls after each step's settings were applied (before
    /// the step's dwell, whose time it takes): return false to end the run
    /// after this step. It must not use this Instrument; what it throws ends
    /// the run and comes out of run_sweep().
    using SweepCallback = std::function<bool(const SweepStep &step)>;

    /// Steps the instrument through `points` on time, `passes` times, in the
    /// library's sweep engine (kq6082_RunSweep): step k starts at the run's
    /// start plus the dwells of the steps before it (absolute times on the
    /// monotonic clock, so a late step never delays the rest), and only the
    /// settings whose values changed since they were last sent in this run
    /// are sent. Every point is checked before anything is sent, as the
    /// setters check their values.
    /// @param points the plan, at least one point
    /// @param passes times the plan is run, at least 1 (UINT32_MAX: in
    ///        practice, until on_step ends it)
    /// @param on_step called after each step; may be empty
    /// @return the steps applied (when on_step ended the run, the step it
    ///         ended it on included)
    /// @throws std::out_of_range for a value a setter would refuse, a
    ///         frequency above 6.1 GHz (a sweep never clamps), a dwell beyond
    ///         2^32 - 1 us or 0 passes; std::invalid_argument for no points
    ///         or a point that sets nothing: nothing was sent;
    ///         Error when a transaction fails (done() holds the steps
    ///         completed)
    std::size_t run_sweep(const std::vector<SweepPoint> &points, std::uint32_t passes = 1,
                          const SweepCallback &on_step = {}) {
        if (points.empty()) throw std::invalid_argument("kq6082: a sweep has at least one point");
        if (passes == 0) throw std::out_of_range("kq6082: a sweep runs at least once");
        std::vector<KQ6082SweepPoint> plan;
        plan.reserve(points.size());
        for (const SweepPoint &point : points) plan.push_back(sweep_point(point));
        struct Relay {
            const SweepCallback *on_step;
            std::exception_ptr thrown;
            bool ended = false;
            static int32_t call(void *context, const KQ6082SweepStep *step) noexcept {
                auto *relay = static_cast<Relay *>(context);
                try {
                    if ((*relay->on_step)(*step)) return 0;
                    relay->ended = true;
                } catch (...) {
                    relay->thrown = std::current_exception();
                }
                return 1;
            }
        } relay{&on_step, nullptr};
        std::uint32_t done = 0;
        const int32_t status =
            kq6082_RunSweep(handle_, plan.data(), static_cast<std::uint32_t>(plan.size()), passes,
                            on_step ? Relay::call : nullptr, &relay, &done);
        if (relay.thrown) std::rethrow_exception(relay.thrown);
        // The step on_step ended the run on was applied: it counts (the
        // engine counts only steps whose callback let the run go on).
        if (status == KQ6082_ERR_CANCELLED && relay.ended) return done + 1;
        if (status < 0) {
            const int usb_error = kq6082_LastUsbError();
            throw Error(status, "running a sweep: stopped after " + std::to_string(done) + " steps",
                        usb_error, done, std::nullopt);
        }
        return done;
    }

    /// @}

    /// @name Transfers
    /// @{

    /// Sets the time each USB transfer may take from now on
    /// (kq6082_SetTimeout); 5 s on open. A transfer that takes longer throws
    /// Error (errc::transfer, usb_error() LIBUSB_ERROR_TIMEOUT).
    /// @param timeout 1 ms to 1 hour
    /// @throws std::out_of_range for another value (nothing changed)
    void set_timeout(std::chrono::milliseconds timeout) {
        if (timeout < kMinTimeout || timeout > kMaxTimeout)
            throw std::out_of_range("kq6082: a timeout lies from 1 ms to 1 hour");
        detail::check(kq6082_SetTimeout(handle_, static_cast<std::uint32_t>(timeout.count())),
                      "setting the timeout");
        timeout_ = timeout;
    }
    /// @return the time each USB transfer may take
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

    /// @}

    /// @name Engineering access
    /// @{

    /// Reads a register (kq6082_RegRead).
    /// @param reg a read register (0..255)
    /// @param argument the query argument
    /// @return the reply value
    template <typename R, typename A = std::uint64_t, detail::if_integer<R> = 0,
              detail::if_integer<A> = 0>
    std::uint64_t reg_read(R reg, A argument = 0) {
        std::uint64_t value = 0;
        detail::check(kq6082_RegRead(handle_, detail::narrow<std::uint8_t>(reg, "register"),
                                     detail::narrow<std::uint64_t>(argument, "argument"), &value),
                      "reading a register");
        return value;
    }
    /// Writes a register (kq6082_RegWrite).
    /// @param reg a write register (0..255)
    /// @param value the operand
    template <typename R, typename V, detail::if_integer<R> = 0, detail::if_integer<V> = 0>
    void reg_write(R reg, V value) {
        detail::check(kq6082_RegWrite(handle_, detail::narrow<std::uint8_t>(reg, "register"),
                                      detail::narrow<std::uint64_t>(value, "value")),
                      "writing a register");
    }
    /// Sends the command as it is (UsbTransfer); the reply has as many bytes
    /// as were sent (the library does not report how many arrived; the rest
    /// are zero).
    /// @param command 1 to 2^31-1 bytes
    /// @return the reply
    std::vector<std::uint8_t> raw_transfer(std::vector<std::uint8_t> command) {
        if (command.empty() || command.size() > INT32_MAX)
            throw std::length_error("kq6082: a raw command holds 1 to 2^31-1 bytes");
        std::vector<std::uint8_t> reply(command.size());
        detail::check(UsbTransfer(handle_, static_cast<int32_t>(command.size()), command.data(),
                                  reply.data()),
                      "raw transfer");
        return reply;
    }

    /// @}

  private:
    static constexpr std::chrono::milliseconds kDefaultTimeout{KQ6082_TIMEOUT_DEFAULT_MS};
    static constexpr std::chrono::milliseconds kMinTimeout{KQ6082_TIMEOUT_MIN_MS};
    static constexpr std::chrono::milliseconds kMaxTimeout{KQ6082_TIMEOUT_MAX_MS};

    Instrument(DeviceHandle *handle, std::string serial, std::optional<core::InstrumentLock> lock)
        : handle_(handle), serial_(std::move(serial)), lock_(std::move(lock)) {}

    void release() noexcept {
        if (handle_ != nullptr) kq6082_CloseDevice(std::exchange(handle_, nullptr));
        lock_.reset();
    }

    // A sweep point as the engine's record, checked as the setters check
    // their values (and a frequency above the maximum refused, not clamped).
    static KQ6082SweepPoint sweep_point(const SweepPoint &point) {
        KQ6082SweepPoint record{};
        if (point.frequency) {
            record.frequency = detail::narrow<std::uint64_t>(*point.frequency, "frequency (Hz)");
            if (record.frequency > KQ6082_FREQUENCY_MAX_HZ)
                throw std::out_of_range("kq6082: a sweep's frequency must be from 0 to " +
                                        std::to_string(KQ6082_FREQUENCY_MAX_HZ) + " Hz, not " +
                                        std::to_string(record.frequency));
            record.fields |= KQ6082_SWEEP_FREQUENCY;
        }
        if (point.rf_gain) {
            record.rf_gain = checked_gain(*point.rf_gain);
            record.fields |= KQ6082_SWEEP_RF_GAIN;
        }
        if (point.rf_attenuation) {
            record.rf_attenuation[0] =
                detail::narrow<std::uint8_t>(point.rf_attenuation->first, "attenuation byte");
            record.rf_attenuation[1] =
                detail::narrow<std::uint8_t>(point.rf_attenuation->second, "attenuation byte");
            record.fields |= KQ6082_SWEEP_RF_ATTENUATION;
        }
        if (point.rf_path) {
            record.rf_path = bit(*point.rf_path, "RF path");
            record.fields |= KQ6082_SWEEP_RF_PATH;
        }
        if (point.rf_amplifier) {
            record.rf_amplifier = *point.rf_amplifier ? 1 : 0;
            record.fields |= KQ6082_SWEEP_RF_AMPLIFIER;
        }
        if (point.rf_filter) {
            record.rf_filter = detail::narrow<std::uint8_t>(*point.rf_filter, "RF filter");
            record.fields |= KQ6082_SWEEP_RF_FILTER;
        }
        if (record.fields == 0) throw std::invalid_argument("kq6082: a sweep point sets nothing");
        record.dwell_us = detail::narrow<std::uint32_t>(point.dwell.count(), "dwell (us)");
        return record;
    }

    static float checked_gain(float db) {
        // The header's test, compared as floats: -327.67f itself is the lowest gain that fits.
        if (!kq6082_RfGainFits(db)) throw std::out_of_range("kq6082: RF gain beyond +-327.67 dB");
        return db;
    }

    // Why the library's open found no instrument `serial`: one attached with
    // that serial cannot be opened (and what to do), or none is attached.
    static std::string why_not_opened(const std::string &serial) {
        const std::vector<core::AttachedDevice> attached = core::ScanAttachedDevices();
        std::string listed;
        for (const core::AttachedDevice &device : attached) {
            const std::string name = device.serial ? *device.serial : device.Where();
            // The library compares the first 8 characters.
            if (device.serial && !device.accessible() &&
                device.serial->compare(0, KQ6082_SERIAL_MATCH_CHARS, serial, 0,
                                       KQ6082_SERIAL_MATCH_CHARS) == 0)
                return "it cannot be opened" + core::DescribeUnusable({device});
            listed += (listed.empty() ? "" : ", ") + name;
        }
        return "no such instrument is attached (attached: " + (listed.empty() ? "none" : listed) +
               ")" + core::DescribeUnusable([&attached] {
                   std::vector<core::AttachedDevice> unusable;
                   for (const core::AttachedDevice &device : attached)
                       if (!device.accessible()) unusable.push_back(device);
                   return unusable;
               }());
    }

    template <typename T>
    static std::uint8_t bit(T value, const char *what) {
        static_assert(std::is_integral_v<T>, "kq6082: this argument takes an integer");
        if (value != 0 && value != 1)
            throw std::out_of_range(std::string("kq6082: ") + what + " is 0 or 1");
        return static_cast<std::uint8_t>(value);
    }

    static void check_block(std::size_t size, std::size_t address, std::size_t count) {
        if (address >= size || count > size - address)
            throw std::out_of_range("kq6082: EEPROM block beyond the EEPROM's end");
    }

    // A block transfer's status: what the progress callback threw comes out
    // as it was; a stop it asked for, and any failure, as Error saying how
    // far the transfer got.
    static void finish_block(int32_t status, const detail::ProgressRelay &relay, const char *what,
                             const char *verb, std::size_t address, std::uint32_t done,
                             std::size_t count) {
        if (relay.thrown) std::rethrow_exception(relay.thrown);
        if (status >= 0) return;
        const int usb_error = kq6082_LastUsbError();
        char where[16];
        std::snprintf(where, sizeof where, "0x%04zX", address + done);
        throw Error(status,
                    std::string(what) + ": stopped at address " + where + " after " +
                        std::to_string(done) + " of " + std::to_string(count) + " bytes " + verb,
                    usb_error, done, address + done);
    }

    std::vector<std::uint8_t> read_eeprom(int32_t eeprom, std::size_t size, std::size_t address,
                                          std::size_t count, const Progress &progress,
                                          const char *what) {
        check_block(size, address, count);
        std::vector<std::uint8_t> data(count);
        detail::ProgressRelay relay{&progress, nullptr};
        std::uint32_t done = 0;
        const int32_t status = kq6082_ReadEepromBlock(
            handle_, eeprom, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(count),
            data.data(), &done, progress ? detail::ProgressRelay::call : nullptr, &relay);
        finish_block(status, relay, what, "read", address, done, count);
        return data;
    }

    DeviceHandle *handle_;
    std::string serial_;
    std::chrono::milliseconds timeout_ = kDefaultTimeout;
    std::optional<core::InstrumentLock> lock_;  // released after the close
};

}  // namespace kq6082

#endif  // KQ6082_HPP
