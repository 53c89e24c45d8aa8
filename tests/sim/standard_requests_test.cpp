// The standard requests on endpoint 0 as a host (lsusb -v, pyusb, libusb) sends
// them, the sysfs a kernel would show for the instrument and its root hub, and
// the control transfers in the trace.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "usb_host.h"

namespace kq6082::test {
namespace {

struct ControlCase {
    const char *name;
    uint8_t request_type, request;
    uint16_t value, index, length;
    int status;     // libusb's result: bytes received, or an error
    Bytes leading;  // first bytes of the answer
};

TEST_F(SessionTest, StandardRequestsAreAnsweredAsARealDeviceAnswersThem) {
    const ControlCase cases[] = {
        {"GET_STATUS device: bus powered", 0x80, 0x00, 0, 0, 2, 2, {0, 0}},
        {"GET_STATUS interface 0", 0x81, 0x00, 0, 0, 2, 2, {0, 0}},
        {"GET_STATUS bulk IN, not halted", 0x82, 0x00, 0, 0x83, 2, 2, {0, 0}},
        {"GET_STATUS of no endpoint", 0x82, 0x00, 0, 0x85, 2, LIBUSB_ERROR_PIPE, {}},
        {"GET_CONFIGURATION", 0x80, 0x08, 0, 0, 1, 1, {1}},
        {"GET_INTERFACE: the command setting", 0x81, 0x0A, 0, 0, 1, 1, {1}},
        {"GET_INTERFACE of no interface", 0x81, 0x0A, 0, 1, 1, LIBUSB_ERROR_PIPE, {}},
        {"device qualifier: a high-speed device's",
         0x80,
         0x06,
         0x0600,
         0,
         10,
         10,
         {10, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 64, 1, 0}},
        {"other-speed configuration: 64-byte bulk packets",
         0x80,
         0x06,
         0x0700,
         0,
         64,
         41,
         {9, 0x07, 41, 0}},
        {"device descriptor, cut to the length asked",
         0x80,
         0x06,
         0x0100,
         0,
         8,
         8,
         {18, 0x01, 0x00, 0x02}},
        {"no BOS below USB 2.01", 0x80, 0x06, 0x0F00, 0, 5, LIBUSB_ERROR_PIPE, {}},
        {"CLEAR_FEATURE(ENDPOINT_HALT) bulk OUT", 0x02, 0x01, 0, 0x04, 0, 0, {}},
        {"SET_FEATURE(DEVICE_REMOTE_WAKEUP): not supported",
         0x00,
         0x03,
         1,
         0,
         0,
         LIBUSB_ERROR_PIPE,
         {}},
        {"a vendor request", 0xC0, 0x42, 0, 0, 4, LIBUSB_ERROR_PIPE, {}},
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char buffer[64] = {};
        const int result = libusb_control_transfer(session->handle(), c.request_type, c.request,
                                                   c.value, c.index, buffer, c.length, 1000);
        EXPECT_EQ(result, c.status);
        // What the device answered, as it recorded it. (The bytes libusb hands back are
        // the same; under valgrind they may look unwritten where they equal what libusb's
        // own buffer held before, as umockdev copies back only changed bytes.)
        const sim::TraceEntry answer = instrument->usb_trace().back();
        EXPECT_EQ(answer.event, sim::Event::kControl);
        EXPECT_EQ(answer.status, result < 0 ? -EPIPE : 0);
        if (result >= 0) {
            ASSERT_GE(answer.data.size(), c.leading.size());
            EXPECT_EQ(Bytes(answer.data.begin(), answer.data.begin() + c.leading.size()),
                      c.leading);
        }
    }
    // Full-speed bulk packets in the other-speed configuration.
    unsigned char other[64] = {};
    ASSERT_EQ(libusb_control_transfer(session->handle(), 0x80, 0x06, 0x0700, 0, other, 64, 1000),
              41);
    const Bytes config = instrument->usb_trace().back().data;
    ASSERT_EQ(config.size(), 41u);
    EXPECT_EQ(config[31] | config[32] << 8, 64);
    EXPECT_EQ(config[38] | config[39] << 8, 64);
    // Before the command setting is chosen, GET_INTERFACE says 0 and the bulk endpoints
    // are not there.
    ASSERT_EQ(libusb_set_interface_alt_setting(session->handle(), 0, 0), 0);
    unsigned char alt = 0xFF;
    EXPECT_EQ(libusb_control_transfer(session->handle(), 0x81, 0x0A, 0, 0, &alt, 1, 1000), 1);
    EXPECT_EQ(instrument->usb_trace().back().data, Bytes({0}));
    EXPECT_EQ(libusb_control_transfer(session->handle(), 0x82, 0x00, 0, 0x83, other, 2, 1000),
              LIBUSB_ERROR_PIPE);
}

TEST_F(SessionTest, ControlTransfersAreInTheUsbTraceButNotInTheCommandTrace) {
    unsigned char status[2];
    ASSERT_EQ(libusb_control_transfer(session->handle(), 0x80, 0x00, 0, 0, status, 2, 1000), 2);
    ASSERT_EQ(libusb_clear_halt(session->handle(), 0x83), 0);
    session->transact(Packet({0x20}));

    const auto all = instrument->usb_trace();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].event, sim::Event::kControl);
    EXPECT_EQ(all[0].setup, Bytes({0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(all[0].data, Bytes({0, 0}));
    EXPECT_EQ(all[1].event, sim::Event::kClearHalt);
    EXPECT_EQ(all[1].value, 0x83);
    EXPECT_LE(all[0].seconds, all[3].seconds);
    const auto commands = instrument->trace();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].event, sim::Event::kOut);
    EXPECT_EQ(commands[1].event, sim::Event::kIn);
}

// ---- sysfs ----

std::string Attribute(const std::string &directory, const std::string &name) {
    std::ifstream file(directory + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> RegularFiles(const std::string &directory) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(directory.c_str())) {
        while (dirent *entry = readdir(dir)) {
            struct stat info {};
            const std::string path = directory + "/" + entry->d_name;
            if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

TEST_F(SimTest, SysfsShowsTheInstrumentBelowARootHubAsTheKernelWritesIt) {
    bus.add("10000001");
    const std::string usb = bus.root_dir() + "/sys/bus/usb/devices";
    const std::string hub = usb + "/usb1";
    const std::string device = usb + "/1-9";
    const std::string interface = usb + "/1-9:1.0";

    // Every text attribute ends in a newline: tools that strip one keep the whole value.
    for (const std::string &directory : {hub, device, interface, usb + "/1-0:1.0"}) {
        const auto names = RegularFiles(directory);
        EXPECT_GE(names.size(), 9u) << directory;
        for (const std::string &name : names) {
            if (name == "descriptors" || name == "uevent") continue;
            const std::string value = Attribute(directory, name);
            EXPECT_TRUE(!value.empty() && value.back() == '\n') << directory << "/" << name;
        }
    }
    struct Expected {
        std::string directory, name, value;
    };
    const Expected expected[] = {
        {device, "serial", "10000001\n"},
        {device, "product", "KQ6082\n"},
        {device, "manufacturer", "KQ\n"},
        {device, "idVendor", "277c\n"},
        {device, "bcdDevice", "0100\n"},
        {device, "bDeviceClass", "00\n"},
        {device, "bmAttributes", "80\n"},
        {device, "bMaxPower", "500mA\n"},
        {device, "bNumInterfaces", " 1\n"},
        {device, "configuration", "\n"},
        {device, "maxchild", "0\n"},
        {device, "version", " 2.00\n"},
        {device, "speed", "480\n"},
        {device, "devpath", "9\n"},
        {device, "busnum", "1\n"},
        {device, "devnum", "2\n"},
        {interface, "bInterfaceClass", "ff\n"},
        {interface, "bAlternateSetting", " 0\n"},
        {interface, "bNumEndpoints", "00\n"},
        {hub, "maxchild", "9\n"},
        {hub, "bDeviceClass", "09\n"},
        {hub, "idVendor", "1d6b\n"},
        {hub, "devnum", "1\n"},
    };
    for (const Expected &e : expected) {
        EXPECT_EQ(Attribute(e.directory, e.name), e.value) << e.directory << "/" << e.name;
    }

    // The interface's attributes follow the alternate setting a host selects.
    UsbHost host;
    {
        Session session(host.find(*bus.instruments()[0]));
        EXPECT_EQ(Attribute(interface, "bAlternateSetting"), " 1\n");
        EXPECT_EQ(Attribute(interface, "bNumEndpoints"), "02\n");
    }
    bus.instruments()[0]->wait_for_open_handles(0);
    EXPECT_EQ(Attribute(interface, "bAlternateSetting"), " 0\n");
}

TEST_F(SimTest, TheRootHubReportsWhichPortsHaveAnInstrument) {
    sim::Instrument &first = bus.add("10000001");
    bus.add("10000002");
    UsbHost host;
    libusb_device *hub = nullptr;
    const std::vector<libusb_device *> devices = host.devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(devices[i], &descriptor);
        if (descriptor.bDeviceClass == LIBUSB_CLASS_HUB) hub = devices[i];
    }
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(libusb_get_parent(host.find(first)), hub);
    EXPECT_EQ(libusb_get_port_number(host.find(first)), 9);
    Session session(hub, false);
    unsigned char descriptor[16] = {};
    ASSERT_EQ(
        libusb_control_transfer(session.handle(), 0xA0, 0x06, 0x2900, 0, descriptor, 16, 1000), 11);
    EXPECT_EQ(descriptor[2], 9);  // ports
    // The high byte of the port status (its low byte would be zero for an empty port, which
    // valgrind cannot tell from libusb's unwritten buffer: umockdev copies back changes only).
    auto port_status_high = [&](int port) {
        unsigned char status[4] = {};
        EXPECT_EQ(libusb_control_transfer(session.handle(), 0xA3, 0x00, 0, port, status, 4, 1000),
                  4);
        return status[1];
    };
    EXPECT_EQ(port_status_high(9), 0x05);  // powered, high speed (and connected, enabled)
    EXPECT_EQ(port_status_high(8), 0x05);
    EXPECT_EQ(port_status_high(7), 0x01);  // powered, empty
    first.unplug();
    EXPECT_EQ(port_status_high(9), 0x01);
}

}  // namespace
}  // namespace kq6082::test
