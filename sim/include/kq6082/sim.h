// Simulated KQ6082 instruments on an emulated USB bus.
//
// A Bus owns a umockdev testbed: an emulated /sys and /dev that the real,
// unmodified libusb sees when the process (or a child started with the same
// UMOCKDEV_DIR) runs under the umockdev preload library. Each Instrument is
// a USB device on that bus whose usbfs requests are answered by an in-process
// model of the instrument.
//
// What the emulated instrument does:
//
//  * USB identity: a high-speed USB 2.0 device, vendor 0x277C, product 0x0017
//    (both settable), iManufacturer "KQ", iProduct "KQ6082", iSerialNumber the
//    serial string (any length up to 126 characters, also empty), below a root
//    hub (vendor 1d6b, product 0002) at device address 1 of its bus. The
//    standard requests (descriptors including the device qualifier and the
//    full-speed configuration, GET_STATUS, GET_CONFIGURATION, GET_INTERFACE,
//    CLEAR_FEATURE(ENDPOINT_HALT)) are answered as a real device answers them,
//    all others stall. One configuration (value 1) with
//    interface 0: alternate setting 0 has no endpoints, alternate setting 1
//    has bulk OUT 0x04 and bulk IN 0x83 (max packet 512). Bulk transfers are
//    refused with ENOENT unless alternate setting 1 is selected, as the
//    kernel refuses an endpoint that the current setting does not have.
//
//  * Every bulk OUT transfer is one command: byte 0 the register, then the
//    operand most significant byte first. Bytes beyond 8 are ignored, missing
//    ones read as zero. The instrument answers every command with an 8-byte
//    reply on the IN endpoint; replies queue in order until the host reads
//    them. A USB reset drops unread replies; register contents survive it.
//
//  * Write registers (operand bytes): 0x01 1, 0x02 1, 0x03 1, 0x10 5, 0x11 4,
//    0x12 1, 0x13 2, 0x14 1, 0x15 1, 0x16 1, 0x17 1, 0x1A 3, 0x1B 3, 0x1D 1,
//    0x1F 3, 0x31 3. The instrument keeps the last operand of each
//    (last_written). Their reply is the register number followed by seven
//    filler bytes (kFiller). 0x1F writes its third operand byte to the user
//    EEPROM at the address in the first two.
//
//  * Read registers: 0x20 status byte, 0x21 raw 16-bit temperature, 0x23 user
//    EEPROM byte at a 16-bit address, 0x24 calibration EEPROM byte at a 16-bit
//    address, 0x26 40-bit RF parameter Rk for the argument k = 0..4. The value
//    fills the first reply bytes most significant first; the rest of the reply
//    is filler (kFiller, never zero, so a decoder that reads too far sees it).
//
//  * User EEPROM: 32 KiB, erased (0xFF) at start. Address bit 15 is not
//    decoded: addresses 0x8000..0xFFFF reach the same cells as 0x0000..0x7FFF,
//    for reads and writes alike.
//
//  * Calibration EEPROM: 64 KiB, 0xFF except for a plausible calibration
//    block (kDefaultCal* below): little-endian 32-bit words at 4, 8, 12, 16
//    and little-endian IEEE floats at 36 and 40.
//
//  * Anything else (an unknown register, or 0x26 with an argument above 4):
//    the reply is eight kUnsupported bytes and nothing changes.
#ifndef KQ6082_SIM_H
#define KQ6082_SIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kq6082::sim {

constexpr uint8_t kFiller = 0xA5;       // unused reply bytes
constexpr uint8_t kUnsupported = 0xEE;  // every byte of the reply to an unknown command
constexpr std::size_t kUserEepromSize = 0x8000;
constexpr std::size_t kCalEepromSize = 0x10000;

// Calibration EEPROM contents of a new instrument.
constexpr uint32_t kDefaultCalWord4 = 100000000;    // at address 4
constexpr uint32_t kDefaultCalWord8 = 200000000;    // at address 8
constexpr uint32_t kDefaultCalWord12 = 10000000;    // at address 12
constexpr uint32_t kDefaultCalWord16 = 1000000000;  // at address 16
constexpr float kDefaultCalFloat36 = 1.0f;          // at address 36
constexpr float kDefaultCalFloat40 = 1.0f;          // at address 40
// Other defaults: status 0x00, temperature raw 0x0450 (34.5 degrees C: a warmed-up
// instrument in a room), RF parameter Rk kDefaultRfParam[k] (distinct bytes, so
// mixed-up parameters or byte order show).
constexpr uint8_t kDefaultStatus = 0x00;
constexpr uint16_t kDefaultTemperatureRaw = 0x0450;
constexpr uint64_t kDefaultRfParam[5] = {0x0102030405, 0x1112131415, 0x2122232425, 0x3132333435,
                                         0x4142434445};

