// The register exchange inside the library: everything that talks to the
// instrument goes through these functions, the exported register access
// (kq6082_RegWrite, kq6082_RegRead, UsbTransfer) included. They work on the
// libusb handle; whether a caller's record holds one is checked before (see
// IsOpen), so that each entry point keeps its own order of checks.
//
// One transaction is an 8-byte command on bulk OUT 0x04, then an 8-byte
// reply from bulk IN 0x83: exactly two bulk transfers, no heap, no context
// or device-list work.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "usb_link/device_handle.h"
#include "usb_link/packet.h"

namespace kq6082::usb_link {

// Sends `reg` with the low bytes of `operand` (as many as the register
// takes) and reads the reply into `reply`, which is cleared first so that
// bytes a short reply leaves out read as zero (with strict replies, a short
// reply fails the transaction instead). A failed command is not followed by
// a read: the instrument did not get anything to answer. The register's
// direction is not checked here. A stalled endpoint's halt is cleared
// before the failure is returned.
int32_t Transact(libusb_device_handle *device, std::uint8_t reg, std::uint64_t operand,
                 Packet &reply, const TransferOptions &options = {});

// A write: the reply carries nothing the host needs.
int32_t WriteRegister(libusb_device_handle *device, std::uint8_t reg, std::uint64_t value,
                      const TransferOptions &options = {});

// A read: `value` receives the register's reply bytes as a big-endian
// number; it is left untouched when a transfer fails.
int32_t ReadRegister(libusb_device_handle *device, std::uint8_t reg, std::uint64_t argument,
                     std::uint64_t &value, const TransferOptions &options = {});

// The caller's bytes out and up to `length` bytes back, nothing added or
// interpreted. The length goes to libusb unchanged: libusb itself refuses
// one it cannot submit. Only the options' timeout applies.
int32_t TransferBytes(libusb_device_handle *device, int32_t length, std::uint8_t *command,
                      std::uint8_t *reply, const TransferOptions &options = {});

}  // namespace kq6082::usb_link
