// Settings at the wire: each is one register write of the encoded value.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "instrument_test.h"
#include "rf_gain_cases.h"

namespace kq6082::test {
namespace {

using sim::Fault;

// Every setter call is checked by the exact packet it puts on the wire and the status it returns.
// A case bundles a label, a call taking the open handle, the expected packet and the expected
// status, which defaults to success; one loop clears the trace, runs the call and compares both.
// Gains use a shared table of values and codes instead. The remaining tests cover what a packet
// comparison cannot: an address refused before traffic, a byte that reads back, and transfer
// failures.
struct SettingCase {
    std::string name;
    std::function<int32_t(DeviceHandle *)> call;
    Bytes packet;
    int32_t status = KQ6082_OK;
};

TEST_F(OpenInstrumentTest, EachSettingWritesItsEncodedValue) {
    // On/off settings send just the lowest bit of their argument: 3 and 0xFF become 1, 2 and 0xFE
    // become 0. Filters and attenuations send their bytes unchanged. Frequencies go out as five
    // bytes, highest first, so 2400000000 is 00 8F 0D 18 00. Above 6 GHz the call reports a range
    // error but still writes: 6000000001 goes out as given, while 7 GHz is clamped to 6.1 GHz, 01
    // 6B 96 9D 00.
    const SettingCase cases[] = {
        {"InitDevice(3)", [](DeviceHandle *h) { return kq6082_InitDevice(h, 3); },
         Packet({0x01, 0x01})},
        {"InitDevice(2)", [](DeviceHandle *h) { return kq6082_InitDevice(h, 2); },
         Packet({0x01, 0x00})},
        {"SetFrequency(2.4 GHz)",
         [](DeviceHandle *h) { return kq6082_SetFrequency(h, 2400000000u); },
         Packet({0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00})},
        {"SetFrequency(0)", [](DeviceHandle *h) { return kq6082_SetFrequency(h, 0); },
         Packet({0x10})},
        {"SetFrequency(6e9)", [](DeviceHandle *h) { return kq6082_SetFrequency(h, 6000000000u); },
         Packet({0x10, 0x01, 0x65, 0xA0, 0xBC, 0x00})},
        {"SetFrequency(6e9+1)", [](DeviceHandle *h) { return kq6082_SetFrequency(h, 6000000001u); },
         Packet({0x10, 0x01, 0x65, 0xA0, 0xBC, 0x01}), KQ6082_ERR_FREQUENCY_RANGE},
        {"SetFrequency(6.1e9)", [](DeviceHandle *h) { return kq6082_SetFrequency(h, 6100000000u); },
         Packet({0x10, 0x01, 0x6B, 0x96, 0x9D, 0x00}), KQ6082_ERR_FREQUENCY_RANGE},
        {"SetFrequency(7e9)", [](DeviceHandle *h) { return kq6082_SetFrequency(h, 7000000000u); },
         Packet({0x10, 0x01, 0x6B, 0x96, 0x9D, 0x00}), KQ6082_ERR_FREQUENCY_RANGE},
        {"SetFrequency(max)",
         [](DeviceHandle *h) {
             // The largest 64-bit value shows that clamping comes before the cut to five bytes;
             // cut first, it would be sent as five 0xFF bytes.
             return kq6082_SetFrequency(h, std::numeric_limits<uint64_t>::max());
         },
         Packet({0x10, 0x01, 0x6B, 0x96, 0x9D, 0x00}), KQ6082_ERR_FREQUENCY_RANGE},
        {"SetRfAmplifier(2)", [](DeviceHandle *h) { return kq6082_SetRfAmplifier(h, 2); },
         Packet({0x12, 0x00})},
        {"SetRfAmplifier(1)", [](DeviceHandle *h) { return kq6082_SetRfAmplifier(h, 1); },
         Packet({0x12, 0x01})},
        {"SetRfPath(0xFF)", [](DeviceHandle *h) { return kq6082_SetRfPath(h, 0xFF); },
         Packet({0x14, 0x01})},
        {"SetLoOut(0xFE)", [](DeviceHandle *h) { return kq6082_SetLoOut(h, 0xFE); },
         Packet({0x17, 0x00})},
        {"SetLoOut(3)", [](DeviceHandle *h) { return kq6082_SetLoOut(h, 3); },
         Packet({0x17, 0x01})},
        {"SetRfAttenuation(0x0A, 0x05)",
         [](DeviceHandle *h) { return kq6082_SetRfAttenuation(h, 0x0A, 0x05); },
         Packet({0x13, 0x0A, 0x05})},
        {"SetRfFilter(0xFF)", [](DeviceHandle *h) { return kq6082_SetRfFilter(h, 0xFF); },
         Packet({0x15, 0xFF})},
        {"SetLoFilter(7)", [](DeviceHandle *h) { return kq6082_SetLoFilter(h, 7); },
         Packet({0x16, 0x07})},
        {"SetDcOffsetDac(2, 0x8123)",
         [](DeviceHandle *h) { return kq6082_SetDcOffsetDac(h, 2, 0x8123); },
         Packet({0x1A, 0x02, 0x81, 0x23})},
        {"SetLinearityDac(0xFF, 0x0001)",
         [](DeviceHandle *h) { return kq6082_SetLinearityDac(h, 0xFF, 1); },
         Packet({0x1B, 0xFF, 0x00, 0x01})},
        {"StoreCurrentState", [](DeviceHandle *h) { return kq6082_StoreCurrentState(h); },
         Packet({0x1D, 0x00})},
        {"WriteUserEeprom(0x1234, 0x5A)",
         [](DeviceHandle *h) { return kq6082_WriteUserEeprom(h, 0x1234, 0x5A); },
         Packet({0x1F, 0x12, 0x34, 0x5A})},
        {"WriteUserEeprom(0x7FFF, 0x01)",
         [](DeviceHandle *h) { return kq6082_WriteUserEeprom(h, 0x7FFF, 1); },
         Packet({0x1F, 0x7F, 0xFF, 0x01})},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.name);
        instrument->clear_trace();
        EXPECT_EQ(c.call(handle), c.status);
        // Comparing the whole list also proves that exactly one packet was sent, including in the
        // cases that return a range error.
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{c.packet});
    }
}

