// Listing the attached instruments by serial number. Each instrument is
// opened only long enough to read its serial: no reset, claim or write, so a
// search never disturbs an instrument another handle is using.
#include <libusb.h>

#include <cstdlib>
#include <cstring>

#include "kq6082.h"
#include "usb_link/device_match.h"
#include "usb_link/usb_resources.h"

namespace kq6082::usb_link {
namespace {

// The concatenated form collects at most this much, terminator included.
constexpr std::size_t kScratchBytes = 160;

// Calls `found(serial)` for every instrument, in device-list order, whose
// serial can be read. Stops early when `found` returns false. Returns
// KQ6082_ERR_USB when the context or the device list cannot be had,
// otherwise KQ6082_OK.
template <typename OnFound>
int32_t ForEachInstrument(OnFound &&found) {
    const UsbContext context;
    if (!context.ok()) return KQ6082_ERR_USB;
    const DeviceList devices(context.get());
    if (!devices.ok()) return KQ6082_ERR_USB;
    for (libusb_device *device : devices) {
        if (!IsInstrument(device)) continue;
        SerialNumber serial;
        {
            const OpenedDevice probe(device);
            if (!probe.ok() || !ReadSerial(device, probe.get(), serial)) continue;
        }
        if (!found(serial)) break;
    }
    return KQ6082_OK;
}

}  // namespace
}  // namespace kq6082::usb_link

using namespace kq6082::usb_link;

extern "C" KQ6082_API int32_t kq6082_SearchDevices(char **serials) noexcept {
    if (serials == nullptr) return KQ6082_ERR_POINTER;
    int32_t count = 0;
    bool null_entry = false;
    const int32_t status = ForEachInstrument([&](const SerialNumber &serial) {
        char *entry = serials[count];
        if (entry == nullptr) {
            null_entry = true;
            return false;
        }
        std::strncpy(entry, serial.text, kSerialBufferBytes);
        ++count;
        return true;
    });
    if (status != KQ6082_OK) return status;
    return null_entry ? KQ6082_ERR_POINTER : count;
}

extern "C" KQ6082_API int32_t kq6082_ListDevices(char (*serials)[kSerialBufferBytes],
                                                 int32_t capacity) noexcept {
    if (capacity > 0 && serials == nullptr) return KQ6082_ERR_POINTER;
    int32_t count = 0;
    const int32_t status = ForEachInstrument([&](const SerialNumber &serial) {
        // Past the caller's array the instruments are only counted, so the
        // caller learns how much room to ask with next time.
        if (count < capacity) std::strncpy(serials[count], serial.text, kSerialBufferBytes);
        ++count;
        return true;
    });
    return status == KQ6082_OK ? count : status;
}

extern "C" KQ6082_API int32_t kq6082_SearchDevicesLV(char *serials) noexcept {
    if (serials == nullptr) return KQ6082_ERR_POINTER;
    // The scratch string is allocated per call so that nothing of a search
    // outlives it.
    char *scratch = static_cast<char *>(std::malloc(kScratchBytes));
    if (scratch == nullptr) return 0;
    scratch[0] = '\0';

    std::size_t used = 0;
    bool full = false;
    int32_t count = 0;
    const int32_t status = ForEachInstrument([&](const SerialNumber &serial) {
        // Whole serials only: once one does not fit, later ones are counted
        // but not listed, so the string never holds a cut or reordered tail.
        const std::size_t length = std::strlen(serial.text);
        if (!full && used + length < kScratchBytes) {
            std::memcpy(scratch + used, serial.text, length + 1);
            used += length;
        } else {
            full = true;
        }
        ++count;
        return true;
    });
    if (status == KQ6082_OK) std::memcpy(serials, scratch, used + 1);
    std::free(scratch);
    return status == KQ6082_OK ? count : status;
}
