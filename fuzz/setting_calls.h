// The settings as the fuzzer calls them: each takes its arguments from the
// input and says which outcomes the header allows besides -1 and -2.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>

#include "kq6082.h"

namespace kq6082::fuzz {

struct SettingOutcome {
    int32_t status;
    int32_t refused = 0;
    int32_t on_success = KQ6082_OK;
};
using SettingCall = SettingOutcome (*)(DeviceHandle *, FuzzedDataProvider &);
struct SettingEntry {
    const char *name;
    SettingCall call;
};

inline uint8_t Byte(FuzzedDataProvider &in) {
    return in.ConsumeIntegral<uint8_t>();
}
inline uint16_t Word(FuzzedDataProvider &in) {
    return in.ConsumeIntegral<uint16_t>();
}

inline constexpr SettingEntry kSettings[] = {
    {"kq6082_InitDevice",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         return {kq6082_InitDevice(h, Byte(in))};
     }},
    {"kq6082_SetFrequency",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const auto hz = in.ConsumeIntegral<uint64_t>();
         const uint64_t written = hz > 6100000000u ? 6100000000u : hz;
         return {kq6082_SetFrequency(h, hz), 0,
                 written > 6000000000u ? KQ6082_ERR_FREQUENCY_RANGE : KQ6082_OK};
     }},
    {"kq6082_SetRfGain",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const auto bits = in.ConsumeIntegral<uint32_t>();  // any float, NaN and infinities too
         float gain;
         std::memcpy(&gain, &bits, sizeof gain);
         return {kq6082_SetRfGain(h, gain)};
     }},
    {"kq6082_SetRfAmplifier",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         return {kq6082_SetRfAmplifier(h, Byte(in))};
     }},
    {"kq6082_SetRfPath",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         return {kq6082_SetRfPath(h, Byte(in))};
     }},
    {"kq6082_SetLoOut",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         return {kq6082_SetLoOut(h, Byte(in))};
     }},
    {"kq6082_SetRfAttenuation",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const uint8_t first = Byte(in);
         return {kq6082_SetRfAttenuation(h, first, Byte(in))};
     }},
    {"kq6082_SetRfFilter",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         return {kq6082_SetRfFilter(h, Byte(in))};
     }},
    {"kq6082_SetLoFilter",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         return {kq6082_SetLoFilter(h, Byte(in))};
     }},
    {"kq6082_SetDcOffsetDac",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const uint8_t selector = Byte(in);
         return {kq6082_SetDcOffsetDac(h, selector, Word(in))};
     }},
    {"kq6082_SetLinearityDac",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const uint8_t selector = Byte(in);
         return {kq6082_SetLinearityDac(h, selector, Word(in))};
     }},
    {"kq6082_StoreCurrentState",
     [](DeviceHandle *h, FuzzedDataProvider &) -> SettingOutcome {
         return {kq6082_StoreCurrentState(h)};
     }},
    {"kq6082_WriteUserEeprom",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         // Mostly valid addresses, sometimes any 32-bit one.
         const auto address =
             (Byte(in) & 1) ? in.ConsumeIntegral<uint32_t>() : static_cast<uint32_t>(Word(in));
         return {kq6082_WriteUserEeprom(h, address, Byte(in)),
                 address > 0x7FFF ? KQ6082_ERR_EEPROM_ADDRESS : 0};
     }},
};

inline constexpr std::size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

}  // namespace kq6082::fuzz
