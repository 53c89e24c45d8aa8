// kq6082_LastUsbError: after a failed call, the libusb code behind it, so a
// caller can tell a timeout from an unplug or a permission problem; kept per
// thread.
#include <libusb.h>

#include <thread>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Fault;

int32_t LastErrorOnAFreshThread() {
    int32_t seen = 1;
    std::thread([&] { seen = kq6082_LastUsbError(); }).join();
    return seen;
}

TEST_F(OpenInstrumentTest, FailedTransferLeavesItsLibusbCode) {
    struct Case {
        const char *name;
        Fault fault;
        int32_t code;
    };
    const Case cases[] = {
        {"stalled reply", Fault::kStallIn, LIBUSB_ERROR_PIPE},
        {"stalled command", Fault::kStallOut, LIBUSB_ERROR_PIPE},
        {"no reply", Fault::kNoReply, LIBUSB_ERROR_TIMEOUT},  // waits out the 5 s timeout
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instrument->inject(c.fault);
        std::uint64_t value = 0;
        EXPECT_EQ(kq6082_RegRead(handle, REG_DEVICE_STATUS, 0, &value), KQ6082_ERR_TRANSFER);
        EXPECT_EQ(kq6082_LastUsbError(), c.code);
        instrument->clear_faults();
        // A later success does not reset it, as with errno.
        EXPECT_EQ(kq6082_SetRfPath(handle, 1), KQ6082_OK);
        EXPECT_EQ(kq6082_LastUsbError(), c.code);
    }
    // Another thread never sees this thread's failures.
    EXPECT_EQ(LastErrorOnAFreshThread(), 0);
}

TEST_F(OpenInstrumentTest, UnpluggedInstrumentGivesNoDevice) {
    instrument->unplug();
    EXPECT_EQ(kq6082_SetFrequency(handle, 1000000), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_LastUsbError(), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(SimTest, InstrumentWithoutAccessGivesAccessDenied) {
    sim::InstrumentOptions locked;
    locked.serial = "10000001";
    locked.fail_open = true;
    bus.add(locked);
    const int32_t before = kq6082_LastUsbError();
    int32_t seen = 1;
    std::thread([&] {
        EXPECT_EQ(kq6082_OpenDeviceLV("10000001"), nullptr);
        seen = kq6082_LastUsbError();
    }).join();
    EXPECT_EQ(seen, LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(kq6082_LastUsbError(), before);  // that was the other thread's
}

}  // namespace
}  // namespace kq6082::test
