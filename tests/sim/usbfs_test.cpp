// Requests no well-behaved libusb sends, straight on the device node: the
// emulation must answer them as the kernel's usbfs does, and survive.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "sim_test.h"

namespace kq6082::test {
namespace {

// Opens the device node itself and leaves the interface unclaimed, so each test makes the claims
// it needs and sees the raw `errno` values.
class UsbfsTest : public SimTest {
  protected:
    void SetUp() override {
        instrument = &bus.add("10000001");
        char path[64];
        // Device nodes have three-digit names: bus 1, device 2 is `/dev/bus/usb/001/002`.
        std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", instrument->bus_number(),
                      instrument->device_address());
        fd = open(path, O_RDWR);
        ASSERT_GE(fd, 0) << path;
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    // errno of a failed ioctl, 0 on success.
    int Errno(unsigned long request, void *arg) { return ioctl(fd, request, arg) == 0 ? 0 : errno; }
    // The ioctl takes a pointer to the interface number, so the address of the parameter is
    // passed.
    int Claim(unsigned int interface) { return Errno(USBDEVFS_CLAIMINTERFACE, &interface); }
    int SetInterface(unsigned int interface, unsigned int alt) {
        usbdevfs_setinterface setting{interface, alt};
        return Errno(USBDEVFS_SETINTERFACE, &setting);
    }

