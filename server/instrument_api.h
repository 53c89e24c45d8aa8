// The library's operations as the command tree calls them. The server's
// implementation forwards to libkq6082 on an open handle; tests put a
// recorder in its place. Every call returns the library's status: 0, or
// KQ6082_ERR_* (-1 here also when the instrument is missing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kq6082.h"

namespace kq6082::scpid {

class InstrumentApi {
  public:
    virtual ~InstrumentApi() = default;

    // The instrument is open and usable (false when unplugged or not yet found).
    virtual bool Present() = 0;
    // Not present: tries to find and open it now; true when it is open.
    virtual bool Reconnect() { return false; }
    // Before a setting is answered from memory: makes sure the instrument is still the one
    // it was set on (an unplugged or re-plugged one has lost its settings).
    virtual void Confirm() {}
    // The serial number the open instrument itself reports; empty when unknown.
    virtual std::string ReportedSerial() { return {}; }
    // libusb's error behind the last call that failed (LIBUSB_ERROR_*), 0 when none.
    virtual int32_t LastUsbError() { return 0; }
    // Closes and opens the instrument again (the open resets it).
    virtual int32_t Reopen() = 0;

    virtual int32_t InitDevice(uint8_t mode) = 0;
    virtual int32_t SetFrequency(uint64_t hertz) = 0;
    virtual int32_t SetRfGain(float decibels) = 0;
    virtual int32_t SetRfAmplifier(uint8_t enable) = 0;
    virtual int32_t SetRfPath(uint8_t path) = 0;
    virtual int32_t SetLoOut(uint8_t enable) = 0;
    virtual int32_t SetRfAttenuation(uint8_t first, uint8_t second) = 0;
    virtual int32_t SetRfFilter(uint8_t filter) = 0;
    virtual int32_t SetLoFilter(uint8_t filter) = 0;
    virtual int32_t SetDcOffsetDac(uint8_t selector, uint16_t code) = 0;
    virtual int32_t SetLinearityDac(uint8_t selector, uint16_t code) = 0;
    virtual int32_t StoreCurrentState() = 0;
    virtual int32_t WriteUserEeprom(uint32_t address, uint8_t data) = 0;

    virtual int32_t GetDeviceStatus(DeviceStatus &status) = 0;
    virtual int32_t GetTemperature(float &celsius) = 0;
    virtual int32_t ReadCalEeprom(uint16_t address, uint8_t &data) = 0;
    virtual int32_t ReadUserEeprom(uint16_t address, uint8_t &data) = 0;
    virtual int32_t GetDeviceInfo(DeviceInfo &info) = 0;
    virtual int32_t FetchRfParams(RfParams &params) = 0;

    // Block transfers, byte by byte as the library sends them; `cancelled` is asked
    // before each byte and stops the transfer (KQ6082_ERR_CANCELLED). `bytes` gets what was
    // read, also on failure; `done` the bytes written.
    virtual int32_t ReadEepromBlock(int32_t eeprom, uint32_t address, uint32_t count,
                                    std::string &bytes, const std::function<bool()> &cancelled) = 0;
    virtual int32_t WriteUserEepromBlock(uint32_t address, const std::string &bytes,
                                         const std::function<bool()> &cancelled,
                                         uint32_t &done) = 0;

    // kq6082_RunSweep: `step` is called after each step (a false return stops the run);
    // `done` gets the steps completed.
    virtual int32_t RunSweep(const std::vector<KQ6082SweepPoint> &points, uint32_t passes,
                             const std::function<bool(const KQ6082SweepStep &)> &step,
                             uint32_t &done) {
        (void)points, (void)passes, (void)step;
        done = 0;
        return KQ6082_ERR_USB;
    }

    virtual int32_t RegWrite(uint8_t reg, uint64_t value) = 0;
    virtual int32_t RegRead(uint8_t reg, uint64_t argument, uint64_t &result) = 0;
    virtual int32_t Exchange(std::vector<uint8_t> &command, std::vector<uint8_t> &reply) = 0;
};

}  // namespace kq6082::scpid
