// A user's GoogleTest against simulated KQ6082 instruments: make a bus, add an
// instrument, set it, inject a fault, and check what the program under test
// (here the kq6082 library itself) sent.
#include <gtest/gtest.h>
#include <kq6082.h>
#include <kq6082/sim.h>

#include <vector>

namespace {

class InstrumentTest : public ::testing::Test {
  protected:
    kq6082::sim::Bus bus;  // before any libusb context: one per test
};

TEST_F(InstrumentTest, ReadsTheTemperatureSetOnTheInstrument) {
    kq6082::sim::Instrument &instrument = bus.add("10000001");
    instrument.set_temperature(41.0);

    DeviceHandle *handle = kq6082_OpenDeviceLV("10000001");
    ASSERT_NE(handle, nullptr);
    float celsius = 0;
    EXPECT_EQ(kq6082_GetTemperature(handle, &celsius), KQ6082_OK);
    EXPECT_NEAR(celsius, 41.0, 0.05);
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
}

TEST_F(InstrumentTest, AStalledReplyFailsOneCallOnly) {
    kq6082::sim::Instrument &instrument = bus.add("10000001");
    DeviceHandle *handle = kq6082_OpenDeviceLV("10000001");
    ASSERT_NE(handle, nullptr);
    instrument.clear_trace();
    instrument.inject_once(kq6082::sim::Fault::kStallIn);  // the next transaction only

    EXPECT_NE(kq6082_SetRfPath(handle, 1), KQ6082_OK);
    EXPECT_EQ(kq6082_SetRfPath(handle, 1), KQ6082_OK);
    // Both calls sent the same 8-byte command.
    const std::vector<std::vector<uint8_t>> commands = instrument.commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands.front(), commands.back());
    EXPECT_EQ(commands.back().at(0), 0x14);
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
}

TEST_F(InstrumentTest, AnInstrumentWithoutAccessIsNotFound) {
    kq6082::sim::InstrumentOptions locked;
    locked.serial = "10000002";
    locked.fail_open = true;  // what a user without the udev rule gets
    bus.add(locked);
    EXPECT_EQ(kq6082_OpenDeviceLV("10000002"), nullptr);  // the LV form says "none" as NULL
}

}  // namespace

int main(int argc, char **argv) {
    // libusb only sees the emulated bus under the umockdev preload: this restarts the
    // program with it when needed.
    if (!kq6082::sim::run_under_preload(argv)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
