// Fixtures for the library's tests: a simulated bus, and one instrument
// already opened through the library with its trace cleared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kq6082.h"
#include "kq6082/sim.h"
#include "packets.h"
#include "sim_test.h"

namespace kq6082::test {

// The handle values that do not stand for an open instrument.
inline DeviceHandle *NoMemoryHandle() {
    return KQ6082_OPEN_NO_MEMORY;
}

class OpenInstrumentTest : public SimTest {
  protected:
    void SetUp() override {
        instrument = &bus.add("10000001");
        handle = kq6082_OpenDevice("10000001");
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(handle, NoMemoryHandle());
        ASSERT_NE(handle->usb_handle, nullptr);
        instrument->clear_trace();
    }
    // Closes what the test left open, then checks that no instrument is
    // still open: neither the one opened here nor any the test only probed.
    void TearDown() override {
        if (handle != nullptr && handle != NoMemoryHandle()) {
            if (kq6082_CloseDevice(handle) != KQ6082_OK) std::free(handle);
        }
        SimTest::TearDown();
    }

    // Closes the instrument now; TearDown then has nothing left to do.
    int32_t Close() {
        const int32_t status = kq6082_CloseDevice(handle);
        if (status == KQ6082_OK) handle = nullptr;
        return status;
    }

    sim::Instrument *instrument = nullptr;
    DeviceHandle *handle = nullptr;
};

}  // namespace kq6082::test
