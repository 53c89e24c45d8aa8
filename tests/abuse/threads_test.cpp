// Threads: eight simulated instruments, each driven by a thread of its own
// with a mixed stream of settings and queries, while a ninth thread searches,
// for a bounded time. Every instrument holds values of its own (temperature,
// RF parameters, calibration bytes, EEPROM contents written by its thread),
// so a reply that reached the wrong handle shows. Built with
// -DKQ6082_SANITIZE=thread this is also the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kq6082.h"
#include "sim_test.h"

#ifndef KQ6082_THREADS_SECONDS
#define KQ6082_THREADS_SECONDS 5
#endif

namespace kq6082::test {
namespace {

constexpr int kInstruments = 8;
using Clock = std::chrono::steady_clock;

std::string SerialOf(int k) {
    return "3000000" + std::to_string(k);
}

// What instrument k answers with, distinct per instrument.
uint16_t TemperatureRawOf(int k) {
    return static_cast<uint16_t>(0x0100 + 0x111 * k);
}
uint64_t RfParamOf(int k, int argument) {
    return 0x0100000000ull * static_cast<uint64_t>(k + 1) + 0x10u * argument + 7u;
}
uint8_t CalByteOf(int k, int address) {
    return static_cast<uint8_t>(0x40 + 16 * k + address);
}
float TemperatureOf(uint16_t raw) {
    return static_cast<float>((raw & 0x1FFF) / 8191.0 * 256.0);
}

// Collected by one thread, read after all have joined.
struct Tally {
    long operations = 0;
    std::vector<std::string> faults;  // the first few
    uint64_t last_frequency = 0;
    void Fault(const std::string &what) {
        if (faults.size() < 5) faults.push_back(what);
    }
};

// The stream one thread sends to its own instrument: each step a setting
// and a query whose answer must be this instrument's.
void Drive(int k, Clock::time_point until, Tally &tally) {
    const std::string serial = SerialOf(k);
    DeviceHandle *handle = kq6082_OpenDeviceLV(serial.c_str());
    if (handle == nullptr || handle == KQ6082_OPEN_NO_MEMORY) {
        tally.Fault("cannot open " + serial);
        return;
    }
    const auto check = [&](bool holds, const char *what, long step) {
        if (!holds) tally.Fault(serial + " step " + std::to_string(step) + ": " + what);
    };
    // Every kind of step at least once, however slow the machine (valgrind).
    for (long step = 0; step < 5 || Clock::now() < until; ++step) {
        switch (step % 5) {
            case 0: {
                const uint64_t hz = 1000000000u + 1000u * static_cast<uint64_t>(k) + step;
                check(kq6082_SetFrequency(handle, hz) == KQ6082_OK, "set frequency", step);
                tally.last_frequency = hz;
                float celsius = 0;
                check(kq6082_GetTemperature(handle, &celsius) == KQ6082_OK &&
                          celsius == TemperatureOf(TemperatureRawOf(k)),
                      "temperature of another instrument", step);
                break;
            }
            case 1: {
                // An EEPROM cell only this thread writes, with a value only it uses.
                const auto address = static_cast<uint16_t>(0x100 * k + (step & 0xFF));
                const auto value = static_cast<uint8_t>(step * 7 + k);
                uint8_t read = 0;
                check(kq6082_WriteUserEeprom(handle, address, value) == KQ6082_OK &&
                          kq6082_ReadUserEeprom(handle, address, &read) == KQ6082_OK &&
                          read == value,
                      "user EEPROM cell does not hold what was written", step);
                break;
            }
            case 2: {
                RfParams params{};
                check(kq6082_SetRfGain(handle, 0.25f * k) == KQ6082_OK &&
                          kq6082_FetchRfParams(handle, &params) == KQ6082_OK &&
                          params.q0_value == RfParamOf(k, 0),
                      "RF parameters of another instrument", step);
                break;
            }
            case 3: {
                uint64_t value = 0;
                uint8_t cal = 0;
                const int address = static_cast<int>(step % 8);
                check(kq6082_SetDcOffsetDac(handle, static_cast<uint8_t>(k), 0x1234) == KQ6082_OK &&
                          kq6082_RegRead(handle, REG_RF_PARAMS, 3, &value) == KQ6082_OK &&
                          value == RfParamOf(k, 3) &&
                          kq6082_ReadCalEeprom(handle, static_cast<uint16_t>(0x100 + address),
                                               &cal) == KQ6082_OK &&
                          cal == CalByteOf(k, address),
                      "register or calibration byte of another instrument", step);
                break;
            }
            case 4: {
                DeviceStatus status{};
                check(kq6082_SetRfPath(handle, static_cast<uint8_t>(k & 1)) == KQ6082_OK &&
                          kq6082_GetDeviceStatus(handle, &status) == KQ6082_OK &&
                          status.status_bit0 == (k & 1) && status.status_bit1 == ((k >> 1) & 1) &&
                          status.status_bit2 == ((k >> 2) & 1),
                      "status of another instrument", step);
                break;
            }
        }
        ++tally.operations;
    }
    if (kq6082_CloseDevice(handle) != KQ6082_OK) tally.Fault("close " + serial);
}

// Searches while the others work: every instrument listed, every time.
void Search(Clock::time_point until, Tally &tally) {
    std::set<std::string> expected;
    for (int k = 0; k < kInstruments; ++k) expected.insert(SerialOf(k));
    for (long step = 0; step < 1 || Clock::now() < until; ++step) {
        char storage[kInstruments][9] = {};
        char *serials[kInstruments];
        for (int k = 0; k < kInstruments; ++k) serials[k] = storage[k];
        const int32_t found = kq6082_SearchDevices(serials);
        std::set<std::string> listed;
        for (int k = 0; k < kInstruments && k < found; ++k) listed.insert(storage[k]);
        if (found != kInstruments || listed != expected)
            tally.Fault("search " + std::to_string(step) + " found " + std::to_string(found));
        char joined[160];
        if (kq6082_SearchDevicesLV(joined) != kInstruments || std::strlen(joined) != 64)
            tally.Fault("joined search " + std::to_string(step));
        tally.operations += 2;
    }
}

TEST(ThreadsTest, EightInstrumentsFromEightThreadsWhileSearchingHaveNoCrossTalk) {
    sim::Bus bus;
    std::vector<sim::Instrument *> instruments;
    for (int k = 0; k < kInstruments; ++k) {
        sim::Instrument &instrument = bus.add(SerialOf(k));
        instrument.set_temperature_raw(TemperatureRawOf(k));
        for (int argument = 0; argument < 5; ++argument)
            instrument.set_rf_param(static_cast<uint8_t>(argument), RfParamOf(k, argument));
        std::vector<uint8_t> cal;
        for (int address = 0; address < 8; ++address) cal.push_back(CalByteOf(k, address));
        instrument.set_cal_eeprom(0x100, cal);
        instrument.set_status(static_cast<uint8_t>(k));
        instruments.push_back(&instrument);
    }

    const auto until = Clock::now() + std::chrono::seconds(KQ6082_THREADS_SECONDS);
    std::vector<Tally> tallies(kInstruments + 1);
    std::vector<std::thread> threads;
    for (int k = 0; k < kInstruments; ++k)
        threads.emplace_back(Drive, k, until, std::ref(tallies[k]));
    threads.emplace_back(Search, until, std::ref(tallies[kInstruments]));
    for (std::thread &thread : threads) thread.join();

    long total = 0;
    for (int k = 0; k <= kInstruments; ++k) {
        const Tally &tally = tallies[k];
        total += tally.operations;
        std::printf("%s: %ld operations\n", k < kInstruments ? SerialOf(k).c_str() : "searches",
                    tally.operations);
        EXPECT_GT(tally.operations, 0);
        for (const std::string &fault : tally.faults) ADD_FAILURE() << fault;
        // The instrument kept the last frequency its own thread set.
        if (k < kInstruments) {
            EXPECT_EQ(instruments[k]->last_written(REG_FREQUENCY), tally.last_frequency)
                << SerialOf(k);
            EXPECT_TRUE(instruments[k]->wait_for_open_handles(0)) << SerialOf(k);
        }
    }
    std::printf("%ld operations in %d s\n", total, KQ6082_THREADS_SECONDS);
}

}  // namespace
}  // namespace kq6082::test
