// The register exchange, and the exported register access as thin wrappers
// around it that check the caller's arguments in the documented order.
#include "usb_link/transaction.h"

#include <libusb.h>

#include <cstdint>

#include "kq6082.h"
#include "usb_link/device_handle.h"
#include "usb_link/packet.h"
#include "usb_link/register_table.h"
#include "usb_link/usb_error.h"

namespace kq6082::usb_link {
namespace {

constexpr unsigned char kCommandEndpoint = 0x04;  // bulk OUT
constexpr unsigned char kReplyEndpoint = 0x83;    // bulk IN

// One bulk transfer as our status: any libusb failure, a timeout included,
// is a failed transfer. A stalled endpoint stays halted on the instrument
// until the host clears it, so the halt is cleared here before the failure
// is reported: otherwise every later transaction on the handle would fail
// too. The libusb error noted for the caller stays the stall.
int32_t BulkTransfer(libusb_device_handle *device, unsigned char endpoint, std::uint8_t *data,
                     int length, unsigned int timeout_ms, int &moved) {
    moved = 0;
    const int result = libusb_bulk_transfer(device, endpoint, data, length, &moved, timeout_ms);
    if (result == LIBUSB_ERROR_PIPE) libusb_clear_halt(device, endpoint);
    return TransferStatus(result);
}

}  // namespace

int32_t Transact(libusb_device_handle *device, std::uint8_t reg, std::uint64_t operand,
                 Packet &reply, const TransferOptions &options) {
    Packet command = EncodeCommand(reg, LookUpRegister(reg).operand_bytes, operand);
    int moved = 0;
    const int32_t sent = BulkTransfer(device, kCommandEndpoint, command.data(), kPacketBytes,
                                      options.timeout_ms, moved);
    if (sent != KQ6082_OK) return sent;
    reply.fill(0);
    const int32_t received =
        BulkTransfer(device, kReplyEndpoint, reply.data(), kPacketBytes, options.timeout_ms, moved);
    if (received == KQ6082_OK && options.strict_replies && moved < static_cast<int>(kPacketBytes))
        return KQ6082_ERR_SHORT_REPLY;
    return received;
}

int32_t WriteRegister(libusb_device_handle *device, std::uint8_t reg, std::uint64_t value,
                      const TransferOptions &options) {
    Packet reply;
    return Transact(device, reg, value, reply, options);
}

int32_t ReadRegister(libusb_device_handle *device, std::uint8_t reg, std::uint64_t argument,
                     std::uint64_t &value, const TransferOptions &options) {
    Packet reply;
    const int32_t status = Transact(device, reg, argument, reply, options);
    if (status == KQ6082_OK) value = DecodeReplyValue(reply, LookUpRegister(reg).reply_bytes);
    return status;
}

int32_t TransferBytes(libusb_device_handle *device, int32_t length, std::uint8_t *command,
                      std::uint8_t *reply, const TransferOptions &options) {
    int moved = 0;  // the instrument may answer short; the count is not examined
    const int32_t sent =
        BulkTransfer(device, kCommandEndpoint, command, length, options.timeout_ms, moved);
    if (sent != KQ6082_OK) return sent;
    return BulkTransfer(device, kReplyEndpoint, reply, length, options.timeout_ms, moved);
}

}  // namespace kq6082::usb_link

using namespace kq6082::usb_link;

extern "C" KQ6082_API int32_t kq6082_RegWrite(DeviceHandle *handle, uint8_t reg,
                                              uint64_t value) noexcept {
    if (LookUpRegister(reg).direction != Direction::kWrite) return KQ6082_ERR_REGISTER;
    if (!IsOpen(handle)) return KQ6082_ERR_USB;
    return WriteRegister(handle->usb_handle, reg, value, OptionsOf(handle));
}

extern "C" KQ6082_API int32_t kq6082_RegRead(DeviceHandle *handle, uint8_t reg, uint64_t argument,
                                             uint64_t *result) noexcept {
    if (result == nullptr) return KQ6082_ERR_POINTER;
    if (LookUpRegister(reg).direction != Direction::kRead) {
        *result = 0;
        return KQ6082_ERR_REGISTER;
    }
    if (!IsOpen(handle)) return KQ6082_ERR_USB;
    return ReadRegister(handle->usb_handle, reg, argument, *result, OptionsOf(handle));
}

extern "C" KQ6082_API int32_t kq6082_RawExchange(DeviceHandle *handle, const uint8_t *command,
                                                 int32_t command_length, uint8_t *reply,
                                                 int32_t reply_capacity,
                                                 int32_t *received) noexcept {
    if (command == nullptr || reply == nullptr || received == nullptr) return KQ6082_ERR_POINTER;
    *received = 0;
    if (command_length < 1 || reply_capacity < 1) return KQ6082_ERR_ARGUMENT;
    if (!IsOpen(handle)) return KQ6082_ERR_USB;
    const TransferOptions options = OptionsOf(handle);
    // libusb takes a non-const buffer for either direction; an OUT transfer only reads it.
    int moved = 0;
    const int32_t sent =
        BulkTransfer(handle->usb_handle, kCommandEndpoint, const_cast<std::uint8_t *>(command),
                     command_length, options.timeout_ms, moved);
    if (sent != KQ6082_OK) return sent;
    const int32_t status = BulkTransfer(handle->usb_handle, kReplyEndpoint, reply, reply_capacity,
                                        options.timeout_ms, moved);
    if (status == KQ6082_OK) *received = moved;
    return status;
}

extern "C" KQ6082_API int32_t UsbTransfer(DeviceHandle *handle, int32_t length, uint8_t *command,
                                          uint8_t *reply) noexcept {
    if (command == nullptr || reply == nullptr) return KQ6082_ERR_POINTER;
    if (!IsOpen(handle)) return KQ6082_ERR_USB;
    TransferOptions options = OptionsOf(handle);
    options.strict_replies = false;  // bytes are moved unchanged, whatever their count
    return TransferBytes(handle->usb_handle, length, command, reply, options);
}
