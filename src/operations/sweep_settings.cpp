// A sweep point's settings, encoded by the setters' encoders and checked by
// their limits.
#include "operations/sweep_settings.h"

#include "operations/setting_encoders.h"

namespace kq6082::operations {
namespace {

// The settings in sending order: the field bit, its register, and the
// register value its setter sends for the point.
struct SweepSetting {
    std::uint32_t field;
    std::uint8_t reg;
    // A captureless lambda converts to this pointer only if it returns exactly std::uint64_t,
    // hence the braces around the gain code and the filter byte.
    std::uint64_t (*encode)(const KQ6082SweepPoint &);
};

// An entry's index is also its slot in known_ and values_, and Sent finds that slot by register,
// so a register must not appear twice.
constexpr SweepSetting kSettings[kSweepSettings] = {
    {KQ6082_SWEEP_FREQUENCY, REG_FREQUENCY,
     [](const KQ6082SweepPoint &p) { return FrequencyValue(p.frequency); }},
    {KQ6082_SWEEP_RF_GAIN, REG_RF_GAIN,
     [](const KQ6082SweepPoint &p) { return std::uint64_t{RfGainCode(p.rf_gain)}; }},
    {KQ6082_SWEEP_RF_ATTENUATION, REG_RF_ATTENUATION,
     [](const KQ6082SweepPoint &p) {
         return AttenuationValue(p.rf_attenuation[0], p.rf_attenuation[1]);
     }},
    {KQ6082_SWEEP_RF_PATH, REG_RF_PATH,
     [](const KQ6082SweepPoint &p) { return SwitchValue(p.rf_path); }},
    {KQ6082_SWEEP_RF_AMPLIFIER, REG_RF_AMPLIFIER,
     [](const KQ6082SweepPoint &p) { return SwitchValue(p.rf_amplifier); }},
    {KQ6082_SWEEP_RF_FILTER, REG_RF_FILTER,
     [](const KQ6082SweepPoint &p) { return std::uint64_t{p.rf_filter}; }},
};

bool Names(const KQ6082SweepPoint &point, std::uint32_t field) {
    return (point.fields & field) != 0;
}

}  // namespace

// Fields the point does not name go unchecked, whatever they hold. Attenuation and filter have no
// test because their bytes are sent whole.
bool SweepPointIsValid(const KQ6082SweepPoint &point) {
    if ((point.fields & ~std::uint32_t{KQ6082_SWEEP_ALL_FIELDS}) != 0) return false;
    for (const std::uint8_t byte : point.reserved)
        if (byte != 0) return false;
    // The limit is the ceiling, not the rated maximum, so a run accepts frequencies for which
    // kq6082_SetFrequency returns KQ6082_ERR_FREQUENCY_RANGE.
    if (Names(point, KQ6082_SWEEP_FREQUENCY) && !FrequencySentAsIs(point.frequency)) return false;
    if (Names(point, KQ6082_SWEEP_RF_GAIN) && !RfGainSentAsIs(point.rf_gain)) return false;
    // A path of 3 would go out as 1, so it is refused.
    if (Names(point, KQ6082_SWEEP_RF_PATH) && !SwitchSentAsIs(point.rf_path)) return false;
    if (Names(point, KQ6082_SWEEP_RF_AMPLIFIER) && !SwitchSentAsIs(point.rf_amplifier))
        return false;
    return true;
}

// Records nothing itself: the caller passes each write to Sent once it succeeds. If frequency and
// gain were sent and this point alters only the frequency, one write results.
std::size_t SentSettings::Changes(const KQ6082SweepPoint &point,
                                  std::array<SettingWrite, kSweepSettings> &writes) const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kSweepSettings; ++i) {
        const SweepSetting &setting = kSettings[i];
        if (!Names(point, setting.field)) continue;
        const std::uint64_t value = setting.encode(point);
        // The known_ flag tells a register last sent 0 from one never sent, since values_ starts
        // at zero.
        if (known_[i] && values_[i] == value) continue;
        writes[count++] = {setting.reg, value};
    }
    return count;
}

void SentSettings::Sent(const SettingWrite &write) {
    for (std::size_t i = 0; i < kSweepSettings; ++i) {
        if (kSettings[i].reg != write.reg) continue;
        known_[i] = true;
        values_[i] = write.value;
    }
}

}  // namespace kq6082::operations