enum class Event {
    kOut,
    kIn,
    kReset,
    kSetConfiguration,
    kClaimInterface,
    kSetInterface,
    kReleaseInterface,
    kControl,    // a control transfer on endpoint 0 (descriptors, GET_STATUS, ...)
    kClearHalt,  // value: the endpoint
};

struct TraceEntry {
    Event event;
    std::vector<uint8_t> data;  // kOut: bytes the host sent; kIn: bytes delivered to the host
                                // (empty if none)
    int value = 0;   // kSetConfiguration: configuration; kClaim/kRelease/kSetInterface: interface
    int alt = 0;     // kSetInterface: alternate setting
    int status = 0;  // 0 = completed; otherwise the negative errno the URB/ioctl got (-EPIPE
                     // stall, -ENOENT discarded/timeout, -ESHUTDOWN/-ENODEV unplug)
    std::vector<uint8_t> setup;  // kControl: the 8 setup bytes; kControl's data is what the
                                 // device sent (IN) or the host sent (OUT)
    uint8_t endpoint = 0;        // kOut/kIn: the bulk endpoint (0x04/0x83)
    double seconds = 0;          // when, in seconds since the Bus was created
    // kOut/kIn/kControl: the URB behind the entry, for a capture that pairs a request's
    // submission with its completion: the host's address of it (unique while in flight),
    // the buffer length it asked for (without a control transfer's setup bytes), and when
    // it was submitted (seconds since the Bus was created).
    uint64_t urb = 0;
    int requested = 0;
    double submitted = 0;
};

// Readable one-line form of a trace entry, ending in its result, e.g.
// "OUT 02 01 00 00 00 00 00 00 -> ok", "IN -> ENOENT (taken back by the host)",
// "CONTROL GET_DESCRIPTOR STRING 3 [80 06 03 03 09 04 ff 00] 12 03 31 00 -> ok".
std::string describe(const TraceEntry &entry);
// The line kq6082-sim --trace prints for an instrument's entry:
// "[SERIAL] SECONDS " followed by describe(entry), e.g.
// "[10000001] 0.004312 OUT 21 00 00 00 00 00 00 00 -> ok".
std::string trace_line(const std::string &serial, const TraceEntry &entry);
// The same as one JSON object on one line (no newline), for programs:
// {"time":0.004312,"serial":"10000001","request":"OUT","endpoint":4,
//  "data":"2100000000000000","result":"ok","errno":0} and, as they apply, "setup",
// "name" (of a control request), "direction", "interface", "alt", "configuration".
std::string trace_json(const std::string &serial, const TraceEntry &entry);

enum class Fault {
    kNone,
    kNoReply,       // the command is accepted, the IN transfer never completes (host times out)
    kStallOut,      // the OUT transfer stalls (-EPIPE); the command is not executed
    kStallIn,       // the command is accepted, the IN transfer stalls
    kShortReply,    // the reply is only short_length bytes long
    kUnplugBefore,  // the device disappears before the OUT transfer (it fails with ENODEV)
    kUnplugDuring,  // the command is accepted, then the device disappears while the IN waits
};

struct InstrumentOptions {
    std::string serial = "10000001";
    uint16_t vendor_id = 0x277C;
    uint16_t product_id = 0x0017;
    bool fail_open = false;         // opening the device node fails (EACCES)
    bool fail_serial_read = false;  // string descriptor requests stall (-EPIPE)
};

// Temperature in degrees C as the instrument encodes it in register 0x21 (sign-magnitude,
// full scale 256.0). Throws std::out_of_range beyond +-256.0.
uint16_t temperature_raw(double celsius);

class Device;  // the emulation behind an Instrument

class Instrument {
  public:
    explicit Instrument(std::shared_ptr<Device> device);
    ~Instrument();
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    const std::string &serial() const;
    uint8_t bus_number() const;
    uint8_t device_address() const;

    // register model (thread-safe: the handler runs on umockdev's thread)
    void set_status(uint8_t value);
    void set_temperature_raw(uint16_t raw);
    void set_temperature(double celsius);  // nearest raw value; std::out_of_range beyond +-256
    void set_rf_param(uint8_t argument, uint64_t value40);                     // argument 0..4
    void set_cal_eeprom(uint16_t address, const std::vector<uint8_t> &bytes);  // wraps at 64 KiB
    uint8_t cal_eeprom(uint16_t address) const;
    void set_user_eeprom(uint16_t address, uint8_t value);
    uint8_t user_eeprom(uint16_t address) const;
    std::optional<uint64_t> last_written(uint8_t reg) const;  // operand of the last write to reg
    // Whole EEPROM images. Loading writes `image` from address 0 (the rest keeps its
    // contents); an image larger than the EEPROM throws std::length_error.
    std::vector<uint8_t> user_eeprom_image() const;  // kUserEepromSize bytes
    void load_user_eeprom(const std::vector<uint8_t> &image);
    std::vector<uint8_t> cal_eeprom_image() const;  // kCalEepromSize bytes
    void load_cal_eeprom(const std::vector<uint8_t> &image);