// The code holds the gain in hundredths with the sign in bit 15, not in two's complement: -1.5 is
// magnitude 150, or 0x8096. It fills the last two of the four bytes after the command, high byte
// first.
TEST_F(OpenInstrumentTest, RfGainIsSentAsSignMagnitudeHundredths) {
    for (const RfGainCase &c : kRfGainCases) {
        SCOPED_TRACE(testing::Message() << "gain " << c.gain);
        instrument->clear_trace();
        ASSERT_EQ(kq6082_SetRfGain(handle, c.gain), KQ6082_OK);
        EXPECT_EQ(
            instrument->commands(),
            std::vector<Bytes>{Packet({0x11, 0x00, 0x00, static_cast<std::uint8_t>(c.code >> 8),
                                       static_cast<std::uint8_t>(c.code & 0xFF)})});
    }
}

// The table above writes to 0x7FFF successfully, so 0x8000 is the first refused address. The empty
// trace shows that the check precedes the transfer.
TEST_F(OpenInstrumentTest, UserEepromAddressAbove7FFFIsRefusedBeforeTraffic) {
    EXPECT_EQ(kq6082_WriteUserEeprom(handle, 0x8000, 1), KQ6082_ERR_EEPROM_ADDRESS);
    EXPECT_EQ(kq6082_WriteUserEeprom(handle, 0xFFFFFFFF, 1), KQ6082_ERR_EEPROM_ADDRESS);
    EXPECT_TRUE(instrument->trace().empty());
}

TEST_F(OpenInstrumentTest, WrittenUserEepromByteReadsBack) {
    ASSERT_EQ(kq6082_WriteUserEeprom(handle, 0x0123, 0xA7), KQ6082_OK);
    // Looking into the simulator's memory first matters: if write and read shared the same
    // addressing mistake, reading back alone would still succeed.
    EXPECT_EQ(instrument->user_eeprom(0x0123), 0xA7);
    std::uint8_t data = 0;
    ASSERT_EQ(kq6082_ReadUserEeprom(handle, 0x0123, &data), KQ6082_OK);
    EXPECT_EQ(data, 0xA7);
}

TEST_F(OpenInstrumentTest, FailedWriteIsPassedBack) {
    // The stall persists through all five calls, so each must return the transfer error from its
    // own attempt.
    instrument->inject(Fault::kStallIn);
    // Out of range, but the failed write wins over the range report.
    EXPECT_EQ(kq6082_SetFrequency(handle, 7000000000u), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_SetFrequency(handle, 1000000u), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_SetRfGain(handle, 1.0f), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_WriteUserEeprom(handle, 0x10, 1), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_StoreCurrentState(handle), KQ6082_ERR_TRANSFER);
}

}  // namespace
}  // namespace kq6082::test
