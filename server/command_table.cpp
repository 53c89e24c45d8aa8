/*
 * Carries out the SCPI commands. A handler converts its parameters through the Call, then acts on
 * the instrument, the shared sweep settings or the client's registers, and leaves its answer or
 * error in the Call. The table near the end binds header and query flag to a handler, its
 * parameter counts and its bounds, and the compiled patterns run parallel to it by index.
 * Instrument settings are remembered under their header for the matching query to answer. List and
 * sweep commands only edit settings until INITiate turns them into points and requests a run,
 * which makes the executor refuse further settings.
 */
#include "command_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "kq6082.h"
#include "sweep_plan.h"
#include "value_checks.h"

namespace kq6082::scpid {
namespace {

constexpr const char *kScpiVersion = "1999.0";
constexpr uint64_t kUserEepromSize = KQ6082_USER_EEPROM_SIZE;
constexpr uint64_t kCalEepromSize = KQ6082_CAL_EEPROM_SIZE;
// The error text in Exchange spells this limit out as a number, so the two have to change
// together.
constexpr uint64_t kMaxExchange = 512;  // bytes of a raw exchange

// MINimum, MAXimum and DEFault of the numeric settings. The instrument reports no power-on
// settings, so DEFault is a harmless value to start from: 1 GHz, 0 dB, mode, path, filters
// and attenuation 0, the DACs at mid-scale. A frequency's MAXimum is the rated one: above
// it the instrument still takes a frequency, but outside its rating.
constexpr double kDefaultHertz = 1e9;
constexpr SettingBounds kFrequencyBounds{0, static_cast<double>(KQ6082_FREQUENCY_RATED_HZ),
                                         kDefaultHertz};
constexpr SettingBounds kGainBounds{KQ6082_RF_GAIN_MIN_DB, KQ6082_RF_GAIN_MAX_DB, 0, true};
constexpr SettingBounds kOneBitBounds{0, 1, 0};  // a mode or a path
constexpr SettingBounds kByteBounds{0, UINT8_MAX, 0};
constexpr SettingBounds kAttenuationBounds{0, UINT8_MAX, 0, false, 2};
// DEFault works out as (65535 + 1) / 2 = 32768. The sum is done in int, so it does not wrap to 0
// as a 16-bit sum would.
constexpr SettingBounds kDacCodeBounds{0, UINT16_MAX, (UINT16_MAX + 1) / 2};

// ---- IEEE 488.2 common commands ----

void Identify(Call &call) {
    // The instrument's own serial; the one served while it is missing.
    const std::string reported = call.instrument.ReportedSerial();
    // IEEE 488.2 gives *IDN? four comma-separated fields: maker, model, serial and version.
    // Clients split the answer by position, so the order has to stay.
    call.Answer(std::string(kMaker) + "," + kModel + "," +
                (reported.empty() ? call.state.serial : reported) + "," + KQ6082_SCPID_VERSION);
}
void Reset(Call &call) {
    // The open resets the instrument, so *RST closes it and opens it again;
    // nothing set before is known any more.
    call.state.remembered.clear();
    // The memory is already empty at this point, so a failed reopen leaves no old value behind for
    // a query to answer.
    call.Check(call.instrument.Reopen());
}
void ClearStatus(Call &call) {
    call.status.Clear();
}
// Sets the event bit at once. The waiting for a run is done by the executor, which holds the
// message at this command until the run has ended.
void OperationComplete(Call &call) {
    call.status.SetEvent(kOperationComplete);
}
void OperationCompleteQuery(Call &call) {
    call.Answer("1");  // every command has finished when the next one runs
}
// Empty because the wait happens before it is called: IsRunControl recognises this function by its
// address and the executor stops the message there. It must therefore stay a function of its own.
void Wait(Call &) {}
void EventStatusQuery(Call &call) {
    call.Answer(std::to_string(call.status.TakeEventStatus()));
}
void EventEnable(Call &call) {
    // The condition tests whether a value was converted, not whether it is nonzero, so "*ESE 0"
    // does clear the mask. A parameter that does not fit has already queued its error and leaves
    // the mask as it was.
    if (const auto value = call.Unsigned(0, 255)) call.status.event_enable = *value;
}
void EventEnableQuery(Call &call) {
    call.Answer(std::to_string(call.status.event_enable));
}
void ServiceEnable(Call &call) {
    if (const auto value = call.Unsigned(0, 255)) call.status.service_enable = *value;
}
void ServiceEnableQuery(Call &call) {
    call.Answer(std::to_string(call.status.service_enable));
}
void SelfTest(Call &call) {
    // 0 (passed) when the instrument is open and answers a status read, 1 otherwise; the
    // result is the answer, not an error.
    DeviceStatus status{};
    // The table marks *TST? as not needing the instrument, so a missing one reaches this handler
    // instead of being refused, and the reconnect is tried here. The status is compared directly
    // rather than through Check, which would queue an error.
    const bool passed = (call.instrument.Present() || call.instrument.Reconnect()) &&
                        call.instrument.GetDeviceStatus(status) == KQ6082_OK;
    call.Answer(passed ? "0" : "1");
}
void OptionsQuery(Call &call) {
    call.Answer("0");  // no options installed
}

// ---- STATus register sets ----

// The QUEStionable TEMPerature condition after a temperature read: `celsius` is nothing
// when the read failed or the instrument is missing.
void NoteTemperature(Call &call, std::optional<float> celsius) {
    // No reading counts as questionable too, so a missing instrument raises the same condition as
    // one outside its temperature range.
    const bool questionable = !celsius || !tools::TemperatureInOperatingRange(*celsius);
    // A reference into the state all clients share: the change made here reaches the others when
    // the executor copies the condition into their register sets before their next command.
    uint16_t &condition = call.state.questionable_condition;
    // Only the temperature bit is set or cleared; any other condition bits keep their value.
    condition =
        questionable ? condition | kQuestionableTemperature : condition & ~kQuestionableTemperature;
    call.status.questionable.SetCondition(condition);
}
// Reads the temperature now, for a status query; one that is missing does not wait for the
// instrument to be searched for.
void SampleTemperature(Call &call) {
    float celsius = 0;
    // Present is tested without a Reconnect, so a status query on a missing instrument goes
    // straight on to report no reading.
    const bool read =
        call.instrument.Present() && call.instrument.GetTemperature(celsius) == KQ6082_OK;
    NoteTemperature(call, read ? std::optional<float>(celsius) : std::nullopt);
}

using RegisterSet = StatusRegisterSet ClientStatus::*;
// A register set with its condition as the instrument is now.
template <RegisterSet kSet>
StatusRegisterSet &Current(Call &call) {
    // Only the questionable set depends on a fresh reading. The operation condition was already
    // copied in by the executor just before the handler ran.
    if constexpr (kSet == &ClientStatus::questionable) SampleTemperature(call);
    return call.status.*kSet;
}
template <RegisterSet kSet>
void EventRegisterQuery(Call &call) {
    // Current samples before TakeEvent runs, so a change found by this very reading can already
    // show in the event register that is answered.
    call.Answer(std::to_string(Current<kSet>(call).TakeEvent()));
}
template <RegisterSet kSet>
void ConditionQuery(Call &call) {
    call.Answer(std::to_string(Current<kSet>(call).condition()));
}
// One body serves ENABle, PTRansition and NTRansition of both sets. With the set and the setter as
// template arguments each use is a plain function, which is what the table stores and compares.
template <RegisterSet kSet, void (StatusRegisterSet::*kSetter)(uint16_t)>
void SetRegister(Call &call) {
    // 16 bits as SCPI sends them; bit 15 is always 0.
    if (const auto value = call.Unsigned(0, UINT16_MAX)) {
        ((call.status.*kSet).*kSetter)(static_cast<uint16_t>(*value));
    }
}
template <RegisterSet kSet, uint16_t (StatusRegisterSet::*kGetter)() const>
void RegisterQuery(Call &call) {
    call.Answer(std::to_string(((call.status.*kSet).*kGetter)()));
}
// Presets this client's two register sets only; the *ESE and *SRE masks are separate fields and
// stay as they are.
void StatusPreset(Call &call) {
    call.status.operation.Preset();
    call.status.questionable.Preset();
}

// The status byte answers from what is known, without touching the instrument:
// a program polls it often, and it must not queue behind another client's
// transfer. Its questionable summary follows the last temperature read.
void StatusByteQuery(Call &call) {
    call.Answer(std::to_string(call.status.StatusByte()));
}

// ---- SYSTem ----

void NextError(Call &call) {
    call.Answer(call.status.Pop());
}
void AllErrors(Call &call) {
    // Every entry, oldest first, and the queue emptied; 0,"No error" when it was empty.
    std::string all = call.status.Pop();
    while (call.status.ErrorCount() > 0) all += "," + call.status.Pop();
    call.Answer(all);
}
void ErrorCount(Call &call) {
    call.Answer(std::to_string(call.status.ErrorCount()));
}
void ScpiVersion(Call &call) {
    call.Answer(kScpiVersion);
}
void Initialize(Call &call) {
    // Setting takes its upper limit from the bounds in the table row, here kOneBitBounds, so 0, 1
    // or a named value gets through.
    const auto mode = call.Setting(0);
    if (mode) call.Settle(call.instrument.InitDevice(*mode), std::to_string(*mode));
}
void Store(Call &call) {
    call.Check(call.instrument.StoreCurrentState());
}
void Information(Call &call) {
    DeviceInfo info{};
    // Check queues the error itself, so a failed read returns with no answer and the zeroed fields
    // are never reported.
    if (!call.Check(call.instrument.GetDeviceInfo(info))) return;
    call.Answer(std::to_string(info.cal_word4) + "," + std::to_string(info.cal_word8) + "," +
                std::to_string(info.cal_word12) + "," + std::to_string(info.cal_word16) + "," +
                FormatReal(info.cal_real36) + "," + FormatReal(info.cal_real40));
}

// ---- SOURce ----

void SetFrequency(Call &call) {
    const auto hertz = call.Frequency(0);  // refused above what the library sends as asked
    if (!hertz) return;
    const int32_t status = call.instrument.SetFrequency(*hertz);
    // This status must be caught before Settle, which would take any nonzero status as a failure
    // and forget the value although the instrument was set.
    if (status == KQ6082_ERR_FREQUENCY_RANGE) {
        // Sent as asked, above the rating: set, with a device-specific warning.
        call.Remember(std::to_string(*hertz));
        // The value is remembered first and the warning queued after, so the client sees an error
        // entry while FREQ? still answers the new frequency. The rated limit is divided as an
        // integer and shows whole gigahertz.
        call.Error(kFrequencyAboveRated,
                   "frequency " + std::to_string(*hertz) + " Hz above the rated " +
                       std::to_string(KQ6082_FREQUENCY_RATED_HZ / 1000000000) + " GHz, " +
                       std::to_string(*hertz) + " Hz set");
        return;
    }
    call.Settle(status, std::to_string(*hertz));
}
void SetGain(Call &call) {
    const auto gain = call.Gain(0);
    if (!gain) return;
    // The query answers what the instrument got: the gain in whole hundredths.
    call.Settle(call.instrument.SetRfGain(*gain), FormatReal(tools::GainSent(*gain)));
}

// Settings of one switch or small number, each a library call of one argument.
template <int32_t (InstrumentApi::*Setter)(uint8_t)>
void SetSwitch(Call &call) {
    const auto value = call.Switch(0);
    if (!value) return;
    call.Settle((call.instrument.*Setter)(*value), std::to_string(*value));
}
// The cast to uint8_t relies on the table row: the bounds used with this handler end at 1 or 255.
// A row with wider bounds would lose its high bits here, 256 becoming 0.
template <int32_t (InstrumentApi::*Setter)(uint8_t)>
void SetNumber(Call &call) {
    const auto value = call.Setting(0);
    if (!value) return;
    call.Settle((call.instrument.*Setter)(static_cast<uint8_t>(*value)), std::to_string(*value));
}
void SetAttenuation(Call &call) {
    const auto first = call.Setting(0);
    // The second value is converted only if the first one fitted, so a command with two bad values
    // queues one error, not two. Both then go to the instrument in a single call and are
    // remembered as one text such as "3,7".
    const auto second = first ? call.Setting(1) : std::nullopt;
    if (!second) return;
    call.Settle(call.instrument.SetRfAttenuation(*first, *second),
                std::to_string(*first) + "," + std::to_string(*second));
}
template <int32_t (InstrumentApi::*Setter)(uint8_t, uint16_t)>
void SetDac(Call &call) {
    // The selector is held only to a byte here; a narrower limit is left to the status the library
    // call returns.
    const auto selector = call.Unsigned(0, 255);
    const auto code = selector ? call.Setting(1) : std::nullopt;
    if (!code) return;
    // Each selector has its own remembered value under the command's header. "DAC:OFFS 2,32768"
    // stores "32768" under "#2", where "DAC:OFFS? 2" looks for it, and selector 3 is not affected.
    const std::string key = "#" + std::to_string(*selector);
    call.Settle((call.instrument.*Setter)(*selector, *code), std::to_string(*code), key);
}
// Serves every plain setting query, because the Call is keyed by the row's header. A setting and
// its query must therefore have exactly the same header text in the table, or the query would
// never find the value.
void RememberedQuery(Call &call) {
    if (call.count() > 0) {
        call.AnswerNamed(0);  // a limit, not the instrument's setting
        return;
    }
    // Confirm runs before the memory is read, so whatever it changes there already shows in this
    // answer.
    call.instrument.Confirm();
    call.AnswerRemembered();
}
void DacQuery(Call &call) {
    // The one parameter is either a named value or a selector. Named is tried first because it
    // queues no error when the parameter is something else, whereas Unsigned would refuse "MAX".
    if (call.Named(0)) {
        call.AnswerNamed(0);  // the same for every selector
    } else if (const auto selector = call.Unsigned(0, 255)) {
        call.instrument.Confirm();
        call.AnswerRemembered("#" + std::to_string(*selector));
    }
}

// ---- MEASure, STATus ----

void Temperature(Call &call) {
    float celsius = 0;
    const int32_t status = call.instrument.GetTemperature(celsius);
    // Done before Check so that a failed read also raises the questionable condition, not only an
    // error entry.
    NoteTemperature(call, status == KQ6082_OK ? std::optional<float>(celsius) : std::nullopt);
    if (call.Check(status)) call.Answer(FormatReal(celsius));
}
void DeviceStatusQuery(Call &call) {
    DeviceStatus status{};
    if (!call.Check(call.instrument.GetDeviceStatus(status))) return;
    // Packs the four flags into one number by their bit position: bit 3 and bit 0 set give 8 + 1 =
    // 9.
    const int value = (status.status_bit3 ? 8 : 0) | (status.status_bit2 ? 4 : 0) |
                      (status.status_bit1 ? 2 : 0) | (status.status_bit0 ? 1 : 0);
    call.Answer(std::to_string(value));
}

// ---- MEMory ----

// An address and a count within an EEPROM of `size` bytes.
bool Range(Call &call, uint64_t size, uint64_t &address, uint64_t &count) {
    const auto first = call.Unsigned(0, size - 1);
    // The count's limit depends on the address: with a size of 256 and address 240, at most 16
    // bytes are accepted. Since the address is at most size - 1, the subtraction cannot wrap.
    const auto length = first ? call.Unsigned(1, size - *first) : std::nullopt;
    if (!length) return false;
    // The outputs are written only once both values fit, so a caller must not use them after
    // false.
    address = *first;
    count = *length;
    return true;
}
// Where a transfer that failed got to: "written 0x0000-0x002F, stopped at 0x0030".
std::string StoppedAt(const char *verb, uint64_t address, uint64_t done) {
    // Large enough for the longest text: with 16-digit addresses the "written" form takes 76
    // characters and the terminator.
    char text[96];
    // Zero bytes need their own wording, since address + done - 1 would name an end before the
    // start, and at address 0 would wrap to the largest 64-bit value.
    if (done == 0) {
        std::snprintf(text, sizeof text, "nothing %s, stopped at 0x%04" PRIX64, verb, address);
    } else {
        std::snprintf(text, sizeof text,
                      "%s 0x%04" PRIX64 "-0x%04" PRIX64 ", stopped at 0x%04" PRIX64, verb, address,
                      address + done - 1, address + done);
    }
    return text;
}
template <int32_t kEeprom, uint64_t kSize>
void ReadEeprom(Call &call) {
    uint64_t address = 0, count = 0;
    if (!Range(call, kSize, address, count)) return;
    std::string bytes;
    const int32_t status =
        call.instrument.ReadEepromBlock(kEeprom, static_cast<uint32_t>(address),
                                        static_cast<uint32_t>(count), bytes, call.cancelled);
    // `bytes` holds what arrived before a failure, and its size tells the error how far the read
    // got. The partial data itself is not answered.
    if (call.Check(status, StoppedAt("read", address, bytes.size()))) {
        call.Answer(FormatBlock(bytes));
    }
}
// Only the user EEPROM has a write command; the table gives MEMory:CALibration:DATA a query and
// nothing else.
void WriteUserEeprom(Call &call) {
    const auto address = call.Unsigned(0, kUserEepromSize - 1);
    const auto bytes = address ? call.Block(1) : std::nullopt;
    if (!bytes) return;
    // The address is at most size - 1, so the room left is at least 1 and the subtraction cannot
    // wrap. A block that is too long is refused whole, before anything is written.
    if (bytes->size() > kUserEepromSize - *address) {
        call.Error(kDataOutOfRange, "block beyond the user EEPROM's end");
        return;
    }
    // Filled in by the library call, so that a failed or cancelled write can report which bytes
    // were already changed.
    uint32_t done = 0;
    const int32_t status = call.instrument.WriteUserEepromBlock(static_cast<uint32_t>(*address),
                                                                *bytes, call.cancelled, done);
    call.Check(status, StoppedAt("written", *address, done));
}

// ---- Lists and sweeps (run by the library's sweep engine, see InstrumentSession) ----

constexpr uint32_t kMaxSweepPoints = 65535;

// Writes six decimals and strips the trailing zeros: 10000 gives "0.010000" and then "0.01". The
// decimal point stops the stripping, so 10000000 ends as "10." and then "10", never as "1", and 0
// ends as "0".
std::string FormatSeconds(uint32_t microseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%06u", microseconds / 1000000, microseconds % 1000000);
    std::string seconds = text;
    while (seconds.back() == '0') seconds.pop_back();
    if (seconds.back() == '.') seconds.pop_back();
    return seconds;
}
template <typename T, typename Format>
std::string Joined(const std::vector<T> &values, Format format) {
    // An empty list answers the same not-a-number as a setting that was never made, rather than an
    // empty line.
    if (values.empty()) return std::string(kNotANumber);
    std::string text;
    for (const T &value : values) text += (text.empty() ? "" : ",") + format(value);
    return text;
}
void SetListFrequencies(Call &call) {
    std::vector<uint64_t> values;
    for (std::size_t i = 0; i < call.count(); ++i) {
        const auto hertz = call.Frequency(i);
        if (!hertz) return;
        values.push_back(*hertz);
    }
    // The list is replaced only after every value has converted. One bad value returns earlier and
    // leaves the previous list whole.
    call.state.sweep.list_frequencies = std::move(values);
}
void ListFrequenciesQuery(Call &call) {
    call.Answer(Joined(call.state.sweep.list_frequencies,
                       [](uint64_t hertz) { return std::to_string(hertz); }));
}
void SetListGains(Call &call) {
    std::vector<float> values;
    for (std::size_t i = 0; i < call.count(); ++i) {
        const auto gain = call.Gain(i);
        if (!gain) return;
        values.push_back(*gain);
    }
    // Kept as converted, without rounding to what the instrument gets; only the query applies
    // GainSent. The run's points take these values.
    call.state.sweep.list_gains = std::move(values);
}
void ListGainsQuery(Call &call) {
    // As the instrument gets them, like RF:GAIN?.
    call.Answer(Joined(call.state.sweep.list_gains,
                       [](float gain) { return FormatReal(tools::GainSent(gain)); }));
}
// The length is not compared with the other lists here, because they arrive in separate commands
// and may disagree in between. PlanRun checks them together at INITiate.
void SetListDwells(Call &call) {
    std::vector<uint32_t> values;
    for (std::size_t i = 0; i < call.count(); ++i) {
        const auto dwell = call.Dwell(i);
        if (!dwell) return;
        values.push_back(*dwell);
    }
    call.state.sweep.list_dwells = std::move(values);
}
void ListDwellsQuery(Call &call) {
    call.Answer(Joined(call.state.sweep.list_dwells, FormatSeconds));
}
// The lists hold different element types, so their member pointers differ in type as well; `auto`
// lets one template take all three.
template <auto kList>
void ListPointsQuery(Call &call) {
    call.Answer(std::to_string((call.state.sweep.*kList).size()));
}
void SetListCount(Call &call) {
    // An explicit count stops one short of UINT32_MAX, which is kept to mean infinity, so the two
    // cannot be confused.
    if (const auto count = call.Count(0, UINT32_MAX - 1, true)) call.state.sweep.count = *count;
}
void ListCountQuery(Call &call) {
    const uint32_t count = call.state.sweep.count;
    call.Answer(count == UINT32_MAX ? "9.9E37" : std::to_string(count));  // SCPI's infinity
}
void SetFrequencyMode(Call &call) {
    if (const auto mode = call.Choice(0, {"FIXed", "LIST", "SWEep"})) {
        // The index of the choice is cast straight to the enum, so the strings must keep the order
        // kFixed, kList, kSweep. The names in FrequencyModeQuery are indexed by the same order.
        call.state.sweep.mode = static_cast<SweepSettings::Mode>(*mode);
    }
}
void FrequencyModeQuery(Call &call) {
    constexpr const char *kNames[] = {"FIX", "LIST", "SWE"};
    call.Answer(kNames[static_cast<int>(call.state.sweep.mode)]);
}
// One body for STARt and STOP; the template argument picks the field.
template <uint64_t SweepSettings::*kEnd>
void SetSweepEnd(Call &call) {
    if (const auto hertz = call.Frequency(0)) call.state.sweep.*kEnd = *hertz;
}
template <uint64_t SweepSettings::*kEnd>
void SweepEndQuery(Call &call) {
    call.Answer(std::to_string(call.state.sweep.*kEnd));
}
void SetSweepPoints(Call &call) {
    if (const auto points = call.Count(0, kMaxSweepPoints, false))
        call.state.sweep.points = *points;
}
void SweepPointsQuery(Call &call) {
    call.Answer(std::to_string(call.state.sweep.points));
}
void SetSweepDwell(Call &call) {
    if (const auto dwell = call.Dwell(0)) call.state.sweep.dwell = *dwell;
}
void SweepDwellQuery(Call &call) {
    call.Answer(FormatSeconds(call.state.sweep.dwell));
}
void SetSpacing(Call &call) {
    if (const auto spacing = call.Choice(0, {"LINear", "LOGarithmic"})) {
        // Index 1 is the second choice, LOGarithmic. Reordering the choices would silently swap
        // the two spacings; SetTriggerSource depends on its order in the same way.
        call.state.sweep.logarithmic = *spacing == 1;
    }
}
void SpacingQuery(Call &call) {
    call.Answer(call.state.sweep.logarithmic ? "LOG" : "LIN");
}
void SetTriggerSource(Call &call) {
    if (const auto source = call.Choice(0, {"IMMediate", "BUS"})) {
        call.state.sweep.bus_trigger = *source == 1;
    }
}
void TriggerSourceQuery(Call &call) {
    call.Answer(call.state.sweep.bus_trigger ? "BUS" : "IMM");
}

// The points of the run FREQuency:MODE asks for; nothing, with the error queued, when the
// settings make none.
std::optional<std::vector<KQ6082SweepPoint>> PlanRun(Call &call) {
    const SweepSettings &sweep = call.state.sweep;
    std::vector<KQ6082SweepPoint> points;
    switch (sweep.mode) {
        case SweepSettings::Mode::kFixed:
            call.Error(kSettingsConflict, "FREQuency:MODE is FIXed: nothing to run");
            return std::nullopt;
        case SweepSettings::Mode::kList: {
            // The longer of the two lists sets the number of points; the test below then requires
            // the other to be as long or empty.
            const std::size_t count =
                std::max(sweep.list_frequencies.size(), sweep.list_gains.size());
            if (count == 0) {
                call.Error(kSettingsConflict, "no LIST:FREQuency or LIST:GAIN points");
                return std::nullopt;
            }
            // An empty list means that the run leaves this quantity alone. Three frequencies, no
            // gains and one dwell make three points; three frequencies and two gains are refused.
            const auto fits = [count](std::size_t size) { return size == 0 || size == count; };
            if (!fits(sweep.list_frequencies.size()) || !fits(sweep.list_gains.size()) ||
                (sweep.list_dwells.size() != 1 && sweep.list_dwells.size() != count)) {
                call.Error(kListsNotSameLength,
                           "FREQuency " + std::to_string(sweep.list_frequencies.size()) +
                               ", GAIN " + std::to_string(sweep.list_gains.size()) + ", DWELl " +
                               std::to_string(sweep.list_dwells.size()) + " points");
                return std::nullopt;
            }
            for (std::size_t i = 0; i < count; ++i) {
                // Starts zeroed, and `fields` gains a flag only for a list that has values, so the
                // sweep engine is told which members of the point count.
                KQ6082SweepPoint point{};
                if (!sweep.list_frequencies.empty()) {
                    point.fields |= KQ6082_SWEEP_FREQUENCY;
                    point.frequency = sweep.list_frequencies[i];
                }
                if (!sweep.list_gains.empty()) {
                    point.fields |= KQ6082_SWEEP_RF_GAIN;
                    point.rf_gain = sweep.list_gains[i];
                }
                // A single dwell is used for every point; otherwise the lengths are already known
                // to match and i is in range.
                point.dwell_us = sweep.list_dwells[sweep.list_dwells.size() == 1 ? 0 : i];
                points.push_back(point);
            }
            return points;
        }
        case SweepSettings::Mode::kSweep: {
            const auto frequencies =
                tools::SweepFrequencies(sweep.start, sweep.stop, sweep.points,
                                        sweep.logarithmic ? tools::SweepSpacing::kLogarithmic
                                                          : tools::SweepSpacing::kLinear);
            // A logarithmic scale has no place for 0 Hz, so such a sweep yields no frequencies and
            // ends as a settings conflict.
            if (!frequencies) {
                call.Error(kSettingsConflict,
                           "a logarithmic sweep needs STARt and STOP above 0 Hz");
                return std::nullopt;
            }
            for (const uint64_t hertz : *frequencies) {
                KQ6082SweepPoint point{};
                // A sweep steps frequency alone, so the gain flag stays clear, and every point
                // gets the same dwell.
                point.fields = KQ6082_SWEEP_FREQUENCY;
                point.frequency = hertz;
                point.dwell_us = sweep.dwell;
                points.push_back(point);
            }
            return points;
        }
    }
    // Every mode returns inside the switch; this is reached only if `mode` held a value outside
    // the enum.
    return std::nullopt;
}
// Only prepares and requests the run; the stepping starts after this handler has returned. From
// here on busy() is true, so a setting later in the same message is already refused.
void Initiate(Call &call) {
    // The executor lets INITiate through during a run so that this more specific error can be
    // given instead of the general settings conflict.
    if (call.state.busy()) {
        call.Error(kInitIgnored, "a run is under way");
        return;
    }
    // Planned into a local first: if the settings make no run, nothing in the shared state has
    // changed.
    auto points = PlanRun(call);
    if (!points) return;
    call.state.run_points = std::move(*points);
    call.state.run_passes = call.state.sweep.count;
    call.state.run_requested = true;
    call.state.operation_condition |= kOperationSweeping;  // from now until it ends
    // An abort or triggers left from an earlier run are cleared, so they cannot stop or advance
    // the new one.
    call.state.abort_requested = false;
    call.state.triggers = 0;
}
void Abort(Call &call) {
    // Just a request: busy() stays true until the run has really ended. In "ABOR;FREQ 1GHZ" the
    // frequency is still refused, while "ABOR;*WAI;FREQ 1GHZ" can wait for the end first. With no
    // run there is nothing to do and no error.
    if (call.state.busy()) call.state.abort_requested = true;
}
void Trigger(Call &call) {
    // bus_trigger cannot change under a run, since TRIGger:SOURce is refused while busy, so it
    // still describes the run that was started.
    if (!call.state.busy() || !call.state.sweep.bus_trigger) {
        call.Error(kTriggerIgnored, "no BUS-triggered run under way");
        return;
    }
    // Counted rather than flagged, so triggers that come faster than the run takes them are not
    // merged into one.
    ++call.state.triggers;
}

// ---- DIAGnostic ----

void RfParameters(Call &call) {
    RfParams params{};
    if (!call.Check(call.instrument.FetchRfParams(params))) return;
    // Each byte is widened to 64 bits before its shift, so the top one cannot run into the sign
    // bit of an int. Bytes 1, 2, 3, 4 from the highest down give 0x01020304, answered as 16909060.
    const uint64_t r1 = uint64_t{params.q1_byte3} << 24 | uint64_t{params.q1_byte2} << 16 |
                        uint64_t{params.q1_byte1} << 8 | params.q1_byte0;
    const uint64_t r2 = uint64_t{params.q2_byte1} << 8 | params.q2_byte0;
    // Joins two halves of a word: high 1 and low 2 give 65536 + 2 = 65538.
    const uint64_t r3 = uint64_t{params.q3_high} << 16 | params.q3_low;
    const uint64_t r4 = uint64_t{params.q4_high} << 16 | params.q4_low;
    call.Answer(std::to_string(params.q0_value) + "," + std::to_string(r1) + "," +
                std::to_string(r2) + "," + std::to_string(r3) + "," + std::to_string(r4));
}
// A register's operand (or argument) must fit its width: the library would drop the
// bits above it. A register the library does not take that way is its to refuse.
std::optional<uint64_t> Operand(Call &call, std::size_t index,
                                std::optional<tools::RegisterWidth> width) {
    const uint64_t max = width ? tools::MaxOperand(width->operand_bytes) : UINT64_MAX;
    return call.Unsigned(index, max);
}
void RegisterWrite(Call &call) {
    const auto reg = call.Unsigned(0, 255);
    // The register has to be known first, because it decides how wide the value may be.
    const auto value = reg ? Operand(call, 1, tools::WriteRegisterWidth(*reg)) : std::nullopt;
    if (value) call.Check(call.instrument.RegWrite(*reg, *value));
}
void RegisterRead(Call &call) {
    const auto reg = call.Unsigned(0, 255);
    if (!reg) return;
    uint64_t argument = 0;
    // The argument is optional; without one the register is read with 0.
    if (call.count() > 1) {
        const auto given = Operand(call, 1, tools::ReadRegisterWidth(*reg));
        if (!given) return;
        argument = *given;
    }
    uint64_t result = 0;
    if (call.Check(call.instrument.RegRead(*reg, argument, result))) {
        call.Answer(std::to_string(result));
    }
}
void Exchange(Call &call) {
    const auto bytes = call.Block(0);
    if (!bytes) return;
    if (bytes->empty() || bytes->size() > kMaxExchange) {
        call.Error(kDataOutOfRange, "1 to 512 bytes");
        return;
    }
    std::vector<uint8_t> command(bytes->begin(), bytes->end());
    // The reply buffer is made as long as the command before the call, one byte back for each byte
    // sent.
    std::vector<uint8_t> reply(command.size(), 0);
    if (call.Check(call.instrument.Exchange(command, reply))) {
        // Answered as a block because the bytes can have any value, including commas and newlines.
        // Building the string from iterators keeps zero bytes.
        call.Answer(FormatBlock(std::string(reply.begin(), reply.end())));
    }
}

using Api = InstrumentApi;
using Set = StatusRegisterSet;
constexpr RegisterSet kOperation = &ClientStatus::operation;
constexpr RegisterSet kQuestionable = &ClientStatus::questionable;
constexpr bool kSet = false;
constexpr bool kQuery = true;
constexpr bool kInstrument = true;
// Means only that the executor does not insist on a present instrument. Handlers such as SelfTest
// or the questionable register queries may still talk to it.
constexpr bool kServer = false;
// No parameter count exceeds this value, so the executor's upper check never refuses a list.
constexpr std::size_t kMany = SIZE_MAX;  // a list: as many values as a message holds

}  // namespace

// Columns are header, query flag, least and most parameters, whether the instrument is needed,
// handler and bounds. A setting and its query are separate rows with identical header text. The
// vector is built on first use and not changed afterwards, so pointers to its rows stay valid.
const std::vector<CommandSpec> &CommandTable() {
    // Every command of the reference page (server/README.md), in its order.
    static const std::vector<CommandSpec> table = {
        {"*IDN", kQuery, 0, 0, kServer, Identify},
        {"*RST", kSet, 0, 0, kInstrument, Reset},
        {"*CLS", kSet, 0, 0, kServer, ClearStatus},
        {"*OPC", kSet, 0, 0, kServer, OperationComplete},
        {"*OPC", kQuery, 0, 0, kServer, OperationCompleteQuery},
        {"*WAI", kSet, 0, 0, kServer, Wait},
        {"*ESR", kQuery, 0, 0, kServer, EventStatusQuery},
        {"*ESE", kSet, 1, 1, kServer, EventEnable},
        {"*ESE", kQuery, 0, 0, kServer, EventEnableQuery},
        {"*SRE", kSet, 1, 1, kServer, ServiceEnable},
        {"*SRE", kQuery, 0, 0, kServer, ServiceEnableQuery},
        {"*STB", kQuery, 0, 0, kServer, StatusByteQuery},
        {"*TST", kQuery, 0, 0, kServer, SelfTest},
        {"*OPT", kQuery, 0, 0, kServer, OptionsQuery},

        {"SYSTem:ERRor[:NEXT]", kQuery, 0, 0, kServer, NextError},
        {"SYSTem:ERRor:ALL", kQuery, 0, 0, kServer, AllErrors},
        {"SYSTem:ERRor:COUNt", kQuery, 0, 0, kServer, ErrorCount},
        {"SYSTem:VERSion", kQuery, 0, 0, kServer, ScpiVersion},
        {"SYSTem:INITialize", kSet, 1, 1, kInstrument, Initialize, &kOneBitBounds},
        {"SYSTem:INITialize", kQuery, 0, 1, kServer, RememberedQuery, &kOneBitBounds},
        {"SYSTem:STORe", kSet, 0, 0, kInstrument, Store},
        {"SYSTem:INFormation", kQuery, 0, 0, kInstrument, Information},

        {"[SOURce:]FREQuency[:CW]", kSet, 1, 1, kInstrument, SetFrequency, &kFrequencyBounds},
        {"[SOURce:]FREQuency[:CW]", kQuery, 0, 1, kServer, RememberedQuery, &kFrequencyBounds},
        {"[SOURce:]RF:GAIN", kSet, 1, 1, kInstrument, SetGain, &kGainBounds},
        {"[SOURce:]RF:GAIN", kQuery, 0, 1, kServer, RememberedQuery, &kGainBounds},
        {"[SOURce:]RF:AMPLifier[:STATe]", kSet, 1, 1, kInstrument, SetSwitch<&Api::SetRfAmplifier>},
        {"[SOURce:]RF:AMPLifier[:STATe]", kQuery, 0, 0, kServer, RememberedQuery},
        {"[SOURce:]RF:PATH", kSet, 1, 1, kInstrument, SetNumber<&Api::SetRfPath>, &kOneBitBounds},
        {"[SOURce:]RF:PATH", kQuery, 0, 1, kServer, RememberedQuery, &kOneBitBounds},
        {"[SOURce:]RF:ATTenuation", kSet, 2, 2, kInstrument, SetAttenuation, &kAttenuationBounds},
        {"[SOURce:]RF:ATTenuation", kQuery, 0, 1, kServer, RememberedQuery, &kAttenuationBounds},
        {"[SOURce:]RF:FILTer", kSet, 1, 1, kInstrument, SetNumber<&Api::SetRfFilter>, &kByteBounds},
        {"[SOURce:]RF:FILTer", kQuery, 0, 1, kServer, RememberedQuery, &kByteBounds},
        {"[SOURce:]LO:FILTer", kSet, 1, 1, kInstrument, SetNumber<&Api::SetLoFilter>, &kByteBounds},
        {"[SOURce:]LO:FILTer", kQuery, 0, 1, kServer, RememberedQuery, &kByteBounds},
        {"[SOURce:]LO:OUTPut[:STATe]", kSet, 1, 1, kInstrument, SetSwitch<&Api::SetLoOut>},
        {"[SOURce:]LO:OUTPut[:STATe]", kQuery, 0, 0, kServer, RememberedQuery},
        {"[SOURce:]DAC:OFFSet", kSet, 2, 2, kInstrument, SetDac<&Api::SetDcOffsetDac>,
         &kDacCodeBounds},
        {"[SOURce:]DAC:OFFSet", kQuery, 1, 1, kServer, DacQuery, &kDacCodeBounds},
        {"[SOURce:]DAC:LINearity", kSet, 2, 2, kInstrument, SetDac<&Api::SetLinearityDac>,
         &kDacCodeBounds},
        {"[SOURce:]DAC:LINearity", kQuery, 1, 1, kServer, DacQuery, &kDacCodeBounds},

        {"[SOURce:]LIST:FREQuency", kSet, 1, kMany, kServer, SetListFrequencies},
        {"[SOURce:]LIST:FREQuency", kQuery, 0, 0, kServer, ListFrequenciesQuery},
        {"[SOURce:]LIST:FREQuency:POINts", kQuery, 0, 0, kServer,
         ListPointsQuery<&SweepSettings::list_frequencies>},
        {"[SOURce:]LIST:GAIN", kSet, 1, kMany, kServer, SetListGains},
        {"[SOURce:]LIST:GAIN", kQuery, 0, 0, kServer, ListGainsQuery},
        {"[SOURce:]LIST:GAIN:POINts", kQuery, 0, 0, kServer,
         ListPointsQuery<&SweepSettings::list_gains>},
        {"[SOURce:]LIST:DWELl", kSet, 1, kMany, kServer, SetListDwells},
        {"[SOURce:]LIST:DWELl", kQuery, 0, 0, kServer, ListDwellsQuery},
        {"[SOURce:]LIST:DWELl:POINts", kQuery, 0, 0, kServer,
         ListPointsQuery<&SweepSettings::list_dwells>},
        {"[SOURce:]LIST:COUNt", kSet, 1, 1, kServer, SetListCount},
        {"[SOURce:]LIST:COUNt", kQuery, 0, 0, kServer, ListCountQuery},
        {"[SOURce:]FREQuency:MODE", kSet, 1, 1, kServer, SetFrequencyMode},
        {"[SOURce:]FREQuency:MODE", kQuery, 0, 0, kServer, FrequencyModeQuery},
        {"[SOURce:]FREQuency:STARt", kSet, 1, 1, kServer, SetSweepEnd<&SweepSettings::start>},
        {"[SOURce:]FREQuency:STARt", kQuery, 0, 0, kServer, SweepEndQuery<&SweepSettings::start>},
        {"[SOURce:]FREQuency:STOP", kSet, 1, 1, kServer, SetSweepEnd<&SweepSettings::stop>},
        {"[SOURce:]FREQuency:STOP", kQuery, 0, 0, kServer, SweepEndQuery<&SweepSettings::stop>},
        {"[SOURce:]SWEep:POINts", kSet, 1, 1, kServer, SetSweepPoints},
        {"[SOURce:]SWEep:POINts", kQuery, 0, 0, kServer, SweepPointsQuery},
        {"[SOURce:]SWEep:DWELl", kSet, 1, 1, kServer, SetSweepDwell},
        {"[SOURce:]SWEep:DWELl", kQuery, 0, 0, kServer, SweepDwellQuery},
        {"[SOURce:]SWEep:SPACing", kSet, 1, 1, kServer, SetSpacing},
        {"[SOURce:]SWEep:SPACing", kQuery, 0, 0, kServer, SpacingQuery},
        {"TRIGger[:SEQuence]:SOURce", kSet, 1, 1, kServer, SetTriggerSource},
        {"TRIGger[:SEQuence]:SOURce", kQuery, 0, 0, kServer, TriggerSourceQuery},
        {"INITiate[:IMMediate]", kSet, 0, 0, kInstrument, Initiate},
        {"ABORt", kSet, 0, 0, kServer, Abort},
        {"*TRG", kSet, 0, 0, kServer, Trigger},

        {"MEASure:TEMPerature", kQuery, 0, 0, kInstrument, Temperature},
        {"STATus:DEVice", kQuery, 0, 0, kInstrument, DeviceStatusQuery},
        {"STATus:OPERation[:EVENt]", kQuery, 0, 0, kServer, EventRegisterQuery<kOperation>},
        {"STATus:OPERation:CONDition", kQuery, 0, 0, kServer, ConditionQuery<kOperation>},
        {"STATus:OPERation:ENABle", kSet, 1, 1, kServer, SetRegister<kOperation, &Set::set_enable>},
        {"STATus:OPERation:ENABle", kQuery, 0, 0, kServer, RegisterQuery<kOperation, &Set::enable>},
        {"STATus:OPERation:PTRansition", kSet, 1, 1, kServer,
         SetRegister<kOperation, &Set::set_positive_transition>},
        {"STATus:OPERation:PTRansition", kQuery, 0, 0, kServer,
         RegisterQuery<kOperation, &Set::positive_transition>},
        {"STATus:OPERation:NTRansition", kSet, 1, 1, kServer,
         SetRegister<kOperation, &Set::set_negative_transition>},
        {"STATus:OPERation:NTRansition", kQuery, 0, 0, kServer,
         RegisterQuery<kOperation, &Set::negative_transition>},
        {"STATus:QUEStionable[:EVENt]", kQuery, 0, 0, kServer, EventRegisterQuery<kQuestionable>},
        {"STATus:QUEStionable:CONDition", kQuery, 0, 0, kServer, ConditionQuery<kQuestionable>},
        {"STATus:QUEStionable:ENABle", kSet, 1, 1, kServer,
         SetRegister<kQuestionable, &Set::set_enable>},
        {"STATus:QUEStionable:ENABle", kQuery, 0, 0, kServer,
         RegisterQuery<kQuestionable, &Set::enable>},
        {"STATus:QUEStionable:PTRansition", kSet, 1, 1, kServer,
         SetRegister<kQuestionable, &Set::set_positive_transition>},
        {"STATus:QUEStionable:PTRansition", kQuery, 0, 0, kServer,
         RegisterQuery<kQuestionable, &Set::positive_transition>},
        {"STATus:QUEStionable:NTRansition", kSet, 1, 1, kServer,
         SetRegister<kQuestionable, &Set::set_negative_transition>},
        {"STATus:QUEStionable:NTRansition", kQuery, 0, 0, kServer,
         RegisterQuery<kQuestionable, &Set::negative_transition>},
        {"STATus:PRESet", kSet, 0, 0, kServer, StatusPreset},

        {"MEMory:USER:DATA", kQuery, 2, 2, kInstrument,
         ReadEeprom<KQ6082_EEPROM_USER, kUserEepromSize>},
        {"MEMory:USER:DATA", kSet, 2, 2, kInstrument, WriteUserEeprom},
        {"MEMory:CALibration:DATA", kQuery, 2, 2, kInstrument,
         ReadEeprom<KQ6082_EEPROM_CAL, kCalEepromSize>},

        {"DIAGnostic:RFParams", kQuery, 0, 0, kInstrument, RfParameters},
        {"DIAGnostic:REGister", kSet, 2, 2, kInstrument, RegisterWrite},
        {"DIAGnostic:REGister", kQuery, 1, 2, kInstrument, RegisterRead},
        {"DIAGnostic:EXCHange", kQuery, 1, 1, kInstrument, Exchange},
    };
    return table;
}

bool RefusedDuringRun(const CommandSpec &entry) {
    // The run's own controls, and what only changes a client's status registers, go on;
    // every other setting (of the instrument or of the run) would change what runs.
    constexpr void (*kAllowed[])(Call &) = {
        Initiate, Abort, Trigger, ClearStatus, EventEnable, ServiceEnable, OperationComplete, Wait};
    // Has to come before the query test, which would let it through.
    if (entry.run == Exchange) return true;  // a query that sends anything
    if (entry.query) return false;
    // Handlers are matched by address, so a new setting is refused during a run until its handler
    // is added to the list.
    if (std::find(std::begin(kAllowed), std::end(kAllowed), entry.run) != std::end(kAllowed)) {
        return false;
    }
    // True for headers that do not start with "STATus:", compared in the table's own spelling:
    // STATus:PRESet goes on during a run, SYSTem:STORe is refused.
    return std::string_view(entry.header).rfind("STATus:", 0) != 0;
}

// The commands the executor holds back until a run has ended. RefusedDuringRun must let them pass,
// as it is asked first and would otherwise turn the wait into an error.
bool IsRunControl(const CommandSpec &entry) {
    return entry.run == OperationComplete || entry.run == OperationCompleteQuery ||
           entry.run == Wait;
}

// DIAGnostic:RFParams? is left out: its handler takes no register and no bytes from the client, so
// it works without --allow-diagnostics.
bool IsDiagnostic(const CommandSpec &entry) {
    return entry.run == RegisterWrite || entry.run == RegisterRead || entry.run == Exchange;
}

const std::vector<HeaderPattern> &CommandPatterns() {
    static const std::vector<HeaderPattern> patterns = [] {
        std::vector<HeaderPattern> compiled;
        // Common commands are compiled too, although the keyword lookup skips them; leaving them
        // out would shift every later index away from its table row.
        for (const CommandSpec &entry : CommandTable()) compiled.emplace_back(entry.header);
        return compiled;
    }();
    return patterns;
}

}  // namespace kq6082::scpid
