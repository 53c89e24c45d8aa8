// Opening and closing: which instrument an open picks, what the instrument
// sees at open and close, and the outcomes when nothing is found.
#include <cstdlib>
#include <thread>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Event;

TEST_F(SimTest, OpenWithoutInstrumentGivesEmptyRecordOrNull) {
    DeviceHandle *record = kq6082_OpenDevice("10000001");
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record, NoMemoryHandle());
    EXPECT_EQ(record->usb_handle, nullptr);
    EXPECT_EQ(record->usb_context, nullptr);
    EXPECT_EQ(kq6082_CloseDevice(record), KQ6082_ERR_USB);
    std::free(record);

    EXPECT_EQ(kq6082_OpenDeviceLV("10000001"), nullptr);
}

struct SerialCase {
    const char *instrument;
    const char *asked;
    bool opens;
};

// Serials are compared on their first 8 characters, as strncmp(…, 8).
TEST_F(SimTest, SerialComparisonUsesFirstEightCharacters) {
    const SerialCase cases[] = {
        {"12345678", "12345678", true},
        {"12345678", "12345678X", true},
        {"12345678", "1234", false},
        {"1234", "12345678", false},
        {"12345678", "", false},
        {"12345678", "12345679", false},
        {"123456789AB", "12345678", true},  // the instrument's serial is read into 8 characters
        {"123456789AB", "12345678ZZ", true},
    };
    for (const SerialCase &c : cases) {
        SCOPED_TRACE(std::string(c.instrument) + " asked as " + c.asked);
        sim::Instrument &instrument = bus.add(c.instrument);
        DeviceHandle *handle = kq6082_OpenDeviceLV(c.asked);
        EXPECT_EQ(handle != nullptr, c.opens);
        if (handle != nullptr) {
            ASSERT_NE(handle, NoMemoryHandle());
            EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
        }
        instrument.unplug();
    }
    EXPECT_EQ(kq6082_OpenDeviceLV(nullptr), nullptr);
}

TEST_F(SimTest, OfTwoInstrumentsWithOneSerialTheLaterIsOpened) {
    sim::Instrument &first = bus.add("10000001");
    sim::Instrument &second = bus.add("10000001");
    DeviceHandle *handle = kq6082_OpenDevice("10000001");
    ASSERT_NE(handle->usb_handle, nullptr);
    EXPECT_TRUE(first.commands().empty());
    EXPECT_EQ(second.commands(), std::vector<Bytes>{Command({0x02, 0x01})});
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
}

TEST_F(SimTest, DeviceWithAnotherProductIdIsNeverOpened) {
    sim::InstrumentOptions other;
    other.serial = "10000001";
    other.product_id = 0x0018;
    sim::Instrument &stranger = bus.add(other);
    EXPECT_EQ(kq6082_OpenDeviceLV("10000001"), nullptr);
    EXPECT_EQ(stranger.opens(), 0u);
    EXPECT_TRUE(stranger.trace().empty());
}

TEST_F(SimTest, InstrumentsThatCannotBeOpenedOrReadAreSkipped) {
    sim::InstrumentOptions locked;
    locked.serial = "10000001";
    locked.fail_open = true;
    bus.add(locked);
    sim::InstrumentOptions mute;
    mute.serial = "10000001";
    mute.fail_serial_read = true;
    sim::Instrument &unreadable = bus.add(mute);
    EXPECT_EQ(kq6082_OpenDeviceLV("10000001"), nullptr);
    EXPECT_TRUE(unreadable.trace().empty());
    // An unreadable serial is no empty serial.
    EXPECT_EQ(kq6082_OpenDeviceLV(""), nullptr);
}

