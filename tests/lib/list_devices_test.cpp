// The bounded search: never more than `capacity` entries written, and the
// count of every attached instrument returned so a caller can size its array.
#include <array>
#include <cstring>
#include <string>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

constexpr char kUntouched = '\x5A';
using SerialEntry = char[9];

TEST_F(SimTest, ListDevicesWritesAtMostCapacityAndCountsAll) {
    for (const char *serial : {"10000001", "12345", "10000003"}) bus.add(serial);

    struct Case {
        int32_t capacity;
        int32_t written;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{5, 3}, Case{-4, 0}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        std::array<std::array<char, 9>, 6> storage;
        for (auto &entry : storage) entry.fill(kUntouched);
        auto *serials = reinterpret_cast<SerialEntry *>(storage.data());
        EXPECT_EQ(kq6082_ListDevices(serials, c.capacity), 3);
        const std::array<char, 9> expected[] = {
            {'1', '0', '0', '0', '0', '0', '0', '1', 0},
            {'1', '2', '3', '4', '5', 0, 0, 0, 0},  // padded with zeros, as strncpy with 9
            {'1', '0', '0', '0', '0', '0', '0', '3', 0},
        };
        for (int32_t i = 0; i < c.written; ++i) EXPECT_EQ(storage[i], expected[i]) << i;
        for (std::size_t i = static_cast<std::size_t>(c.written); i < storage.size(); ++i)
            EXPECT_EQ(storage[i][0], kUntouched) << "entry " << i << " written";
    }
}

TEST_F(SimTest, ListDevicesAsksForTheCountWithoutAnArray) {
    EXPECT_EQ(kq6082_ListDevices(nullptr, 0), 0);
    bus.add("10000001");
    bus.add("10000002");
    EXPECT_EQ(kq6082_ListDevices(nullptr, 0), 2);
    EXPECT_EQ(kq6082_ListDevices(nullptr, 1), KQ6082_ERR_POINTER);
}

// More instruments than the old array form's usual 32 entries: the bounded
// form lists what fits and says how many there are.
TEST_F(SimTest, ListDevicesWithMoreInstrumentsThanRoom) {
    for (int i = 0; i < 33; ++i) bus.add(std::to_string(40000001 + i));
    std::array<std::array<char, 9>, 33> storage;
    auto *serials = reinterpret_cast<SerialEntry *>(storage.data());
    ASSERT_EQ(kq6082_ListDevices(serials, 32), 33);
    EXPECT_STREQ(serials[31], "40000032");
    ASSERT_EQ(kq6082_ListDevices(serials, 33), 33);
    EXPECT_STREQ(serials[32], "40000033");
}

}  // namespace
}  // namespace kq6082::test
