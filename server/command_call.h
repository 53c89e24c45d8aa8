// One command being run: its parameters converted to what the library takes,
// library statuses turned into SCPI errors, and its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument_api.h"
#include "scpi_parser.h"
#include "scpi_status.h"

namespace kq6082::scpid {

// The list and sweep settings (LIST:..., SWEep:..., FREQuency:MODE, TRIGger:SOURce) and the
// run they describe. The stepping itself is the library's sweep engine.
struct SweepSettings {
    enum class Mode { kFixed, kList, kSweep };
    Mode mode = Mode::kFixed;
    std::vector<uint64_t> list_frequencies;    // Hz
    std::vector<float> list_gains;             // dB
    std::vector<uint32_t> list_dwells{10000};  // microseconds: one for every point, or one each
    uint32_t count = 1;                        // passes; UINT32_MAX: INFinity
    uint64_t start = 1000000000, stop = 6000000000;  // Hz
    uint32_t points = 11;
    uint32_t dwell = 10000;  // microseconds
    bool logarithmic = false;
    bool bus_trigger = false;  // TRIGger:SOURce BUS: each *TRG advances one point
};

// What the server knows of one instrument beyond the library: shared by every
// client of that instrument and only touched by its worker.
struct InstrumentState {
    std::string serial;
    // Answers of the setting queries: the last value set, by command. The
    // instrument cannot be read back; an open (re-plug, *RST) forgets them.
    std::map<std::string, std::string> remembered;
    // DIAGnostic:REGister and DIAGnostic:EXCHange? reach any register; refused (-203)
    // unless the server was started with --allow-diagnostics.
    bool allow_diagnostics = false;
    // STATus:QUEStionable:CONDition as the last look at the instrument found it; every
    // client's register set follows it.
    uint16_t questionable_condition = 0;
    // STATus:OPERation:CONDition, every client's (bit 3, SWEeping, while a run goes).
    uint16_t operation_condition = 0;

    SweepSettings sweep{};
    // INITiate has prepared these points and the session is to run them (`run_passes`
    // times); `running` while it does. Either way settings are refused (-221).
    std::vector<KQ6082SweepPoint> run_points{};
    uint32_t run_passes = 0;
    bool run_requested = false;
    bool running = false;
    bool abort_requested = false;  // ABORt
    uint32_t triggers = 0;         // *TRG not yet taken by a BUS-triggered run
    bool busy() const { return run_requested || running; }
};

// A numeric setting's named values: what MINimum, MAXimum and DEFault stand for, in the
// setting's unit.
struct SettingBounds {
    double minimum;
    double maximum;
    double preset;      // DEFault
    bool real = false;  // answered as a real number (a gain), otherwise as a whole number
    int values = 1;     // parameters that take them (an attenuation has two)
};

// Asked between the bytes of a long transfer: true stops it (the client went away, the
// server is stopping).
using CancelCheck = std::function<bool()>;

// The SCPI "not a number" (9.91E+37): what a setting query answers before any set.
inline constexpr std::string_view kNotANumber = "9.91E+37";

class Call {
  public:
    Call(const std::vector<Parameter> &parameters, InstrumentApi &instrument,
         InstrumentState &state, ClientStatus &status, std::string_view key,
         const CancelCheck &cancelled, const SettingBounds *bounds = nullptr)
        : instrument(instrument),
          state(state),
          status(status),
          cancelled(cancelled),
          parameters_(parameters),
          key_(key),
          bounds_(bounds) {}

    std::size_t count() const { return parameters_.size(); }

    // Each conversion queues the SCPI error and returns nothing when the
    // parameter does not fit.
    std::optional<uint64_t> Unsigned(std::size_t index, uint64_t max);
    // A whole-number setting: 0 to its MAXimum, or one of its named values.
    std::optional<uint64_t> Setting(std::size_t index);
    std::optional<uint64_t> Frequency(std::size_t index);  // Hz, units HZ KHZ MHZ GHZ
    std::optional<float> Gain(std::size_t index);          // dB, unit DB
    // MIN[imum], MAX[imum] or DEF[ault] in any case, as the setting's value; nothing (and no
    // error) for any other parameter or a command without such values.
    std::optional<double> Named(std::size_t index) const;
    // The query of a named value ("FREQ? MAX"): answers it, or queues -224.
    void AnswerNamed(std::size_t index);
    std::optional<uint8_t> Switch(std::size_t index);  // ON OFF 1 0
    // A character parameter: the index of the choice it names, each choice "LINear" style
    // (the upper-case letters its short form); -224 naming them all otherwise.
    std::optional<std::size_t> Choice(std::size_t index,
                                      std::initializer_list<const char *> choices);
    // Seconds as whole microseconds, 0 to 4294.967295 s (units S, MS, US).
    std::optional<uint32_t> Dwell(std::size_t index);
    // A count of passes or points: 1 to `max`, or INFinity (UINT32_MAX) when allowed.
    std::optional<uint32_t> Count(std::size_t index, uint32_t max, bool infinity);
    std::optional<std::string> Block(std::size_t index);

    // False, with the matching SCPI error queued, unless status is 0. `context` goes before
    // the error's detail ("written 0x0000-0x002F, stopped at 0x0030: ...").
    bool Check(int32_t status_code, std::string_view context = {});
    void Error(int code, std::string_view detail = {}) { status.PushDetailed(code, detail); }

    void Answer(std::string text) { answer_ = std::move(text); }
    const std::optional<std::string> &answer() const { return answer_; }

    // The setting queries' memory, per command (key_) and optional sub-key.
    void Remember(std::string text, std::string_view sub_key = {});
    void Forget(std::string_view sub_key = {});
    void AnswerRemembered(std::string_view sub_key = {});
    // A setting's outcome: with status 0, `text` is remembered for its query;
    // otherwise the error is queued and what was remembered is forgotten (the
    // instrument may hold the old value or the new one).
    void Settle(int32_t status_code, std::string text, std::string_view sub_key = {});

    InstrumentApi &instrument;
    InstrumentState &state;
    ClientStatus &status;
    const CancelCheck &cancelled;

  private:
    const Parameter *Numeric(std::size_t index);

    const std::vector<Parameter> &parameters_;
    std::string key_;
    const SettingBounds *bounds_;
    std::optional<std::string> answer_;
};

// Text forms of answers.
std::string FormatBlock(std::string_view bytes);  // "#<n><length><bytes>"
std::string FormatReal(float value);              // shortest form that reads back the same

}  // namespace kq6082::scpid
