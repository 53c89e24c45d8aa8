// Out of memory: the open functions answer with the pointer value -5 and
// the concatenated search with 0, writing nothing. The program replaces
// calloc and malloc with versions that can be told to fail once, so the
// library's own allocation is the one that fails. (Not built with
// sanitizers, whose runtimes own the allocator.)
#include <cstddef>
#include <cstring>
#include <utility>

#include "instrument_test.h"

extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_malloc(std::size_t);

namespace {
// Per thread: only the test's own thread (the one that calls the library)
// is refused memory, never the emulation's worker threads, which would abort.
thread_local bool fail_next_allocation = false;
}  // namespace

extern "C" void *calloc(std::size_t count, std::size_t size) {
    if (std::exchange(fail_next_allocation, false)) return nullptr;
    return __libc_calloc(count, size);
}

extern "C" void *malloc(std::size_t size) {
    if (std::exchange(fail_next_allocation, false)) return nullptr;
    return __libc_malloc(size);
}

namespace kq6082::test {
namespace {

TEST_F(SimTest, OutOfMemoryIsReportedWithoutTouchingTheBus) {
    sim::Instrument &instrument = bus.add("10000001");

    fail_next_allocation = true;
    EXPECT_EQ(kq6082_OpenDevice("10000001"), NoMemoryHandle());
    fail_next_allocation = true;
    EXPECT_EQ(kq6082_OpenDeviceLV("10000001"), NoMemoryHandle());
    EXPECT_EQ(instrument.opens(), 0u);

    char serials[160];
    std::memset(serials, 'x', sizeof serials);
    fail_next_allocation = true;
    EXPECT_EQ(kq6082_SearchDevicesLV(serials), 0);
    EXPECT_EQ(serials[0], 'x');
    EXPECT_TRUE(instrument.trace().empty());

    // And all is well once memory is back.
    DeviceHandle *handle = kq6082_OpenDeviceLV("10000001");
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle, NoMemoryHandle());
    EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
}

}  // namespace
}  // namespace kq6082::test
