// What a host sees of simulated instruments before talking to them: the
// device list, descriptors, serial strings, and the set-up requests of an
// open as the instrument records them.
#include <gtest/gtest.h>

#include <string>

#include "sim_test.h"
#include "usb_host.h"

namespace kq6082::test {
namespace {

// Opens the device without the set-up requests, so the read disturbs neither its configuration nor
// its interface setting, and closes it again on return. A failed read gives an empty string, so a
// caller that must tell failure from an empty serial passes `status`, which gets the raw libusb
// result.
std::string ReadSerial(libusb_device *device, int buffer_size, int *status = nullptr) {
    Session session(device, false);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(buffer_size), 0);
    const int result = libusb_get_string_descriptor_ascii(
        session.handle(), descriptor.iSerialNumber, buffer.data(), buffer_size);
    if (status) *status = result;
    // On success the result counts the characters without the terminator, so a 40-character serial
    // read into 128 bytes gives 40.
    return result >= 0 ? std::string(buffer.begin(), buffer.begin() + result) : std::string();
}

// The listed instruments, in list order: the root hubs above them are left out.
std::vector<libusb_device *> Instruments(const UsbHost &host) {
    // The pointers are borrowed from the list `host` holds and go stale when it is destroyed.
    std::vector<libusb_device *> out;
    for (libusb_device *device : host.devices()) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device, &descriptor);
        // The vendor ID tells the two apart: the root hubs carry a different one.
        if (descriptor.idVendor == 0x277C) out.push_back(device);
    }
    return out;
}

TEST_F(SimTest, DevicesAreListedInTheOrderAddedWithTheirIdentity) {
    const std::string long_serial(40, 'Q');
    sim::InstrumentOptions other;
    other.serial = "10000004";
    other.product_id = 0x0042;
    std::vector<sim::Instrument *> added;
    // Twelve serials from 20000001 to 20000012, then three more instruments, make 15. That is more
    // than one hub of nine can take, so the order is also checked across two buses.
    for (int i = 0; i < 12; ++i) added.push_back(&bus.add(std::to_string(20000001 + i)));
    added.push_back(&bus.add(long_serial));
    added.push_back(&bus.add(""));
    added.push_back(&bus.add(other));

    // The host takes its device list once, in its constructor, so it has to come after the last
    // instrument is added.
    UsbHost host;
    const auto devices = Instruments(host);
    // The loop indexes both vectors with the same `i`, so a size mismatch must end the test here.
    ASSERT_EQ(devices.size(), added.size());
    // One root hub per nine instruments.
    EXPECT_EQ(host.devices().size(), added.size() + 2);
    for (std::size_t i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(libusb_get_bus_number(devices[i]), added[i]->bus_number());
        EXPECT_EQ(libusb_get_device_address(devices[i]), added[i]->device_address());
        libusb_device_descriptor descriptor{};
        ASSERT_EQ(libusb_get_device_descriptor(devices[i], &descriptor), 0);
        EXPECT_EQ(descriptor.idVendor, 0x277C);
        // Only the last instrument added, `other`, overrides the product ID; the rest keep the
        // default.
        EXPECT_EQ(descriptor.idProduct, i + 1 == added.size() ? 0x0042 : 0x0017);
        EXPECT_NE(descriptor.iSerialNumber, 0);
        EXPECT_EQ(ReadSerial(devices[i], 128), added[i]->serial());
    }
    // The driver reads into 9 bytes: 8 characters and the terminator.
    EXPECT_EQ(ReadSerial(host.find(*added[12]), 9), std::string(8, 'Q'));
}

