// The settings as the fuzzer calls them: each takes its arguments from the
// input (their edges favoured, value_edges.h), calls the library, and says
// which outcomes the header allows besides -1 and -2 and which command the
// instrument must receive (wire_reference.h, the fuzzer's own encodings).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kq6082.h"
#include "value_edges.h"
#include "wire_reference.h"

namespace kq6082::fuzz {

inline uint8_t Byte(FuzzedDataProvider &in) {
    return PickEdgy(in, kByteEdges);
}
inline uint16_t Word(FuzzedDataProvider &in) {
    return PickEdgy(in, kWordEdges);
}

// A call's arguments, kept as they are and put into words only for a
// finding or the log (formatting them for every call would cost more than
// the call).
struct Arguments {
    uint64_t numbers[2] = {};
    std::size_t count = 0;
    bool is_gain = false;
    float gain = 0;

    // Numbers in decimal and hexadecimal, a gain with its bit pattern.
    std::string Text() const {
        char one[64];
        if (is_gain) {
            uint32_t bits;
            std::memcpy(&bits, &gain, sizeof bits);
            std::snprintf(one, sizeof one, "%.9g (bits 0x%08x)", static_cast<double>(gain),
                          static_cast<unsigned>(bits));
            return one;
        }
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            std::snprintf(one, sizeof one, "%s%llu (0x%llx)", i == 0 ? "" : ", ",
                          static_cast<unsigned long long>(numbers[i]),
                          static_cast<unsigned long long>(numbers[i]));
            text += one;
        }
        return text;
    }
};

inline Arguments Numbers() {
    return {};
}
inline Arguments Numbers(uint64_t first) {
    return {{first, 0}, 1};
}
inline Arguments Numbers(uint64_t first, uint64_t second) {
    return {{first, second}, 2};
}
inline Arguments Gain(float gain) {
    return {{0, 0}, 0, true, gain};
}

struct SettingOutcome {
    int32_t status;
    int32_t refused = 0;             // refused before anything is sent with this
    int32_t on_success = KQ6082_OK;  // what a completed write returns
    wire::Packet expected{};         // the command the instrument must receive
    Arguments arguments;             // the call's arguments, for a finding
};
using SettingCall = SettingOutcome (*)(DeviceHandle *, FuzzedDataProvider &);
struct SettingEntry {
    const char *name;
    SettingCall call;
};

// A switch-like setting: bit 0 of the byte goes out.
template <int32_t (*Set)(DeviceHandle *, uint8_t) noexcept, uint8_t Reg>
SettingOutcome Switch(DeviceHandle *h, FuzzedDataProvider &in) {
    const uint8_t value = Byte(in);
    return {Set(h, value), 0, KQ6082_OK, wire::Write(Reg, value & 1u), Numbers(value)};
}

// A byte setting: the byte goes out as it is.
template <int32_t (*Set)(DeviceHandle *, uint8_t) noexcept, uint8_t Reg>
SettingOutcome Whole(DeviceHandle *h, FuzzedDataProvider &in) {
    const uint8_t value = Byte(in);
    return {Set(h, value), 0, KQ6082_OK, wire::Write(Reg, value), Numbers(value)};
}

// A DAC: the selector byte, then the 16-bit code.
template <int32_t (*Set)(DeviceHandle *, uint8_t, uint16_t) noexcept, uint8_t Reg>
SettingOutcome Dac(DeviceHandle *h, FuzzedDataProvider &in) {
    const uint8_t selector = Byte(in);
    const uint16_t code = Word(in);
    return {Set(h, selector, code), 0, KQ6082_OK,
            wire::Write(Reg, (uint64_t{selector} << 16) | code), Numbers(selector, code)};
}

inline const SettingEntry kSettings[] = {
    {"kq6082_InitDevice", Switch<kq6082_InitDevice, REG_INIT_DEVICE>},
    {"kq6082_SetFrequency",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const uint64_t hz = PickEdgy(in, kFrequencyEdges);
         const uint64_t sent = wire::FrequencySent(hz);
         return {kq6082_SetFrequency(h, hz), 0, wire::FrequencyStatus(sent),
                 wire::Write(REG_FREQUENCY, sent), Numbers(hz)};
     }},
    {"kq6082_SetRfGain",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const float gain = PickGain(in);
         return {kq6082_SetRfGain(h, gain), 0, KQ6082_OK,
                 wire::Write(REG_RF_GAIN, wire::GainCode(gain)), Gain(gain)};
     }},
    {"kq6082_SetRfAmplifier", Switch<kq6082_SetRfAmplifier, REG_RF_AMPLIFIER>},
    {"kq6082_SetRfPath", Switch<kq6082_SetRfPath, REG_RF_PATH>},
    {"kq6082_SetLoOut", Switch<kq6082_SetLoOut, REG_LO_OUT>},
    {"kq6082_SetRfAttenuation",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const uint8_t first = Byte(in);
         const uint8_t second = Byte(in);
         return {kq6082_SetRfAttenuation(h, first, second), 0, KQ6082_OK,
                 wire::Write(REG_RF_ATTENUATION, (uint64_t{first} << 8) | second),
                 Numbers(first, second)};
     }},
    {"kq6082_SetRfFilter", Whole<kq6082_SetRfFilter, REG_RF_FILTER>},
    {"kq6082_SetLoFilter", Whole<kq6082_SetLoFilter, REG_LO_FILTER>},
    {"kq6082_SetDcOffsetDac", Dac<kq6082_SetDcOffsetDac, REG_DC_OFFSET_DAC>},
    {"kq6082_SetLinearityDac", Dac<kq6082_SetLinearityDac, REG_LINEARITY_DAC>},
    {"kq6082_StoreCurrentState",
     [](DeviceHandle *h, FuzzedDataProvider &) -> SettingOutcome {
         return {kq6082_StoreCurrentState(h), 0, KQ6082_OK, wire::Write(REG_STORE_STATE, 0),
                 Numbers()};
     }},
    {"kq6082_WriteUserEeprom",
     [](DeviceHandle *h, FuzzedDataProvider &in) -> SettingOutcome {
         const uint32_t address = PickEdgy(in, kEepromAddressEdges);
         const uint8_t data = Byte(in);
         return {kq6082_WriteUserEeprom(h, address, data),
                 address >= KQ6082_USER_EEPROM_SIZE ? KQ6082_ERR_EEPROM_ADDRESS : 0, KQ6082_OK,
                 wire::Write(REG_USER_EEPROM_WRITE, (uint64_t{address} << 8) | data),
                 Numbers(address, data)};
     }},
};

inline constexpr std::size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

}  // namespace kq6082::fuzz
