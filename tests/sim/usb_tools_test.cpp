// Real USB tools that nobody here wrote (lsusb, usb-devices from usbutils; pyusb)
// believe the simulated instrument: run under kq6082-sim as a user runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_run.h"

namespace kq6082::test {
namespace {

// Runs the command through the shell, which `command -v` needs as a shell builtin, and discards
// its output. Only exit status 0 counts as present.
bool Have(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The expected parts are searched for one by one, so their order in the output is not checked. A
// part that ends in a newline also pins the end of its line.
struct ToolCase {
    std::string command;
    std::vector<std::string> expected;  // lines (or parts of lines) of its output
};

TEST(UsbTools, UsbutilsShowTheInstrumentBelowItsRootHub) {
    if (!Have("command -v lsusb") || !Have("command -v usb-devices")) {
        GTEST_SKIP() << "usbutils is not installed";
    }
    // The hub is device 1 and the instrument device 2 on its port 9. `usb-devices` counts ports
    // from zero, so the same port shows there as `Port=08`.
    const ToolCase cases[] = {
        {"lsusb",
         {"Bus 001 Device 002: ID 277c:0017 KQ KQ6082\n",
          "Bus 001 Device 001: ID 1d6b:0002 kq6082-sim Simulated USB 2.0 root hub\n"}},
        {"lsusb -t",
         {"/:  Bus 01.Port 1: Dev 1, Class=root_hub, Driver=kq6082-sim/9p, 480M\n",
          "    |__ Port 9: Dev 2, If 0, "}},
        {"usb-devices",
         {"T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 9\n",
          "T:  Bus=01 Lev=01 Prnt=01 Port=08 Cnt=01 Dev#=  2 Spd=480 MxCh= 0\n",
          "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n",
          "P:  Vendor=277c ProdID=0017 Rev=01.00\n", "S:  Manufacturer=KQ\n",
          "S:  Product=KQ6082\n", "S:  SerialNumber=10000001\n",
          "C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=500mA\n",
          "I:  If#= 0 Alt= 0 #EPs= 0 Cls=ff(vend.) Sub=00 Prot=00 Driver=(none)\n"}},
        {"lsusb -v -d 277c:0017",
         {"  iProduct                2 KQ6082\n", "  iSerial                 3 10000001\n",
          "        bEndpointAddress     0x83  EP 3 IN\n",
          "Device Qualifier (for other device speed):\n", "Device Status:     0x0000\n"}},
    };
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(c.command);
        // The shell splits the command into words, so a case can hold a tool with its options in
        // one string.
        const SimRun run = RunSim({"--serial", "10000001", "--", "/bin/sh", "-c", c.command});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");  // no complaint about missing attributes or stalls
        for (const std::string &part : c.expected) {
            EXPECT_NE(run.out.find(part), std::string::npos) << part << "in:\n" << run.out;
        }
    }
}

TEST(UsbTools, PyusbDoesTheEightByteExchange) {
    // Imports the module with the same interpreter that runs the script below, since another
    // Python on the path might have other packages.
    if (!Have("/usr/bin/python3 -c 'import usb.core'"))
        GTEST_SKIP() << "python3-usb is not installed";
    // Prints five lines: the three strings, the answers to three standard control requests, and
    // the reply to one 8-byte command in hex. Selecting setting 1 comes before the write, because
    // the idle setting has no endpoints.
    const char *script = R"(
import usb.core
device = usb.core.find(idVendor=0x277c, idProduct=0x0017)
print(device.serial_number, device.product, device.manufacturer)
device.set_configuration(1)
device.set_interface_altsetting(0, 1)
print(device.ctrl_transfer(0x81, 0x0A, 0, 0, 1).tolist())   # GET_INTERFACE
print(device.ctrl_transfer(0x80, 0x00, 0, 0, 2).tolist())   # GET_STATUS
print(device.ctrl_transfer(0x80, 0x08, 0, 0, 1).tolist())   # GET_CONFIGURATION
device.write(0x04, bytes([0x21, 0, 0, 0, 0, 0, 0, 0]))
print(bytes(device.read(0x83, 8)).hex())
)";
    const SimRun run = RunSim({"--serial", "10000001", "--temperature", "100.01", "--",
                               "/usr/bin/python3", "-c", script});
    EXPECT_EQ(run.status, 0) << run.err;
    // The second line is the selected setting, the third two zero status bytes, the fourth the
    // configuration. The reply begins with 0c80, which is 3200 or 32 times 100, so the extra 0.01
    // of the requested temperature does not show in it; the other six bytes are A5 fill.
    EXPECT_EQ(run.out, "10000001 KQ6082 KQ\n[1]\n[0, 0]\n[1]\n0c80a5a5a5a5a5a5\n");
}

}  // namespace
}  // namespace kq6082::test
