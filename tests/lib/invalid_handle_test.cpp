// Handles that do not stand for an open instrument: null, the value -5 that
// an open returns when out of memory, and the failed record of an open.
// Every operation refuses them with KQ6082_ERR_USB and never reaches the bus.
#include <cstdlib>
#include <functional>
#include <string>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

// Calls the library's functions with three handles that have no open instrument behind them and
// expects the same refusal from each. A table of named lambdas hides the differing argument lists
// behind one signature, so a double loop can pair each handle with each operation. An instrument
// stays attached throughout, and its empty trace shows that no call got as far as the bus. The
// failed record is used for the whole table, CloseDevice included, and freed by the test only at
// the end.
struct Operation {
    std::string name;
    std::function<int32_t(DeviceHandle *)> call;
};

std::vector<Operation> AllOperations() {
    // Static storage lets the lambdas use these without capturing them and keeps them alive after
    // the function returns. The calls share them, and their contents are never checked.
    static std::uint64_t value;
    static std::uint8_t byte, command[8], reply[8];
    static float real;
    static DeviceStatus status;
    static DeviceInfo info;
    static RfParams params;
    // The other arguments should stay valid ones: where the library checks an argument before the
    // handle, a bad value would return a different status and hide the handle check.
    return {
        {"RegWrite", [](DeviceHandle *h) { return kq6082_RegWrite(h, 0x14, 1); }},
        {"RegRead", [](DeviceHandle *h) { return kq6082_RegRead(h, 0x20, 0, &value); }},
        {"UsbTransfer", [](DeviceHandle *h) { return UsbTransfer(h, 8, command, reply); }},
        {"InitDevice", [](DeviceHandle *h) { return kq6082_InitDevice(h, 1); }},
        {"SetFrequency", [](DeviceHandle *h) { return kq6082_SetFrequency(h, 7000000000u); }},
        {"SetRfGain", [](DeviceHandle *h) { return kq6082_SetRfGain(h, 1.0f); }},
        {"SetRfAmplifier", [](DeviceHandle *h) { return kq6082_SetRfAmplifier(h, 1); }},
        {"SetRfPath", [](DeviceHandle *h) { return kq6082_SetRfPath(h, 1); }},
        {"SetLoOut", [](DeviceHandle *h) { return kq6082_SetLoOut(h, 1); }},
        {"SetRfAttenuation", [](DeviceHandle *h) { return kq6082_SetRfAttenuation(h, 1, 2); }},
        {"SetRfFilter", [](DeviceHandle *h) { return kq6082_SetRfFilter(h, 1); }},
        {"SetLoFilter", [](DeviceHandle *h) { return kq6082_SetLoFilter(h, 1); }},
        {"SetDcOffsetDac", [](DeviceHandle *h) { return kq6082_SetDcOffsetDac(h, 1, 2); }},
        {"SetLinearityDac", [](DeviceHandle *h) { return kq6082_SetLinearityDac(h, 1, 2); }},
        {"StoreCurrentState", [](DeviceHandle *h) { return kq6082_StoreCurrentState(h); }},
        {"WriteUserEeprom", [](DeviceHandle *h) { return kq6082_WriteUserEeprom(h, 1, 2); }},
        {"GetDeviceStatus", [](DeviceHandle *h) { return kq6082_GetDeviceStatus(h, &status); }},
        {"GetTemperature", [](DeviceHandle *h) { return kq6082_GetTemperature(h, &real); }},
        {"ReadCalEeprom", [](DeviceHandle *h) { return kq6082_ReadCalEeprom(h, 1, &byte); }},
        {"ReadUserEeprom", [](DeviceHandle *h) { return kq6082_ReadUserEeprom(h, 1, &byte); }},
        {"GetDeviceInfo", [](DeviceHandle *h) { return kq6082_GetDeviceInfo(h, &info); }},
        {"FetchRfParams", [](DeviceHandle *h) { return kq6082_FetchRfParams(h, &params); }},
        {"CloseDevice", [](DeviceHandle *h) { return kq6082_CloseDevice(h); }},
    };
}

TEST_F(SimTest, HandlesThatAreNoOpenInstrumentNeverReachTheBus) {
    sim::Instrument &instrument = bus.add("10000001");
    // No instrument has this serial, so the open returns a record that is not null but has no USB
    // handle.
    DeviceHandle *failed = kq6082_OpenDevice("99999999");
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(failed, NoMemoryHandle());
    ASSERT_EQ(failed->usb_handle, nullptr);

    const struct {
        const char *name;
        DeviceHandle *handle;
    } handles[] = {{"null", nullptr}, {"-5", NoMemoryHandle()}, {"failed record", failed}};
    for (const auto &h : handles) {
        for (const Operation &op : AllOperations()) {
            SCOPED_TRACE(op.name + " with " + h.name);
            EXPECT_EQ(op.call(h.handle), KQ6082_ERR_USB);
        }
    }
    // CloseDevice was among the refused calls, so the record must still be there, unchanged and
    // not released by the library.
    EXPECT_EQ(failed->usb_handle, nullptr);
    EXPECT_EQ(failed->usb_context, nullptr);
    EXPECT_TRUE(instrument.trace().empty());
    std::free(failed);  // a failed record is the caller's to release
}

}  // namespace
}  // namespace kq6082::test
