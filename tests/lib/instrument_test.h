// Fixtures for the library's tests: a simulated bus, and one instrument
// already opened through the library with its trace cleared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kq6082.h"
#include "kq6082/sim.h"
#include "sim_test.h"

namespace kq6082::test {

using Bytes = std::vector<std::uint8_t>;

// An 8-byte command packet: the given leading bytes, then zeros.
inline Bytes Command(std::initializer_list<std::uint8_t> leading) {
    Bytes packet(leading);
    packet.resize(8, 0);
    return packet;
}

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
    void TearDown() override {
        if (handle != nullptr && handle != NoMemoryHandle()) {
            if (kq6082_CloseDevice(handle) != KQ6082_OK) std::free(handle);
        }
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
