#include "library_instrument.h"

#include <cstdlib>

#include "logging.h"

namespace kq6082::scpid {
namespace {

constexpr int32_t kLibusbNoDevice = -4;  // LIBUSB_ERROR_NO_DEVICE
constexpr const char *kProgram = "kq6082-scpid";

}  // namespace

LibraryInstrument::LibraryInstrument(std::string serial) : serial_(std::move(serial)) {}

LibraryInstrument::~LibraryInstrument() {
    Close();
}

LibraryInstrument::OpenResult LibraryInstrument::Open() {
    if (handle_) return OpenResult::kOpened;
    auto lock =
        std::make_unique<core::InstrumentLock>(core::InstrumentLock::Take(serial_, kProgram));
    if (lock->state() == core::InstrumentLock::State::kBusy) {
        busy_holder_ = lock->Describe(serial_);
        return OpenResult::kBusy;
    }
    if (!lock->held()) Log(LogLevel::kWarning, lock->Describe(serial_) + "; serving it unlocked");
    DeviceHandle *handle = kq6082_OpenDeviceLV(serial_.c_str());
    if (handle == KQ6082_OPEN_NO_MEMORY || handle == nullptr) return OpenResult::kNotFound;
    handle_ = handle;
    lock_ = std::move(lock);
    Log(LogLevel::kInfo, "instrument " + serial_ + " opened");
    return OpenResult::kOpened;
}

void LibraryInstrument::Close() {
    if (handle_) {
        // Fails only for a record the library does not know; ours is open.
        kq6082_CloseDevice(handle_);
        handle_ = nullptr;
        Log(LogLevel::kInfo, "instrument " + serial_ + " closed");
    }
    lock_.reset();  // after the close, as every program of ours does
}

int32_t LibraryInstrument::Reopen() {
    Close();
    return Open() == OpenResult::kOpened ? KQ6082_OK : KQ6082_ERR_USB;
}

int32_t LibraryInstrument::Track(int32_t status) {
    if (status == KQ6082_ERR_TRANSFER && kq6082_LastUsbError() == kLibusbNoDevice) {
        Log(LogLevel::kWarning, "instrument " + serial_ + " unplugged");
        Close();
        return KQ6082_ERR_USB;
    }
    return status;
}

int32_t LibraryInstrument::InitDevice(uint8_t mode) {
    return Track(kq6082_InitDevice(handle_, mode));
}
int32_t LibraryInstrument::SetFrequency(uint64_t hertz) {
    return Track(kq6082_SetFrequency(handle_, hertz));
}
int32_t LibraryInstrument::SetRfGain(float decibels) {
    return Track(kq6082_SetRfGain(handle_, decibels));
}
int32_t LibraryInstrument::SetRfAmplifier(uint8_t enable) {
    return Track(kq6082_SetRfAmplifier(handle_, enable));
}
int32_t LibraryInstrument::SetRfPath(uint8_t path) {
    return Track(kq6082_SetRfPath(handle_, path));
}
int32_t LibraryInstrument::SetLoOut(uint8_t enable) {
    return Track(kq6082_SetLoOut(handle_, enable));
}
int32_t LibraryInstrument::SetRfAttenuation(uint8_t first, uint8_t second) {
    return Track(kq6082_SetRfAttenuation(handle_, first, second));
}
int32_t LibraryInstrument::SetRfFilter(uint8_t filter) {
    return Track(kq6082_SetRfFilter(handle_, filter));
}
int32_t LibraryInstrument::SetLoFilter(uint8_t filter) {
    return Track(kq6082_SetLoFilter(handle_, filter));
}
int32_t LibraryInstrument::SetDcOffsetDac(uint8_t selector, uint16_t code) {
    return Track(kq6082_SetDcOffsetDac(handle_, selector, code));
}
int32_t LibraryInstrument::SetLinearityDac(uint8_t selector, uint16_t code) {
    return Track(kq6082_SetLinearityDac(handle_, selector, code));
}
int32_t LibraryInstrument::StoreCurrentState() {
    return Track(kq6082_StoreCurrentState(handle_));
}
int32_t LibraryInstrument::WriteUserEeprom(uint32_t address, uint8_t data) {
    return Track(kq6082_WriteUserEeprom(handle_, address, data));
}
int32_t LibraryInstrument::GetDeviceStatus(DeviceStatus &status) {
    return Track(kq6082_GetDeviceStatus(handle_, &status));
}
int32_t LibraryInstrument::GetTemperature(float &celsius) {
    return Track(kq6082_GetTemperature(handle_, &celsius));
}
int32_t LibraryInstrument::ReadCalEeprom(uint16_t address, uint8_t &data) {
    return Track(kq6082_ReadCalEeprom(handle_, address, &data));
}
int32_t LibraryInstrument::ReadUserEeprom(uint16_t address, uint8_t &data) {
    return Track(kq6082_ReadUserEeprom(handle_, address, &data));
}
int32_t LibraryInstrument::GetDeviceInfo(DeviceInfo &info) {
    // Reports 0 whatever its reads gave; an unplug shows in the next call.
    return Track(kq6082_GetDeviceInfo(handle_, &info));
}
int32_t LibraryInstrument::FetchRfParams(RfParams &params) {
    return Track(kq6082_FetchRfParams(handle_, &params));
}
int32_t LibraryInstrument::RegWrite(uint8_t reg, uint64_t value) {
    return Track(kq6082_RegWrite(handle_, reg, value));
}
int32_t LibraryInstrument::RegRead(uint8_t reg, uint64_t argument, uint64_t &result) {
    return Track(kq6082_RegRead(handle_, reg, argument, &result));
}
int32_t LibraryInstrument::Exchange(std::vector<uint8_t> &command, std::vector<uint8_t> &reply) {
    return Track(
        UsbTransfer(handle_, static_cast<int32_t>(command.size()), command.data(), reply.data()));
}

}  // namespace kq6082::scpid