TEST_F(SimTest, ConfigurationHasAnIdleAndACommandSetting) {
    bus.add("10000001");
    UsbHost host;
    libusb_config_descriptor *config = nullptr;
    // The descriptor is allocated by libusb and is freed at the end of the test.
    ASSERT_EQ(libusb_get_active_config_descriptor(host.devices().at(0), &config), 0);
    EXPECT_EQ(config->bConfigurationValue, 1);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface &interface = config->interface[0];
    ASSERT_EQ(interface.num_altsetting, 2);
    // Setting 0 has no endpoints at all, which is why a session must select setting 1 before its
    // first bulk transfer.
    EXPECT_EQ(interface.altsetting[0].bNumEndpoints, 0);
    ASSERT_EQ(interface.altsetting[1].bNumEndpoints, 2);
    const libusb_endpoint_descriptor *endpoints = interface.altsetting[1].endpoint;
    // The top bit of an endpoint address is the direction: 0x04 is endpoint 4 towards the
    // instrument, 0x83 is endpoint 3 towards the host.
    EXPECT_EQ(endpoints[0].bEndpointAddress, 0x04);
    EXPECT_EQ(endpoints[1].bEndpointAddress, 0x83);
    for (int i = 0; i < 2; ++i) {
        // The low two bits of `bmAttributes` hold the transfer type; 512 bytes is the bulk packet
        // size of a high-speed device.
        EXPECT_EQ(endpoints[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(endpoints[i].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(config);
}

TEST_F(SimTest, LockedAndMuteInstrumentsFailTheWayTheHostSeesIt) {
    sim::InstrumentOptions locked;
    locked.fail_open = true;
    sim::InstrumentOptions mute;
    mute.fail_serial_read = true;
    sim::Instrument &a = bus.add(locked);
    sim::Instrument &b = bus.add(mute);
    UsbHost host;
    // Both are listed like any other instrument; their faults show only when they are opened or
    // read.
    ASSERT_EQ(Instruments(host).size(), 2u);

    libusb_device_handle *handle = nullptr;
    EXPECT_EQ(libusb_open(host.find(a), &handle), LIBUSB_ERROR_ACCESS);
    // A refused open is not counted and yields no handle, so there is nothing to close.
    EXPECT_EQ(a.opens(), 0u);

    int status = 0;
    ReadSerial(host.find(b), 9, &status);
    // The stalled string request arrives as a pipe error. The open before it succeeded, so it
    // counts as one.
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(b.opens(), 1u);
}

TEST_F(SimTest, OpenAndCloseAreRecordedAndUndone) {
    sim::Instrument &instrument = bus.add("10000001");
    UsbHost host;
    {
        // The inner block ends the session before the trace is read, so that the release made by
        // its destructor is in it.
        Session session(host.find(instrument));
        EXPECT_EQ(instrument.configuration(), 1);
        EXPECT_TRUE(instrument.claimed());
        EXPECT_EQ(instrument.alt_setting(), 1);
        EXPECT_EQ(instrument.open_handles(), 1u);
        EXPECT_EQ(session.transact(Packet({0x02, 0x01})),
                  Bytes({0x02, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
    }
    using sim::Event;
    const auto trace = instrument.trace();
    // Four set-up requests, one write, one read and the release make seven. The count is asserted
    // first because the loop uses the trace's size to index `expected`.
    ASSERT_EQ(trace.size(), 7u);
    const Event expected[] = {Event::kReset,
                              Event::kSetConfiguration,
                              Event::kClaimInterface,
                              Event::kSetInterface,
                              Event::kOut,
                              Event::kIn,
                              Event::kReleaseInterface};
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].event, expected[i]) << i;
        EXPECT_EQ(trace[i].status, 0) << i;
    }
    // For the configuration request `value` is the configuration number; for claim, set interface
    // and release it is the interface number, with the setting in `alt`.
    EXPECT_EQ(trace[1].value, 1);
    EXPECT_EQ(trace[2].value, 0);
    EXPECT_EQ(trace[3].value, 0);
    EXPECT_EQ(trace[3].alt, 1);
    EXPECT_EQ(trace[4].data, Packet({0x02, 0x01}));
    EXPECT_EQ(trace[6].value, 0);
    EXPECT_EQ(instrument.opens(), 1u);
    // The instrument notices a close slightly late, so the test waits for the handle count to
    // reach zero.
    EXPECT_TRUE(instrument.wait_for_open_handles(0));
    EXPECT_FALSE(instrument.claimed());
    // Releasing the interface puts it back in the idle setting, so the next session has to select
    // setting 1 again.
    EXPECT_EQ(instrument.alt_setting(), 0);
}

TEST_F(SimTest, ClosingWithoutReleaseFreesTheInterfaceLikeTheKernel) {
    sim::Instrument &instrument = bus.add("10000001");
    UsbHost host;
    Session first(host.find(instrument));
    // The second handle comes from a libusb context of its own, as a second program's would. It
    // skips the set-up, which would reset the device and try to claim an interface the first
    // session still holds.
    UsbHost other_host;
    Session second(other_host.find(instrument), false);
    EXPECT_EQ(libusb_claim_interface(second.handle(), 0), LIBUSB_ERROR_BUSY);
    first.close(/*release=*/false);
    // One handle, the second, stays open. Without this wait the claim below could run before the
    // first close has taken effect.
    ASSERT_TRUE(instrument.wait_for_open_handles(1));
    EXPECT_FALSE(instrument.claimed());
    EXPECT_EQ(libusb_claim_interface(second.handle(), 0), 0);
}

TEST_F(SimTest, BulkTransfersNeedTheCommandSetting) {
    sim::Instrument &instrument = bus.add("10000001");
    UsbHost host;
    Session session(host.find(instrument), false);
    // The interface is claimed but left in setting 0, so the refused transfer comes from the
    // missing endpoint and not from a missing claim.
    ASSERT_EQ(libusb_claim_interface(session.handle(), 0), 0);
    // usbfs refuses the endpoint with ENOENT, which libusb reports as an I/O error.
    EXPECT_EQ(session.send(Packet({0x02, 0x01})), LIBUSB_ERROR_IO);
    // A reset leaves the interface claimed but back in the idle setting.
    ASSERT_EQ(libusb_set_interface_alt_setting(session.handle(), 0, 1), 0);
    ASSERT_EQ(libusb_reset_device(session.handle()), 0);
    EXPECT_EQ(instrument.alt_setting(), 0);
    EXPECT_EQ(session.send(Packet({0x02, 0x01})), LIBUSB_ERROR_IO);
    // Neither refused write reached the instrument.
    EXPECT_EQ(instrument.transactions(), 0u);
}

// A plain test without the fixture: only one bus may exist at a time, and the fixture's own would
// make the one below throw.
TEST(SimBus, BusesFollowEachOtherInOneProcess) {
    for (int round = 0; round < 3; ++round) {
        sim::Bus bus;
        sim::Instrument &instrument = bus.add("3000000" + std::to_string(round));
        // A second bus is refused while the first lives. Each round destroys its session, host and
        // bus in that order, which lets the next round build a new bus.
        EXPECT_THROW(sim::Bus(), std::logic_error);
        UsbHost host;
        ASSERT_EQ(Instruments(host).size(), 1u);
        EXPECT_EQ(ReadSerial(Instruments(host)[0], 9), instrument.serial());
        Session session(Instruments(host)[0]);
        // The temperature comes high byte first, so the first byte of the reply is the raw value
        // shifted right by 8.
        EXPECT_EQ(session.transact(Packet({0x21}))[0], sim::kDefaultTemperatureRaw >> 8);
    }
}

}  // namespace
}  // namespace kq6082::test