    // trace: the instrument's set-up requests (reset, configuration, claim, interface,
    // release) and its bulk transfers, which is what a test of a driver's commands looks at
    std::vector<TraceEntry> trace() const;
    // Every USB request: trace() and the control transfers on endpoint 0 (descriptors,
    // GET_STATUS, ...) and CLEAR_HALT, in the order they happened.
    std::vector<TraceEntry> usb_trace() const;
    void clear_trace();                                  // both
    std::vector<std::vector<uint8_t>> commands() const;  // data of every kOut entry, in order
    std::size_t transactions() const;                    // number of bulk OUT transfers seen
    // Called on umockdev's thread for every entry as it is added to the trace. It must not
    // call back into this Instrument.
    void on_trace(std::function<void(const TraceEntry &)> observer);
    // The same for every usb_trace() entry; it replaces an on_trace observer and vice versa.
    void on_usb_trace(std::function<void(const TraceEntry &)> observer);

    // USB state, as a host left it
    std::size_t opens() const;         // times a host opened the device (libusb_open)
    std::size_t open_handles() const;  // of those, still open
    // The instrument learns of a close a moment after libusb_close returns (umockdev sees the
    // descriptor's socket end on its own thread), so open_handles() and claimed() may lag a
    // close; this waits until open_handles() == count. False if that did not happen in time.
    bool wait_for_open_handles(std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool claimed() const;       // interface 0 is claimed by some handle
    int alt_setting() const;    // of interface 0
    int configuration() const;  // 0 = unconfigured
    bool plugged() const;

    // faults: applies to every transaction after the next `after` ones have completed
    // normally (after = 0: from the next one on); kUnplug* is permanent
    void inject(Fault fault, std::size_t after = 0, std::size_t short_length = 0);
    // Only the one transaction after the next `after` ones gets `fault` (to test a retry);
    // it takes precedence over inject()'s fault for that transaction. Several may be pending.
    void inject_once(Fault fault, std::size_t after = 0, std::size_t short_length = 0);
    void clear_faults();  // both kinds
    void unplug();        // now

  private:
    friend class Bus;
    std::shared_ptr<Device> device_;
};

class Bus {
  public:
    // Creates the emulated bus (a umockdev testbed, selected through UMOCKDEV_DIR). A process
    // using libusb against it must run under the umockdev preload; the testbed must exist
    // before libusb_init. One Bus per process at a time.
    Bus();
    ~Bus();  // removes every device and the testbed
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Instruments get bus 1, device addresses 2, 3, ... (below the bus's root hub at address
    // 1, on ports 9, 8, ...) in the order they are added; the tenth starts bus 2. libusb_get_
    // device_list lists them in that order, each bus's root hub after its instruments.
    Instrument &add(const InstrumentOptions &options = {});
    Instrument &add(const std::string &serial);  // shortcut

    // Plugs an unplugged instrument back in, as a re-plugged USB device comes back: the same
    // serial and port, the next free device address on its bus (a new device node), what
    // survives a power cycle kept (EEPROMs, status, temperature, RF parameters), register
    // settings and faults gone. `instrument` then stands for the new device; its trace goes
    // on and its observer stays. Throws std::logic_error while it is still plugged in. Not
    // to be called while another thread uses `instrument`.
    void replug(Instrument &instrument);

    std::vector<Instrument *> instruments() const;  // in the order they were added
    std::string root_dir() const;                   // the testbed directory (UMOCKDEV_DIR)

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when the umockdev preload is active in this process.
bool under_preload();

// The LD_PRELOAD value under which this program should run to reach an emulated bus: the
// sanitizer runtimes loaded in this process first (they must come first), then the umockdev
// preload, then whatever LD_PRELOAD held before.
std::string preload_value();
// The same with `first` in front instead of this process's runtimes: what a program that
// starts another one under the preload gives it (kq6082-sim: the libraries named with
// --preload, then the sanitizer runtimes the caller's LD_PRELOAD names, then the umockdev
// preload, then the rest of the caller's LD_PRELOAD).
std::string preload_value(const std::vector<std::string> &first);

// For a program's main(): makes sure the process runs under the umockdev preload. Without it,
// restarts the program (/proc/self/exe with argv) with LD_PRELOAD = preload_value(); that call
// does not return. Returns true once the preload is active; false, with a message on stderr,
// when the restart failed or did not bring the preload.
bool run_under_preload(char **argv);

}  // namespace kq6082::sim

#endif
