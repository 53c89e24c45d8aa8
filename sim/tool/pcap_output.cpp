/*
 * Turns trace entries into usbmon packets and appends them to a pcap file. PcapOutput::write()
 * passes an entry to usbmon_events(), which builds a submission and a completion through
 * transfer(); each event then gets its header from usbmon_header() and goes out behind a 16-byte
 * record header. The constructor must have written the file header first: if it fails, file_ is
 * null and write() does nothing. One mutex guards the file and the counter behind the ids of the
 * kernel's own requests.
 */
#include "pcap_output.h"

#include <errno.h>

#include <cmath>
#include <cstring>

namespace kq6082::sim_tool {
namespace {

using sim::Event;
using sim::TraceEntry;

// Ids of the control requests the kernel sends itself, apart from any host address.
constexpr uint64_t kSyntheticIdBase = 0xFFFF000000000000ull;
constexpr uint32_t kUrbDirIn = 0x0200;  // the kernel's URB_DIR_IN transfer flag
// The same bit marks device to host in an endpoint address and in the first setup byte, so one
// mask serves bulk and control transfers.
constexpr uint8_t kDirectionIn = 0x80;
// pcap file header: the classic format with microsecond timestamps.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kSnapLength = 262144;

// Writes sizeof(T) bytes in host order, so the argument's type sets the field's width: hence the
// casts and typed zeros at the calls. memcpy also allows offsets that are not aligned for T.
template <typename T>
void put(uint8_t *at, T value) {
    std::memcpy(at, &value, sizeof value);
}

void set_time(UsbmonEvent &event, double epoch, double seconds) {
    const double wall = epoch + seconds;
    double whole = std::floor(wall);
    long micro = std::lround((wall - whole) * 1e6);
    // Rounding can reach a full second: 12.9999997 s leaves 999999.7 microseconds, which rounds to
    // 1000000 and must become 13 s and 0, as the field has to stay below a million.
    if (micro >= 1000000) {
        whole += 1;
        micro -= 1000000;
    }
    event.seconds = static_cast<int64_t>(whole);
    event.microseconds = static_cast<int32_t>(micro);
}

// A transfer as its two events: the submission carries what the host sends, the completion
// what the device sent and the status.
std::vector<UsbmonEvent> transfer(UsbTransferType type, uint8_t endpoint,
                                  std::optional<std::array<uint8_t, 8>> setup, uint64_t urb,
                                  int requested, const TraceEntry &entry,
                                  const CaptureSource &source) {
    const bool in = (endpoint & kDirectionIn) != 0;
    UsbmonEvent submission;
    submission.urb = urb;
    submission.type = 'S';
    submission.transfer = type;
    submission.endpoint = endpoint;
    submission.device = source.device;
    submission.bus = source.bus;
    submission.setup = setup;
    submission.status = -EINPROGRESS;
    // A negative request would wrap to a huge unsigned length, so it counts as 0.
    submission.length = static_cast<uint32_t>(std::max(requested, 0));
    if (!in) submission.data = entry.data;
    set_time(submission, source.epoch, entry.submitted);

    // Copying the submission gives both events the same URB id, device, bus and endpoint, by which
    // a reader pairs them. The copy also keeps the requested length, which stands for a successful
    // OUT; an IN transfer replaces it with the bytes received, and a failed OUT with 0.
    UsbmonEvent completion = submission;
    completion.type = 'C';
    completion.setup.reset();
    completion.status = entry.status;
    completion.data.clear();
    if (in) {
        completion.data = entry.data;
        completion.length = static_cast<uint32_t>(entry.data.size());
    } else if (entry.status != 0) {
        completion.length = 0;
    }
    set_time(completion, source.epoch, entry.seconds);
    return {submission, completion};
}

}  // namespace

std::array<uint8_t, kUsbmonHeaderSize> usbmon_header(const UsbmonEvent &event) {
    const bool in = (event.endpoint & kDirectionIn) != 0;
    std::array<uint8_t, kUsbmonHeaderSize> header{};
    uint8_t *h = header.data();
    put(h + 0, event.urb);
    h[8] = static_cast<uint8_t>(event.type);
    h[9] = static_cast<uint8_t>(event.transfer);
    h[10] = event.endpoint;
    h[11] = event.device;
    put(h + 12, event.bus);
    // usbmon's setup flag: 0 says that the eight bytes at offset 40 are valid, '-' that there are
    // none.
    h[14] = event.setup ? 0 : '-';
    // 0: data follows; otherwise why not: '<' an IN submission, '>' an OUT completion.
    char data_flag = '=';
    // '=' is left for an empty OUT submission and an empty IN completion. A SET_CONFIGURATION,
    // which carries no data, thus shows '=' on its submission and '>' on its completion.
    if (!event.data.empty()) {
        data_flag = 0;
    } else if (event.type == 'S' && in) {
        data_flag = '<';
    } else if (event.type == 'C' && !in) {
        data_flag = '>';
    }
    h[15] = static_cast<uint8_t>(data_flag);
    put(h + 16, event.seconds);
    put(h + 24, event.microseconds);
    put(h + 28, event.status);
    put(h + 32, event.length);
    // The bytes that really follow the header, which may differ from the length above: an IN
    // submission asking for 64 bytes has 64 there and 0 here.
    put(h + 36, static_cast<uint32_t>(event.data.size()));
    if (event.setup) std::memcpy(h + 40, event.setup->data(), 8);
    // 48 interval, 52 start frame: ISO and interrupt only
    put(h + 56, in ? kUrbDirIn : 0u);
    // 60 ISO descriptors: none
    return header;
}

std::vector<UsbmonEvent> usbmon_events(const TraceEntry &entry, const CaptureSource &source,
                                       uint64_t synthetic_id) {
    switch (entry.event) {
        case Event::kOut:
        case Event::kIn:
            return transfer(UsbTransferType::kBulk, entry.endpoint, std::nullopt, entry.urb,
                            entry.requested, entry, source);
        case Event::kControl: {
            // The copy below fills an array of exactly 8 bytes, so a setup packet of another size
            // yields no events.
            if (entry.setup.size() != 8) return {};
            std::array<uint8_t, 8> setup;
            std::copy(entry.setup.begin(), entry.setup.end(), setup.begin());
            // Control transfers use endpoint 0, so the endpoint byte is just the direction bit: a
            // first setup byte of 0xA1 gives 0x80, and 0x21 gives 0x00.
            return transfer(UsbTransferType::kControl, setup[0] & kDirectionIn, setup, entry.urb,
                            entry.requested, entry, source);
        }
        case Event::kSetConfiguration:
        case Event::kSetInterface: {
            // SET_CONFIGURATION (bRequest 9) to the device, SET_INTERFACE (11) to interface.
            const bool configuration = entry.event == Event::kSetConfiguration;
            // Value and index are little-endian pairs whose high bytes stay 0. Interface 1 with
            // alternate setting 2 gives 01 0B 02 00 01 00 00 00.
            const std::array<uint8_t, 8> setup{
                static_cast<uint8_t>(configuration ? 0x00 : 0x01),
                static_cast<uint8_t>(configuration ? 0x09 : 0x0B),
                static_cast<uint8_t>(configuration ? entry.value : entry.alt),
                0,
                static_cast<uint8_t>(configuration ? 0 : entry.value),
                0,
                0,
                0};
            TraceEntry request = entry;
            request.data.clear();
            // Both events of such a request carry the same time, that of the entry.
            request.submitted = entry.seconds;
            return transfer(UsbTransferType::kControl, 0x00, setup, kSyntheticIdBase | synthetic_id,
                            0, request, source);
        }
        default:
            return {};
    }
}

// "e" opens the file close-on-exec, so a program started from this process does not inherit the
// descriptor.
PcapOutput::PcapOutput(const std::string &path) : file_(std::fopen(path.c_str(), "we")) {
    if (!file_) return;
    uint8_t header[24];
    put(header + 0, kPcapMagic);
    put(header + 4, uint16_t{2});
    put(header + 6, uint16_t{4});
    put(header + 8, int32_t{0});    // time zone: UTC
    put(header + 12, uint32_t{0});  // timestamp accuracy
    put(header + 16, kSnapLength);
    put(header + 20, kLinkTypeUsbLinuxMmapped);
    // Flushing at once brings a write error to light here, where ok() can still report it; fwrite
    // alone may just fill the buffer.
    if (std::fwrite(header, sizeof header, 1, file_.get()) != 1 || std::fflush(file_.get()) != 0) {
        file_.reset();
    }
}

void PcapOutput::write(const TraceEntry &entry, const CaptureSource &source) {
    // Held for the whole entry, so that the two packets of a transfer stay next to each other when
    // several threads write.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    // The next free number goes along with each entry, but is used up only by the two requests
    // counted below; the first of them gets 1.
    for (const UsbmonEvent &event : usbmon_events(entry, source, synthetic_ids_ + 1)) {
        const auto header = usbmon_header(event);
        const auto length = static_cast<uint32_t>(header.size() + event.data.size());
        uint8_t record[16];
        put(record + 0, static_cast<uint32_t>(event.seconds));
        put(record + 4, static_cast<uint32_t>(event.microseconds));
        // Captured and original length are equal because nothing is cut: 8 data bytes make 64 + 8
        // = 72 in both fields.
        put(record + 8, length);
        put(record + 12, length);
        std::fwrite(record, sizeof record, 1, file_.get());
        std::fwrite(header.data(), header.size(), 1, file_.get());
        if (!event.data.empty()) std::fwrite(event.data.data(), event.data.size(), 1, file_.get());
    }
    if (entry.event == Event::kSetConfiguration || entry.event == Event::kSetInterface) {
        ++synthetic_ids_;
    }
    // Flushed per request: the program may be stopped at any time, and a capture read while
    // it runs should be complete up to there.
    std::fflush(file_.get());
}

}  // namespace kq6082::sim_tool
