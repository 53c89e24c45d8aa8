// Opening and closing: which instrument an open picks, what the instrument
// sees at open and close, and the outcomes when nothing is found.
#include <cstdlib>
#include <thread>

#include "ignored_devices.h"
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
    EXPECT_EQ(second.commands(), std::vector<Bytes>{Packet({0x02, 0x01})});
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
}

// Each alone on the bus, so that nothing else could be what the open found.
TEST_F(SimTest, DevicesThatAreNoUsableInstrumentAreNeverOpened) {
    for (const IgnoredDevice &device : IgnoredDevices("10000001")) {
        SCOPED_TRACE(device.why);
        sim::Instrument &ignored = bus.add(device.options);
        EXPECT_EQ(kq6082_OpenDeviceLV("10000001"), nullptr);
        // An unreadable serial is no empty serial.
        EXPECT_EQ(kq6082_OpenDeviceLV(""), nullptr);
        // At most the serial was read: no reset, claim or command.
        EXPECT_TRUE(ignored.trace().empty());
        if (!device.probed) {
            EXPECT_EQ(ignored.opens(), 0u);
        }
        ignored.unplug();
    }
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
    EXPECT_EQ(trace[4].data, Packet({0x02, 0x01}));
    EXPECT_EQ(trace[5].event, Event::kIn);

    instrument.clear_trace();
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
    trace = instrument.trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].event, Event::kOut);
    EXPECT_EQ(trace[0].data, Packet({0x02, 0x00}));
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

// The open resets the instrument and ignores a failed claim, so opening one
// that is already open breaks the first handle for good. Under the
// simulator the first handle keeps interface 0 claimed, so the second
// handle's claim fails and it cannot transfer either. Both still close, and
// a fresh open afterwards works.
TEST_F(SimTest, OpeningAnOpenInstrumentAgainBreaksTheFirstHandle) {
    sim::Instrument &instrument = bus.add("10000001");
    DeviceHandle *first = kq6082_OpenDeviceLV("10000001");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(kq6082_SetRfPath(first, 1), KQ6082_OK);

    instrument.clear_trace();
    DeviceHandle *second = kq6082_OpenDeviceLV("10000001");
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, NoMemoryHandle());
    const auto trace = instrument.trace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[0].event, Event::kReset);
    EXPECT_EQ(trace[2].event, Event::kClaimInterface);
    EXPECT_NE(trace[2].status, 0);  // the first handle holds the interface

    EXPECT_EQ(kq6082_SetRfPath(first, 0), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_SetRfPath(first, 0), KQ6082_ERR_TRANSFER);  // not just once
    EXPECT_EQ(kq6082_SetRfPath(second, 0), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(instrument.last_written(REG_RF_PATH), 1u);

    EXPECT_EQ(kq6082_CloseDevice(first), KQ6082_OK);
    EXPECT_EQ(kq6082_CloseDevice(second), KQ6082_OK);
    ASSERT_TRUE(instrument.wait_for_open_handles(0));
    DeviceHandle *again = kq6082_OpenDeviceLV("10000001");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kq6082_SetRfPath(again, 0), KQ6082_OK);
    EXPECT_EQ(kq6082_CloseDevice(again), KQ6082_OK);
}

// An instrument unplugged while open is closed all the same: the close
// reports success and releases the device node, the context and the record
// (the fixture checks the node; the sanitizer and valgrind builds the rest).
TEST_F(SimTest, CloseAfterAnUnplugReleasesEverything) {
    const struct {
        const char *name;
        const char *serial;
        bool during_transaction;
    } cases[] = {
        {"unplugged while idle", "10000001", false},
        {"unplugged during a transaction", "10000002", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Instrument &instrument = bus.add(c.serial);
        DeviceHandle *handle = kq6082_OpenDeviceLV(c.serial);
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(handle, NoMemoryHandle());
        if (c.during_transaction) {
            instrument.inject(sim::Fault::kUnplugDuring);
            EXPECT_EQ(kq6082_SetRfPath(handle, 1), KQ6082_ERR_TRANSFER);
        } else {
            instrument.unplug();
        }
        ASSERT_FALSE(instrument.plugged());
        EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
        EXPECT_TRUE(instrument.wait_for_open_handles(0, std::chrono::seconds(10)));
    }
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