TEST_F(SimTest, InstrumentSeesSetUpAtOpenAndFarewellAtClose) {
    sim::Instrument &instrument = bus.add("10000001");
    DeviceHandle *handle = kq6082_OpenDevice("10000001");
    ASSERT_NE(handle->usb_handle, nullptr);
    ASSERT_NE(handle->usb_context, nullptr);

    auto trace = instrument.trace();
    ASSERT_EQ(trace.size(), 6u);
    EXPECT_EQ(trace[0].event, Event::kReset);
    EXPECT_EQ(trace[1].event, Event::kSetConfiguration);
    EXPECT_EQ(trace[1].value, 1);
    EXPECT_EQ(trace[2].event, Event::kClaimInterface);
    EXPECT_EQ(trace[2].value, 0);
    EXPECT_EQ(trace[3].event, Event::kSetInterface);
    EXPECT_EQ(trace[3].value, 0);
    EXPECT_EQ(trace[3].alt, 1);
    EXPECT_EQ(trace[4].event, Event::kOut);
    EXPECT_EQ(trace[4].data, Command({0x02, 0x01}));
    EXPECT_EQ(trace[5].event, Event::kIn);

    instrument.clear_trace();
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
    trace = instrument.trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].event, Event::kOut);
    EXPECT_EQ(trace[0].data, Command({0x02, 0x00}));
    EXPECT_EQ(trace[1].event, Event::kIn);
    EXPECT_EQ(trace[2].event, Event::kReleaseInterface);
    EXPECT_EQ(trace[2].value, 0);
}

TEST_F(SimTest, OpenInstrumentKeepsWorkingAcrossOpensOfOthers) {
    sim::Instrument &a = bus.add("10000001");
    sim::Instrument &b = bus.add("10000002");
    DeviceHandle *first = kq6082_OpenDeviceLV("10000001");
    DeviceHandle *second = kq6082_OpenDeviceLV("10000002");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(kq6082_RegWrite(first, 0x14, 1), KQ6082_OK);
    EXPECT_EQ(kq6082_RegWrite(second, 0x14, 0), KQ6082_OK);
    EXPECT_EQ(a.last_written(0x14), 1u);
    EXPECT_EQ(b.last_written(0x14), 0u);
    EXPECT_EQ(kq6082_CloseDevice(first), KQ6082_OK);
    EXPECT_EQ(kq6082_CloseDevice(second), KQ6082_OK);
}

// Each handle has its own USB context, so two threads may each drive their
// own instrument at the same time.
TEST_F(SimTest, SeparateHandlesWorkFromSeparateThreads) {
    bus.add("10000001");
    bus.add("10000002");
    const auto drive = [](const char *serial, std::uint8_t path, int *failures) {
        DeviceHandle *handle = kq6082_OpenDeviceLV(serial);
        if (handle == nullptr || handle == KQ6082_OPEN_NO_MEMORY) {
            ++*failures;
            return;
        }
        for (int i = 0; i < 50; ++i) {
            std::uint8_t data = 0;
            const auto address = static_cast<std::uint16_t>(path * 0x100 + i);
            if (kq6082_WriteUserEeprom(handle, address, static_cast<std::uint8_t>(i + path)) != 0 ||
                kq6082_ReadUserEeprom(handle, address, &data) != 0 || data != i + path)
                ++*failures;
        }
        if (kq6082_CloseDevice(handle) != KQ6082_OK) ++*failures;
    };
    int failures_a = 0, failures_b = 0;
    std::thread a(drive, "10000001", 1, &failures_a);
    std::thread b(drive, "10000002", 2, &failures_b);
    a.join();
    b.join();
    EXPECT_EQ(failures_a, 0);
    EXPECT_EQ(failures_b, 0);
}

TEST_F(SimTest, CloseRefusesWhatIsNoOpenInstrument) {
    EXPECT_EQ(kq6082_CloseDevice(nullptr), KQ6082_ERR_USB);
    EXPECT_EQ(kq6082_CloseDevice(NoMemoryHandle()), KQ6082_ERR_USB);
    DeviceHandle *failed = kq6082_OpenDevice("10000001");
    EXPECT_EQ(kq6082_CloseDevice(failed), KQ6082_ERR_USB);
    std::free(failed);
}

}  // namespace
}  // namespace kq6082::test
