// The fuzzer's own account of what each setting must put on the wire, written
// from the instrument's register rules and the limits in kq6082.h, never by
// calling the library's encoders: the session compares it with the command
// the simulated instrument received, so an encoding fault in the library
// cannot vouch for itself. Where a rule allows it, the computation takes
// another road than the obvious one (the gain's rounding below), so that a
// slip copied from one to the other is less likely.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kq6082.h"

namespace kq6082::fuzz::wire {

// One command packet as it leaves the host: 8 bytes.
using Packet = std::array<uint8_t, 8>;

// Operand bytes of the write registers; 0 for every other number (those are
// refused before anything is sent).
inline unsigned WriteWidth(uint8_t reg) {
    switch (reg) {
        case 0x10:
            return 5;
        case 0x11:
            return 4;
        case 0x13:
            return 2;
        case 0x1A:
        case 0x1B:
        case 0x1F:
        case 0x31:
            return 3;
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x12:
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x1D:
            return 1;
        default:
            return 0;
    }
}

// The register number, the operand's low `width` bytes most significant
// first (higher bits dropped), then zero bytes.
inline Packet Command(uint8_t reg, unsigned width, uint64_t operand) {
    Packet packet{};
    packet[0] = reg;
    for (unsigned k = 0; k < width; ++k)
        packet[1 + k] = static_cast<uint8_t>(operand >> (8 * (width - 1 - k)));
    return packet;
}

// A write register's command for `value`.
inline Packet Write(uint8_t reg, uint64_t value) {
    return Command(reg, WriteWidth(reg), value);
}

// The frequency that goes out: never above the ceiling, no lower limit.
inline uint64_t FrequencySent(uint64_t hertz) {
    return hertz < KQ6082_FREQUENCY_MAX_HZ ? hertz : KQ6082_FREQUENCY_MAX_HZ;
}

// A completed frequency write reports whether what went out is above the
// rated frequency.
inline int32_t FrequencyStatus(uint64_t sent) {
    return sent <= KQ6082_FREQUENCY_RATED_HZ ? KQ6082_OK : KQ6082_ERR_FREQUENCY_RANGE;
}

// The gain's 16-bit sign-magnitude code. The hundredths p = gain * 100 are
// formed in single precision (the instrument's rule: 0.285 is 28.5 there
// and goes out as 29). The rule's two branches, floor(p + 0.5) for gain >= 0
// and floor(0.5 - p) for gain < 0, both round |p| half upward, which for a
// non-negative number is rounding half away from zero: llround(|p|). That is
// exact for any single-precision |p| below 2^38 (p + 0.5 is exact in double
// there). From 2^38 on, a single-precision number is a multiple of 2^15, and
// infinities and NaN do not convert, so the low 15 bits are 0. NaN is not
// below zero: it takes the positive branch.
inline uint16_t GainCode(float gain) {
    volatile float product = gain * 100.0f;
    const double magnitude = std::fabs(static_cast<double>(product));
    uint16_t low = 0;
    if (magnitude < 274877906944.0)  // 2^38; false for NaN
        low = static_cast<uint16_t>(std::llround(magnitude) & 0x7FFF);
    return gain < 0.0f ? static_cast<uint16_t>(low | 0x8000) : low;
}

// A run of commands of at most N, without allocating.
template <std::size_t N>
class Packets {
  public:
    void push_back(const Packet &packet) {
        if (size_ == N) std::abort();  // more than the fuzzer ever plans
        items_[size_++] = packet;
    }
    const Packet *data() const { return items_.data(); }
    std::size_t size() const { return size_; }
    const Packet &operator[](std::size_t i) const { return items_[i]; }

  private:
    std::array<Packet, N> items_;
    std::size_t size_ = 0;
};

// Bytes as a finding shows them: "10 01 65 a0 bc 00 00 00".
inline std::string Hex(const uint8_t *bytes, std::size_t size) {
    std::string text;
    char one[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(one, sizeof one, "%s%02x", i == 0 ? "" : " ", bytes[i]);
        text += one;
    }
    return size == 0 ? "nothing" : text;
}
inline std::string Hex(const Packet &packet) {
    return Hex(packet.data(), packet.size());
}

}  // namespace kq6082::fuzz::wire