    sim::Instrument *instrument = nullptr;
    // Stays at -1 until the open succeeds, so that the teardown closes only a real descriptor.
    int fd = -1;
};

TEST_F(UsbfsTest, MalformedUrbsAreRefusedAsTheKernelDoes) {
    // With the claim made and setting 1 selected, the bulk endpoints exist, and each case below
    // fails for its own defect rather than for a missing endpoint.
    ASSERT_EQ(Claim(0), 0);
    ASSERT_EQ(SetInterface(0, 1), 0);
    unsigned char buffer[16] = {0x20};
    struct Case {
        const char *what;
        unsigned char type;
        unsigned char endpoint;
        int length;
        bool null_buffer;
        unsigned flags;
        int error;
    };
    // Endpoint 0x05 is well formed but absent, hence ENOENT, while 0x14 sets a reserved bit and is
    // invalid. A control URB must hold at least the 8-byte setup packet, so 4 is too short; with
    // 16, only 8 bytes remain for the 255 that the setup asks for.
    const Case cases[] = {
        {"negative length", USBDEVFS_URB_TYPE_BULK, 0x04, -1, false, 0, EINVAL},
        {"huge length", USBDEVFS_URB_TYPE_BULK, 0x04, INT_MAX, false, 0, EINVAL},
        {"over the usbfs memory", USBDEVFS_URB_TYPE_BULK, 0x83, 32 << 20, false, 0, ENOMEM},
        {"null buffer", USBDEVFS_URB_TYPE_BULK, 0x04, 8, true, 0, EINVAL},
        {"unknown endpoint", USBDEVFS_URB_TYPE_BULK, 0x05, 8, false, 0, ENOENT},
        {"reserved endpoint bits", USBDEVFS_URB_TYPE_BULK, 0x14, 8, false, 0, EINVAL},
        {"interrupt on a bulk endpoint", USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8, false, 0, EINVAL},
        {"unknown type", 9, 0x04, 8, false, 0, EINVAL},
        {"unknown flags", USBDEVFS_URB_TYPE_BULK, 0x04, 8, false, 0x1000, EINVAL},
        {"control without setup", USBDEVFS_URB_TYPE_CONTROL, 0x00, 4, false, 0, EINVAL},
        {"setup asking too much", USBDEVFS_URB_TYPE_CONTROL, 0x80, 16, false, 0, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The setup packet of the control cases asks for 255 bytes.
        const unsigned char setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x00};
        std::copy(setup, setup + 8, buffer);
        usbdevfs_urb urb{};
        urb.type = c.type;
        urb.endpoint = c.endpoint;
        urb.flags = c.flags;
        urb.buffer = c.null_buffer ? nullptr : buffer;
        // The length is only claimed: the buffer has 16 bytes, so the large cases must be refused
        // before any data is touched.
        urb.buffer_length = c.length;
        EXPECT_EQ(Errno(USBDEVFS_SUBMITURB, &urb), c.error);
    }
    void *reaped = nullptr;
    // EAGAIN means that nothing is waiting to be reaped, so no refused URB was queued after all.
    EXPECT_EQ(Errno(USBDEVFS_REAPURBNDELAY, &reaped), EAGAIN);
    EXPECT_EQ(instrument->transactions(), 0u);
}

TEST_F(UsbfsTest, BadRequestsGetTheKernelsErrors) {
    unsigned int value = 0;
    EXPECT_EQ(Errno(USBDEVFS_RELEASEINTERFACE, &value), EINVAL);  // not claimed
    // Interface 1 is a possible number that this configuration lacks, while 200 is beyond what
    // usbfs can track, hence the different errors.
    EXPECT_EQ(Claim(1), ENOENT);
    EXPECT_EQ(Claim(200), EINVAL);
    EXPECT_EQ(SetInterface(0, 2), EINVAL);
    EXPECT_EQ(SetInterface(3, 0), ENOENT);
    // The address matches no submitted URB, so there is nothing to discard.
    EXPECT_EQ(Errno(USBDEVFS_DISCARDURB, reinterpret_cast<void *>(0x1234)), EINVAL);
    EXPECT_EQ(Errno(USBDEVFS_CLAIMINTERFACE, nullptr), EFAULT);
    // The first request has the usbfs type letter with an unknown number, the second a foreign
    // letter; both count as unknown.
    EXPECT_EQ(Errno(_IO('U', 99), nullptr), ENOTTY);
    EXPECT_EQ(Errno(_IO('x', 1), nullptr), ENOTTY);
    EXPECT_EQ(Errno(USBDEVFS_GETDRIVER, &value), ENODATA);
    // A claimed interface pins the configuration.
    ASSERT_EQ(Claim(0), 0);
    // Configuration 1 exists, so the claim alone causes the EBUSY. The release has to come before
    // 7 is tried, or that would be refused as busy too instead of as invalid.
    value = 1;
    EXPECT_EQ(Errno(USBDEVFS_SETCONFIGURATION, &value), EBUSY);
    value = 0;
    ASSERT_EQ(Errno(USBDEVFS_RELEASEINTERFACE, &value), 0);
    value = 7;
    EXPECT_EQ(Errno(USBDEVFS_SETCONFIGURATION, &value), EINVAL);

    // After an unplug everything but reaping fails with ENODEV.
    instrument->unplug();
    value = 0;
    EXPECT_EQ(Claim(0), ENODEV);
    // This request gave ENOTTY before the unplug: the missing device is now reported ahead of the
    // unknown number.
    EXPECT_EQ(Errno(_IO('U', 99), nullptr), ENODEV);
    void *reaped = nullptr;
    // No URB is left to reap, so this gives ENODEV where a connected device gives EAGAIN.
    EXPECT_EQ(Errno(USBDEVFS_REAPURBNDELAY, &reaped), ENODEV);
}

// These URBs are well formed, so submitting them succeeds; a request the instrument does not
// support fails later, as -EPIPE in the URB's own status.
TEST_F(UsbfsTest, ControlRequestsBeyondDescriptorsStall) {
    struct Case {
        const char *what;
        // The eight bytes are request type, request, then value, index and length, each low byte
        // first. String 4 is thus 0x04, 0x03 in the value, one past the serial number, which is
        // string 3.
        unsigned char setup[8];
        int status;
        int actual;
    };
    const Case cases[] = {
        {"device descriptor", {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0}, 0, 18},
        {"short read of the configuration", {0x80, 0x06, 0x00, 0x02, 0, 0, 9, 0}, 0, 9},
        {"string 4", {0x80, 0x06, 0x04, 0x03, 0x09, 0x04, 255, 0}, -EPIPE, 0},
        {"vendor request", {0xC0, 0x01, 0, 0, 0, 0, 8, 0}, -EPIPE, 0},
        {"get configuration", {0x80, 0x08, 0, 0, 0, 0, 1, 0}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char buffer[8 + 255] = {};
        std::copy(c.setup, c.setup + 8, buffer);
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_CONTROL;
        urb.endpoint = 0x80;
        urb.buffer = buffer;
        // Byte 6 is the low byte of the requested length, and the high byte is zero in each case.
        // The buffer also holds the setup packet, so reading 9 bytes takes 17, while
        // `actual_length` counts only the 9.
        urb.buffer_length = 8 + c.setup[6];
        ASSERT_EQ(Errno(USBDEVFS_SUBMITURB, &urb), 0);
        void *reaped = nullptr;
        // This reap does not wait, so the URB must already be complete when the submit returns. It
        // also has to be reaped before `urb` and `buffer` go out of scope.
        ASSERT_EQ(Errno(USBDEVFS_REAPURBNDELAY, &reaped), 0);
        EXPECT_EQ(reaped, &urb);
        EXPECT_EQ(urb.status, c.status);
        EXPECT_EQ(urb.actual_length, c.actual);
    }
}

}  // namespace
}  // namespace kq6082::test
