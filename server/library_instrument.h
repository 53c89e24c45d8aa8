// The instrument behind one served serial number, through libkq6082: opens
// it under the instrument lock, notices an unplug and lets it be opened
// again. Used by one thread at a time (its session's worker).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "instrument_api.h"
#include "locked_session.h"

namespace kq6082::scpid {

class LibraryInstrument : public InstrumentApi {
  public:
    enum class OpenResult { kOpened, kNotFound, kBusy };

    explicit LibraryInstrument(std::string serial);
    ~LibraryInstrument() override;  // closes

    // Takes the lock and opens the instrument (a no-op when already open).
    // kBusy: another program holds the lock, which `busy_holder` describes.
    OpenResult Open();
    void Close();
    // Closes with the goodbye's transfers bounded by `farewell_timeout` (a shutdown must
    // not wait a whole transfer timeout more for an instrument that no longer answers).
    void Close(std::chrono::milliseconds farewell_timeout);
    const std::string &busy_holder() const { return busy_holder_; }
    // The serial the open instrument reports (empty while it is not open).
    std::string ReportedSerial() override { return session_ ? session_->serial() : std::string(); }

    bool Present() override { return handle_ != nullptr; }
    int32_t LastUsbError() override;
    int32_t Reopen() override;

    int32_t InitDevice(uint8_t mode) override;
    int32_t SetFrequency(uint64_t hertz) override;
    int32_t SetRfGain(float decibels) override;
    int32_t SetRfAmplifier(uint8_t enable) override;
    int32_t SetRfPath(uint8_t path) override;
    int32_t SetLoOut(uint8_t enable) override;
    int32_t SetRfAttenuation(uint8_t first, uint8_t second) override;
    int32_t SetRfFilter(uint8_t filter) override;
    int32_t SetLoFilter(uint8_t filter) override;
    int32_t SetDcOffsetDac(uint8_t selector, uint16_t code) override;
    int32_t SetLinearityDac(uint8_t selector, uint16_t code) override;
    int32_t StoreCurrentState() override;
    int32_t WriteUserEeprom(uint32_t address, uint8_t data) override;
    int32_t GetDeviceStatus(DeviceStatus &status) override;
    int32_t GetTemperature(float &celsius) override;
    int32_t ReadCalEeprom(uint16_t address, uint8_t &data) override;
    int32_t ReadUserEeprom(uint16_t address, uint8_t &data) override;
    int32_t GetDeviceInfo(DeviceInfo &info) override;
    int32_t FetchRfParams(RfParams &params) override;
    int32_t ReadEepromBlock(int32_t eeprom, uint32_t address, uint32_t count, std::string &bytes,
                            const std::function<bool()> &cancelled) override;
    int32_t WriteUserEepromBlock(uint32_t address, const std::string &bytes,
                                 const std::function<bool()> &cancelled, uint32_t &done) override;
    int32_t RunSweep(const std::vector<KQ6082SweepPoint> &points, uint32_t passes,
                     const std::function<bool(const KQ6082SweepStep &)> &step,
                     uint32_t &done) override;
    int32_t RegWrite(uint8_t reg, uint64_t value) override;
    int32_t RegRead(uint8_t reg, uint64_t argument, uint64_t &result) override;
    int32_t Exchange(std::vector<uint8_t> &command, std::vector<uint8_t> &reply) override;

    // Called after every open (the open resets the instrument) and when the instrument is
    // found unplugged: what was set on it is gone.
    void OnSettingsLost(std::function<void()> handler) { settings_lost_ = std::move(handler); }
    // Not open: tries to open it now (a re-plugged instrument is found at once).
    bool Reconnect() override { return Open() == OpenResult::kOpened; }
    // A status read: one transaction, which finds out an unplug (and re-opens a re-plugged
    // instrument).
    void Confirm() override;

  private:
    // Runs a library call on the handle. When it finds the instrument unplugged, the
    // handle is closed and the instrument opened again: a re-plugged one gets the call;
    // otherwise it answers KQ6082_ERR_USB (-1, "not an open instrument").
    template <typename Operation>
    int32_t Run(Operation operation);
    bool Unplugged(int32_t status) const;

    std::string serial_;
    DeviceHandle *handle_ = nullptr;
    std::unique_ptr<tools::InstrumentSession> session_;
    std::string last_failure_;
    int32_t last_usb_error_ =
        0;  // libusb's error behind the last failed call  // logged once until it changes
    std::string busy_holder_;
    std::function<void()> settings_lost_;
};

}  // namespace kq6082::scpid