namespace kq6082::fuzz::wire {

// The setter that sends a sweep's command, by its register.
inline std::string SetterOf(uint8_t reg) {
    switch (reg) {
        case REG_FREQUENCY:
            return "kq6082_SetFrequency";
        case REG_RF_GAIN:
            return "kq6082_SetRfGain";
        case REG_RF_ATTENUATION:
            return "kq6082_SetRfAttenuation";
        case REG_RF_PATH:
            return "kq6082_SetRfPath";
        case REG_RF_AMPLIFIER:
            return "kq6082_SetRfAmplifier";
        case REG_RF_FILTER:
            return "kq6082_SetRfFilter";
        default:
            return "register " + std::to_string(reg);
    }
}

// A sweep point the engine takes: known field bits only, reserved bytes
// zero, and every named value one its setter sends unchanged (a frequency up
// to the maximum, a gain within the code's range compared as a float, a
// path or amplifier of 0 or 1).
inline bool SweepPointTaken(const KQ6082SweepPoint &point) {
    if ((point.fields & ~uint32_t{KQ6082_SWEEP_ALL_FIELDS}) != 0) return false;
    for (uint8_t byte : point.reserved)
        if (byte != 0) return false;
    const auto names = [&](uint32_t field) { return (point.fields & field) != 0; };
    if (names(KQ6082_SWEEP_FREQUENCY) && point.frequency > KQ6082_FREQUENCY_MAX_HZ) return false;
    if (names(KQ6082_SWEEP_RF_GAIN) &&
        !(point.rf_gain >= static_cast<float>(KQ6082_RF_GAIN_MIN_DB) &&
          point.rf_gain <= static_cast<float>(KQ6082_RF_GAIN_MAX_DB)))
        return false;
    if (names(KQ6082_SWEEP_RF_PATH) && point.rf_path > 1) return false;
    if (names(KQ6082_SWEEP_RF_AMPLIFIER) && point.rf_amplifier > 1) return false;
    return true;
}

// The commands of one sweep run, step by step: a step sends the settings
// its point names whose command differs from the last one sent in the run
// (or that were never sent in it), in the order frequency, RF gain,
// attenuation, path, amplifier, filter, each as its setter sends it. The
// run stops at the first failed transaction, so what was sent is always a
// prefix of these commands.
class SweepWire {
  public:
    // Appends the step's commands to `out`; returns how many there are.
    template <typename Packets>
    std::size_t Step(const KQ6082SweepPoint &point, Packets &out) {
        const Packet commands[kSettings] = {
            Write(REG_FREQUENCY, FrequencySent(point.frequency)),
            Write(REG_RF_GAIN, GainCode(point.rf_gain)),
            Write(REG_RF_ATTENUATION,
                  (uint64_t{point.rf_attenuation[0]} << 8) | point.rf_attenuation[1]),
            Write(REG_RF_PATH, point.rf_path & 1u),
            Write(REG_RF_AMPLIFIER, point.rf_amplifier & 1u),
            Write(REG_RF_FILTER, point.rf_filter),
        };
        static constexpr uint32_t kFields[kSettings] = {
            KQ6082_SWEEP_FREQUENCY, KQ6082_SWEEP_RF_GAIN,      KQ6082_SWEEP_RF_ATTENUATION,
            KQ6082_SWEEP_RF_PATH,   KQ6082_SWEEP_RF_AMPLIFIER, KQ6082_SWEEP_RF_FILTER};
        std::size_t sent = 0;
        for (std::size_t i = 0; i < kSettings; ++i) {
            if ((point.fields & kFields[i]) == 0) continue;
            if (known_[i] && last_[i] == commands[i]) continue;
            known_[i] = true;
            last_[i] = commands[i];
            out.push_back(commands[i]);
            ++sent;
        }
        return sent;
    }

  private:
    static constexpr std::size_t kSettings = 6;
    bool known_[kSettings] = {};
    Packet last_[kSettings] = {};
};

}  // namespace kq6082::fuzz::wire
