// Device search in both forms: what is listed, what is written to the
// caller's buffers, and that the instruments see nothing but the serial read.
#include <array>
#include <cstring>
#include <string>

#include "ignored_devices.h"
#include "instrument_test.h"

namespace kq6082::test {
namespace {

constexpr char kUntouched = '\x5A';

// Entries of 12 bytes, so a write past the 9 bytes an entry may take shows.
struct SerialArray {
    SerialArray() {
        for (auto &entry : storage) entry.fill(kUntouched);
        for (std::size_t i = 0; i < storage.size(); ++i) pointers[i] = storage[i].data();
    }
    std::string Text(std::size_t i) const { return std::string(storage[i].data()); }
    std::array<std::array<char, 12>, 32> storage;
    std::array<char *, 32> pointers;
};

TEST_F(SimTest, TwoInstrumentsInBothForms) {
    bus.add("10000001");
    bus.add("10000002");

    SerialArray serials;
    EXPECT_EQ(kq6082_SearchDevices(serials.pointers.data()), 2);
    EXPECT_EQ(serials.Text(0), "10000001");
    EXPECT_EQ(serials.Text(1), "10000002");
    EXPECT_EQ(serials.storage[2][0], kUntouched);

    char joined[200];
    std::memset(joined, kUntouched, sizeof joined);
    EXPECT_EQ(kq6082_SearchDevicesLV(joined), 2);
    EXPECT_STREQ(joined, "1000000110000002");
    EXPECT_EQ(joined[17], kUntouched);
}

// Each entry gets exactly 9 bytes, as strncpy with 9 does.
TEST_F(SimTest, ArrayEntriesArePaddedWithZerosToNineBytes) {
    bus.add("12345");
    bus.add("123456789AB");  // read as its first 8 characters
    SerialArray serials;
    ASSERT_EQ(kq6082_SearchDevices(serials.pointers.data()), 2);
    const std::array<char, 12> short_entry = {'1', '2', '3', '4',        '5',        0,
                                              0,   0,   0,   kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(serials.storage[0], short_entry);
    const std::array<char, 12> long_entry = {'1', '2', '3', '4',        '5',        '6',
                                             '7', '8', 0,   kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(serials.storage[1], long_entry);
}

TEST_F(SimTest, EmptyBusWritesNothingOrAnEmptyString) {
    SerialArray serials;
    EXPECT_EQ(kq6082_SearchDevices(serials.pointers.data()), 0);
    EXPECT_EQ(serials.storage[0][0], kUntouched);

    char joined[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(kq6082_SearchDevicesLV(joined), 0);
    EXPECT_EQ(joined[0], '\0');
    EXPECT_EQ(joined[1], kUntouched);
}

TEST_F(SimTest, OnlyUsableInstrumentsAreListed) {
    std::vector<sim::Instrument *> foreign;
    for (const IgnoredDevice &device : IgnoredDevices("20000001")) {
        sim::Instrument &ignored = bus.add(device.options);
        if (!device.probed) foreign.push_back(&ignored);
    }
    bus.add("10000003");

    SerialArray serials;
    EXPECT_EQ(kq6082_SearchDevices(serials.pointers.data()), 1);
    EXPECT_EQ(serials.Text(0), "10000003");
    EXPECT_EQ(serials.storage[1][0], kUntouched);
    char joined[160];
    EXPECT_EQ(kq6082_SearchDevicesLV(joined), 1);
    EXPECT_STREQ(joined, "10000003");
    for (const sim::Instrument *instrument : bus.instruments())
        EXPECT_TRUE(instrument->trace().empty()) << int{instrument->device_address()};
    for (const sim::Instrument *instrument : foreign) EXPECT_EQ(instrument->opens(), 0u);
}

// Twenty 8-character serials do not fit the 159 characters of the
// concatenated form: 19 whole serials, then none at all, not even a short
// one that would still fit in the space left, so the string never holds a
// tail out of order. Nothing is written past 160 bytes, and every
// instrument is counted.
TEST_F(SimTest, ConcatenatedFormStopsAt160BytesButCountsAll) {
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string serial = std::to_string(30000001 + i);
        bus.add(serial);
        if (i < 19) expected += serial;
    }
    bus.add("1234567");  // 152 + 7 characters would fit
    std::array<char, 160 + 64> guarded;
    guarded.fill(kUntouched);
    EXPECT_EQ(kq6082_SearchDevicesLV(guarded.data()), 21);
    EXPECT_EQ(std::string(guarded.data()), expected);
    for (std::size_t i = 160; i < guarded.size(); ++i)
        ASSERT_EQ(guarded[i], kUntouched) << "byte " << i;

    SerialArray serials;
    EXPECT_EQ(kq6082_SearchDevices(serials.pointers.data()), 21);
    EXPECT_EQ(serials.Text(19), "30000020");
    EXPECT_EQ(serials.Text(20), "1234567");
}

TEST_F(SimTest, SearchOnlyReadsSerialsAndLeavesOpenHandlesWorking) {
    sim::Instrument &a = bus.add("10000001");
    sim::Instrument &b = bus.add("10000002");
    DeviceHandle *handle = kq6082_OpenDeviceLV("10000002");
    ASSERT_NE(handle, nullptr);
    b.clear_trace();

    SerialArray serials;
    char joined[160];
    EXPECT_EQ(kq6082_SearchDevices(serials.pointers.data()), 2);
    EXPECT_EQ(kq6082_SearchDevicesLV(joined), 2);
    EXPECT_TRUE(a.trace().empty());
    EXPECT_TRUE(b.trace().empty());

    EXPECT_EQ(kq6082_SetRfPath(handle, 1), KQ6082_OK);
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
}

TEST_F(SimTest, NullBuffersDoNotCrash) {
    bus.add("10000001");
    bus.add("10000002");
    EXPECT_EQ(kq6082_SearchDevices(nullptr), KQ6082_ERR_POINTER);
    EXPECT_EQ(kq6082_SearchDevicesLV(nullptr), KQ6082_ERR_POINTER);

    char first[9];
    char *entries[2] = {first, nullptr};
    EXPECT_EQ(kq6082_SearchDevices(entries), KQ6082_ERR_POINTER);
    EXPECT_STREQ(first, "10000001");
}

}  // namespace
}  // namespace kq6082::test
