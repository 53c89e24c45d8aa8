// kq6082-sim --pcap: the bus traffic as a capture file that Wireshark and tshark open, in the
// form the Linux kernel's usbmon gives it (libpcap link type 220, LINKTYPE_USB_LINUX_MMAPPED):
// every packet a 64-byte usbmon header and the data it carried. A transfer is two packets,
// its submission ('S') and its completion ('C'), with the same URB id.
#ifndef KQ6082_SIM_TOOL_PCAP_OUTPUT_H
#define KQ6082_SIM_TOOL_PCAP_OUTPUT_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kq6082/sim.h"

namespace kq6082::sim_tool {

constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
constexpr std::size_t kUsbmonHeaderSize = 64;

// usbmon's transfer types.
enum class UsbTransferType : uint8_t { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };

// One usbmon event: the fields of the kernel's struct usbmon_packet.
struct UsbmonEvent {
    uint64_t urb = 0;
    char type = 'S';  // 'S' submission, 'C' completion
    UsbTransferType transfer = UsbTransferType::kBulk;
    uint8_t endpoint = 0;  // with the direction bit (0x80 = IN)
    uint8_t device = 0;    // address on its bus
    uint16_t bus = 0;
    std::optional<std::array<uint8_t, 8>> setup;  // a control transfer's submission only
    int64_t seconds = 0;                          // wall clock
    int32_t microseconds = 0;
    int32_t status = 0;         // -EINPROGRESS on a submission, the URB's status on its completion
    uint32_t length = 0;        // asked for (submission) or moved (completion)
    std::vector<uint8_t> data;  // what the event carries: OUT data on 'S', IN data on 'C'
};

// The 64-byte header of `event` in this machine's byte order (as usbmon gives it, and as the
// file header's magic number tells a reader).
std::array<uint8_t, kUsbmonHeaderSize> usbmon_header(const UsbmonEvent &event);

// Where a traced instrument sits on the bus, and the wall-clock time of the trace's zero.
struct CaptureSource {
    uint16_t bus = 0;
    uint8_t device = 0;
    double epoch = 0;  // seconds since 1970 at the trace's time 0
};

// The usbmon events a trace entry stands for: a submission and a completion for a bulk or
// control transfer (SET_CONFIGURATION and SET_INTERFACE included: the kernel sends those
// as control requests); none for what never reaches the bus (claim, release, reset).
// `synthetic_id` numbers the requests the kernel makes itself.
std::vector<UsbmonEvent> usbmon_events(const sim::TraceEntry &entry, const CaptureSource &source,
                                       uint64_t synthetic_id);

class PcapOutput {
  public:
    explicit PcapOutput(const std::string &path);  // writes the file header; see ok()
    PcapOutput(const PcapOutput &) = delete;
    PcapOutput &operator=(const PcapOutput &) = delete;

    bool ok() const { return file_ != nullptr; }
    // Thread-safe: called on umockdev's thread for every instrument.
    void write(const sim::TraceEntry &entry, const CaptureSource &source);

  private:
    struct Closer {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, Closer> file_;
    uint64_t synthetic_ids_ = 0;
};

}  // namespace kq6082::sim_tool

#endif
