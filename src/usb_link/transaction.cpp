// One register transaction: an 8-byte command on bulk OUT 0x04, then an
// 8-byte reply from bulk IN 0x83. Exactly two bulk transfers, no heap, no
// context or device-list work on this path.
#include <libusb.h>

#include <cstdint>

#include "kq6082.h"
#include "usb_link/packet.h"
#include "usb_link/register_table.h"
#include "usb_link/usb_error.h"
#include "usb_link/usb_link.h"

namespace kq6082::usb_link {
namespace {

// One bulk transfer as our status: any libusb failure, a timeout included,
// is a failed transfer.
int32_t BulkTransfer(libusb_device_handle *device, unsigned char endpoint, std::uint8_t *data,
                     int length) {
    int moved = 0;  // the instrument may answer short; the count is not examined
    return TransferStatus(
        libusb_bulk_transfer(device, endpoint, data, length, &moved, kTransferTimeoutMs));
}

// Sends the command and reads the reply into `reply`, cleared first so that
// bytes a short reply leaves out read as zero. A failed command is not
// followed by a read: the instrument did not get anything to answer.
int32_t Exchange(libusb_device_handle *device, Packet &command, Packet &reply) {
    const int32_t sent = BulkTransfer(device, kCommandEndpoint, command.data(), kPacketBytes);
    if (sent != KQ6082_OK) return sent;
    reply.fill(0);
    return BulkTransfer(device, kReplyEndpoint, reply.data(), kPacketBytes);
}

}  // namespace
}  // namespace kq6082::usb_link

using namespace kq6082::usb_link;

extern "C" KQ6082_API int32_t kq6082_RegWrite(DeviceHandle *handle, uint8_t reg,
                                              uint64_t value) noexcept {
    const RegisterLayout layout = LookUpRegister(reg);
    if (layout.direction != Direction::kWrite) return KQ6082_ERR_REGISTER;
    if (!IsOpen(handle)) return KQ6082_ERR_USB;

    Packet command = EncodeCommand(reg, layout.operand_bytes, value);
    Packet reply;  // a write's reply carries nothing the host needs
    return Exchange(handle->usb_handle, command, reply);
}

extern "C" KQ6082_API int32_t kq6082_RegRead(DeviceHandle *handle, uint8_t reg, uint64_t argument,
                                             uint64_t *result) noexcept {
    if (result == nullptr) return KQ6082_ERR_POINTER;
    const RegisterLayout layout = LookUpRegister(reg);
    if (layout.direction != Direction::kRead) {
        *result = 0;
        return KQ6082_ERR_REGISTER;
    }
    if (!IsOpen(handle)) return KQ6082_ERR_USB;

    Packet command = EncodeCommand(reg, layout.operand_bytes, argument);
    Packet reply;
    const int32_t status = Exchange(handle->usb_handle, command, reply);
    if (status != KQ6082_OK) return status;
    *result = DecodeReplyValue(reply, layout.reply_bytes);
    return KQ6082_OK;
}

extern "C" KQ6082_API int32_t UsbTransfer(DeviceHandle *handle, int32_t length, uint8_t *command,
                                          uint8_t *reply) noexcept {
    if (command == nullptr || reply == nullptr) return KQ6082_ERR_POINTER;
    if (!IsOpen(handle)) return KQ6082_ERR_USB;

    // The caller's bytes go out unchanged and the length is the caller's:
    // libusb itself refuses a length it cannot submit.
    const int32_t sent = BulkTransfer(handle->usb_handle, kCommandEndpoint, command, length);
    if (sent != KQ6082_OK) return sent;
    return BulkTransfer(handle->usb_handle, kReplyEndpoint, reply, length);
}
