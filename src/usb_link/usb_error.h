// What a failed libusb call means to a caller of this library: the one
// mapping of a libusb result to our status, and the per-thread record of the
// last libusb failure behind kq6082_LastUsbError.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "kq6082.h"

namespace kq6082::usb_link {

// Notes `result` as the calling thread's last libusb failure when it is one
// (negative), and hands it back unchanged, so a call site reads
// `if (NoteUsbResult(libusb_open(...)) != LIBUSB_SUCCESS)`.
int NoteUsbResult(int result);

// A bulk transfer's result as our status: any libusb failure, a timeout
// included, is KQ6082_ERR_TRANSFER. The failure is noted for the thread.
int32_t TransferStatus(int libusb_result);

// The calling thread's last noted libusb failure, 0 if none.
int LastUsbError();

}  // namespace kq6082::usb_link
