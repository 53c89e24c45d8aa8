// Program messages in, library calls, answers and SCPI errors out: the
// parser and the command tree against a recording instrument (no USB).
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "command_executor.h"
#include "recording_instrument.h"

namespace kq6082::scpid {
namespace {

using test::RecordingInstrument;

// Runs SCPI program messages through ExecuteMessage against a recording instrument and compares
// three things: the library calls made, the text answered and the errors queued. Tables of lines
// go through RunLine, which gives each line its own ClientStatus, while the instrument and the
// InstrumentState belong to the caller and can carry settings from one line to the next. Tests
// that need one client's registers to last over several lines, or the full error text, call
// ExecuteMessage themselves. The error queue and the status registers are also tested directly,
// without any command.
struct Outcome {
    std::vector<std::string> calls;
    std::string answer;  // "" when nothing answered
    std::vector<std::string> errors;
};

// The caller keeps the instrument and state, so a second call on the same pair sees remembered
// settings and also returns the calls of the first.
Outcome RunLine(const std::string &line, RecordingInstrument &instrument, InstrumentState &state) {
    // A new client for each line: errors and event bits from an earlier line cannot show up in
    // this one.
    ClientStatus status;
    Outcome outcome;
    // No answer and an empty answer both become "", so a test that must tell them apart has to
    // look at the optional itself.
    outcome.answer = ExecuteMessage(line, instrument, state, status).value_or("");
    outcome.calls = instrument.calls;
    // Pop removes the entry it returns and gives the "No error" text once the queue is empty,
    // which ends the loop.
    for (std::string error = status.Pop(); error != "0,\"No error\""; error = status.Pop()) {
        // Keeps the number before the first comma, so -222,"Data out of range;..." is compared as
        // "-222" and the tables do not depend on the wording.
        outcome.errors.push_back(error.substr(0, error.find(',')));
    }
    return outcome;
}

// An empty calls list is a check too: it demands that nothing reached the library. The errors are
// bare code numbers in the order they were queued.
struct Case {
    const char *line;
    std::vector<std::string> calls;
    const char *answer;
    std::vector<std::string> errors;
};

// Each line on a fresh instrument and state.
const Case kCases[] = {
    // frequency: forms, units, exact decimals
    {"FREQ 2.4GHZ", {"SetFrequency(2400000000)"}, "", {}},
    {":source:frequency:cw 2400 mhz", {"SetFrequency(2400000000)"}, "", {}},
    {"SOUR:FREQ:CW 1e3kHz", {"SetFrequency(1000000)"}, "", {}},
    {"FREQuency +915000000", {"SetFrequency(915000000)"}, "", {}},
    {"FREQ 2.4GHZ;FREQ?", {"SetFrequency(2400000000)"}, "2400000000", {}},
    {"FREQ?", {}, "9.91E+37", {}},
    {"FREQ 1.5HZ", {}, "", {"-222"}},
    {"FREQ -1", {}, "", {"-222"}},
    {"FREQ 2.4 DB", {}, "", {"-131"}},
    {"FREQ ON", {}, "", {"-104"}},
    {"FREQ", {}, "", {"-109"}},
    {"FREQ 1,2", {}, "", {"-108"}},
    {"FREQ #H10", {"SetFrequency(16)"}, "", {}},
    // above what the library sends as asked nothing is sent; up to it, it is
    {"FREQ 7GHZ;FREQ?", {}, "9.91E+37", {"-222"}},
    {"FREQ 6100000001", {}, "", {"-222"}},
    {"FREQ 6.1GHZ;FREQ?", {"SetFrequency(6100000000)"}, "6100000000", {}},
    // other settings and their memory
    {"RF:GAIN -3.5 DB;RF:GAIN?", {"SetRfGain(-3.500000)"}, "-3.5", {}},
    {"RF:GAIN 400", {}, "", {"-222"}},
    // the query answers the gain as sent, in whole hundredths of a dB
    {"RF:GAIN 10.255;RF:GAIN?", {"SetRfGain(10.255000)"}, "10.26", {}},
    {"RF:GAIN 0.004;RF:GAIN?", {"SetRfGain(0.004000)"}, "0", {}},
    {"RF:GAIN -0.005;RF:GAIN?", {"SetRfGain(-0.005000)"}, "-0.01", {}},
    {"RF:GAIN -0.004;RF:GAIN?", {"SetRfGain(-0.004000)"}, "0", {}},
    {"RF:GAIN 0.285;RF:GAIN?", {"SetRfGain(0.285000)"}, "0.29", {}},
    {"RF:AMPL ON;AMPL?", {"SetRfAmplifier(1)"}, "1", {}},
    {"RF:AMPLifier:STATe off", {"SetRfAmplifier(0)"}, "", {}},
    // decimals for integers and booleans are rounded as SCPI rounds them; a boolean is ON
    // for any number that does not round to zero
    {"RF:AMPL 2", {"SetRfAmplifier(1)"}, "", {}},
    {"RF:AMPL -1", {"SetRfAmplifier(1)"}, "", {}},
    {"RF:AMPL 0.3", {"SetRfAmplifier(0)"}, "", {}},
    {"RF:PATH 1.4", {"SetRfPath(1)"}, "", {}},
    {"RF:PATH 1.5", {}, "", {"-222"}},
    {"RF:FILT 6.5", {"SetRfFilter(7)"}, "", {}},
    {"RF:FILT 2.5e1", {"SetRfFilter(25)"}, "", {}},
    {"RF:FILT -0.4", {"SetRfFilter(0)"}, "", {}},
    {"RF:FILT 255.6", {}, "", {"-222"}},
    {"RF:AMPL MAYBE", {}, "", {"-224"}},
    {"RF:PATH 1", {"SetRfPath(1)"}, "", {}},
    {"RF:ATT 3,4;ATT?", {"SetRfAttenuation(3,4)"}, "3,4", {}},
    {"RF:ATT 256,0", {}, "", {"-222"}},
    {"RF:FILT 7;:LO:FILT 2", {"SetRfFilter(7)", "SetLoFilter(2)"}, "", {}},
    {"LO:OUTP 1", {"SetLoOut(1)"}, "", {}},
    {"DAC:OFFS 2,1000;OFFS? 2;OFFS? 3", {"SetDcOffsetDac(2,1000)"}, "1000;9.91E+37", {}},
    {"DAC:LIN 1,#HFFFF", {"SetLinearityDac(1,65535)"}, "", {}},
    {"SYST:INIT 1", {"InitDevice(1)"}, "", {}},
    {"SYST:STOR", {"StoreCurrentState()"}, "", {}},
    // queries of the instrument
    {"MEAS:TEMP?", {"GetTemperature()"}, "25.5", {}},
    {"STAT:DEV?", {"GetDeviceStatus()"}, "10", {}},
    {"SYST:INF?", {"GetDeviceInfo()"}, "4,8,12,16,36.5,40.25", {}},
    {"DIAG:RFP?", {"FetchRfParams()"}, "4328719365,303240213,9253,842216501,1111704645", {}},
    {"DIAG:REG? 33", {"RegRead(33,0)"}, "43981", {}},
    {"DIAG:REG #H10,5", {"RegWrite(16,5)"}, "", {}},
    // register widths from the library's table: nothing wider goes out
    {"DIAG:REG 18,256", {}, "", {"-222"}},
    {"DIAG:REG 18,255", {"RegWrite(18,255)"}, "", {}},
    {"DIAG:REG 16,#HFFFFFFFFFF", {"RegWrite(16,1099511627775)"}, "", {}},
    {"DIAG:REG 16,#H10000000000", {}, "", {"-222"}},
    {"DIAG:REG? 35,65536", {}, "", {"-222"}},
    {"DIAG:EXCH? #13abc", {"Exchange(3)"}, "#13\x9e\x9d\x9c", {}},
    // EEPROM blocks
    {"MEM:USER:DATA? 16,2", {"ReadEepromBlock(0,16,2)"}, "#12ZZ", {}},
    {"MEM:USER:DATA? 32767,2", {}, "", {"-222"}},
    {"MEM:USER:DATA? 0,0", {"ReadEepromBlock(0,0,0)"}, "#10", {}},
    {"MEM:USER:DATA 32766,#12\n;", {"WriteUserEepromBlock(32766,2)"}, "", {}},
    {"MEM:USER:DATA 32767,#12ab", {}, "", {"-222"}},
    {"MEM:USER:DATA 0,5", {}, "", {"-104"}},
    {"MEM:USER:DATA 0,#15ab", {}, "", {"-161"}},
    {"MEM:CAL:DATA? 65535,1", {"ReadEepromBlock(1,65535,1)"}, "#11Z", {}},
    // common commands and status
    {"*IDN?", {}, "KQ,KQ6082,10000001," KQ6082_SCPID_VERSION, {}},
    {"*idn?;*OPC?", {}, "KQ,KQ6082,10000001," KQ6082_SCPID_VERSION ";1", {}},
    {"*RST", {"Reopen()"}, "", {}},
    {"*OPC;*ESR?;*ESR?", {}, "1;0", {}},
    {"BOGUS;*ESR?", {}, "32", {"-113"}},
    {"FREQ -1;*ESR?;*STB?", {}, "16;4", {"-222"}},
    {"*ESE 16;*ESE?;FREQ -1;*STB?", {}, "16;36", {"-222"}},
    {"SYST:ERR?", {}, "0,\"No error\"", {}},
    {"SYST:VERS?", {}, "1999.0", {}},
    {"BOGUS;FREQ -1;SYST:ERR:ALL?;SYST:ERR?",
     {},
     "-113,\"Undefined header\",-222,\"Data out of "
     "range;a whole number of Hz from 0 to 6100000000\";0,\"No error\"",
     {}},
    {"SYST:ERR:ALL?", {}, "0,\"No error\"", {}},
    {"*TST?", {"GetDeviceStatus()"}, "0", {}},
    {"*OPT?", {}, "0", {}},
    // headers, paths and syntax
    {"BOGUS", {}, "", {"-113"}},
    {"FREQ:CW:EXTRA 5", {}, "", {"-113"}},
    {"MEAS:TEMP 5", {}, "", {"-113"}},
    {"MEAS:TEMP?;STAT:DEV?", {"GetTemperature()", "GetDeviceStatus()"}, "25.5;10", {}},
    {"SOUR:RF:GAIN 1;AMPL 1", {"SetRfGain(1.000000)", "SetRfAmplifier(1)"}, "", {}},
    {"SOURCEX:FREQ 1", {}, "", {"-113"}},
    {"FREQUENCYXYZABC 1", {}, "", {"-112"}},
    {"FREQ 1 2", {}, "", {"-103"}},
    {"FREQ 1,", {}, "", {"-109"}},
    {"FREQ 1;BOGUS;FREQ 2", {"SetFrequency(1)", "SetFrequency(2)"}, "", {"-113"}},
    {"FREQ 1;FR$Q 2;FREQ 3", {"SetFrequency(1)"}, "", {"-102"}},
    {"FREQ \"1\"", {}, "", {"-104"}},
    {"FREQ \"1", {}, "", {"-151"}},
    {"FREQ #0abc", {}, "", {"-161"}},
    {"FREQ #Hxyz", {}, "", {"-121"}},
    {"FREQ #H1FFFFFFFFFFFFFFFF", {}, "", {"-124"}},
    {"\x01\x02\xff", {}, "", {"-101"}},
    {"", {}, "", {}},
    {" ;; ", {}, "", {}},
};

// Some rows depend on how commands in one line affect each other. After SOUR:RF:GAIN 1 the short
// header AMPL is found in the same RF branch. An undefined header skips its own command and the
// next one still runs, but the syntax error in FR$Q also drops the FREQ 3 behind it. In the row
// answering 16;36, the failed FREQ sets event bit 16, which *ESE 16 lets through as 32 in the
// status byte; the waiting error adds 4.
TEST(ScpiCommands, LinesGiveTheirCallsAnswersAndErrors) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.line);
        RecordingInstrument instrument;
        // The first value is the serial number that the *IDN? rows expect in their answer.
        InstrumentState state{"10000001", {}};
        // Without this the DIAG:REG and DIAG:EXCH? rows would end in -203 before their parameters
        // are examined.
        state.allow_diagnostics = true;
        const Outcome outcome = RunLine(c.line, instrument, state);
        // Compares the whole list, so an extra call, a missing one or a changed order fails the
        // row.
        EXPECT_EQ(outcome.calls, c.calls);
        EXPECT_EQ(outcome.answer, c.answer);
        EXPECT_EQ(outcome.errors, c.errors);
    }
}

// MINimum, MAXimum and DEFault of every numeric setting: the value sent, and the query of
// it answered without the instrument.
const Case kNamedValueCases[] = {
    {"FREQ MAX", {"SetFrequency(6000000000)"}, "", {}},
    {"FREQ minimum", {"SetFrequency(0)"}, "", {}},
    {"SOUR:FREQ:CW DEFault", {"SetFrequency(1000000000)"}, "", {}},
    {"FREQ MAX;FREQ?", {"SetFrequency(6000000000)"}, "6000000000", {}},
    {"FREQ? MAX;FREQ? maximum;FREQ? MIN;FREQ? DEF", {}, "6000000000;6000000000;0;1000000000", {}},
    {"RF:GAIN MAX", {"SetRfGain(327.670013)"}, "", {}},
    {"RF:GAIN MIN", {"SetRfGain(-327.670013)"}, "", {}},
    {"RF:GAIN DEF", {"SetRfGain(0.000000)"}, "", {}},
    {"RF:GAIN? MAX;GAIN? MIN;GAIN? DEF", {}, "327.67;-327.67;0", {}},
    {"RF:PATH MAX;PATH?", {"SetRfPath(1)"}, "1", {}},
    {"RF:PATH? MAX;PATH? MIN;PATH? DEF", {}, "1;0;0", {}},
    {"RF:ATT MAX,MIN;ATT?", {"SetRfAttenuation(255,0)"}, "255,0", {}},
    {"RF:ATT DEF,maximum", {"SetRfAttenuation(0,255)"}, "", {}},
    {"RF:ATT? MAX;ATT? MIN;ATT? DEF", {}, "255,255;0,0;0,0", {}},
    {"RF:FILT MAX", {"SetRfFilter(255)"}, "", {}},
    {"RF:FILT? MAX;FILT? DEF", {}, "255;0", {}},
    {"LO:FILT MAX", {"SetLoFilter(255)"}, "", {}},
    {"LO:FILT DEF", {"SetLoFilter(0)"}, "", {}},
    {"LO:FILT? MAX;FILT? MIN", {}, "255;0", {}},
    {"DAC:OFFS 3,MAX", {"SetDcOffsetDac(3,65535)"}, "", {}},
    {"DAC:OFFS 3,DEF;OFFS? 3", {"SetDcOffsetDac(3,32768)"}, "32768", {}},
    {"DAC:OFFS? MAX;OFFS? MIN;OFFS? DEF", {}, "65535;0;32768", {}},
    {"DAC:LIN 0,MIN", {"SetLinearityDac(0,0)"}, "", {}},
    {"DAC:LIN? MAX;LIN? DEF", {}, "65535;32768", {}},
    {"SYST:INIT MAX", {"InitDevice(1)"}, "", {}},
    {"SYST:INIT? MAX;INIT? DEF", {}, "1;0", {}},
    // no such values: switches, a DAC selector, commands that are no setting
    {"RF:AMPL? MAX", {}, "", {"-108"}},
    {"LO:OUTP? MIN", {}, "", {"-108"}},
    {"RF:AMPL MAX", {}, "", {"-224"}},
    {"FREQ? BOGUS", {}, "", {"-224"}},
    {"FREQ? 5", {}, "", {"-224"}},
    {"FREQ? MAX,MIN", {}, "", {"-108"}},
    {"FREQ MAXI", {}, "", {"-104"}},
    {"DAC:OFFS MAX,1", {}, "", {"-104"}},
    {"*ESE MAX", {}, "", {"-104"}},
    {"MEM:USER:DATA? MAX,1", {}, "", {"-104"}},
};

TEST(ScpiCommands, NamedValuesOfTheNumericSettings) {
    for (const Case &c : kNamedValueCases) {
        SCOPED_TRACE(c.line);
        RecordingInstrument instrument;
        // Diagnostics stay off here, so a DIAG:REG row added to this table would be refused with
        // -203.
        InstrumentState state{"10000001", {}};
        const Outcome outcome = RunLine(c.line, instrument, state);
        EXPECT_EQ(outcome.calls, c.calls);
        EXPECT_EQ(outcome.answer, c.answer);
        EXPECT_EQ(outcome.errors, c.errors);
    }
}

// Besides the error code, this checks what the state remembers after a failure.
// KQ6082_ERR_FREQUENCY_RANGE still counts as set, a transfer or USB failure does not.
TEST(ScpiCommands, LibraryStatusesBecomeScpiErrors) {
    struct StatusCase {
        const char *line;
        const char *function;
        int32_t status;
        std::vector<std::string> errors;
        // 9.91E+37 stands for a value that is not known.
        const char *answer_after;  // FREQ? afterwards
    };
    // 6.05 GHz lies above the 6 GHz rating but within the 6.1 GHz that is sent, so it gives the
    // positive code 100 and FREQ? answers 6050000000.
    const StatusCase cases[] = {
        {"FREQ 6.05GHZ", "SetFrequency", KQ6082_ERR_FREQUENCY_RANGE, {"100"}, "6050000000"},
        {"FREQ 1GHZ", "SetFrequency", KQ6082_ERR_TRANSFER, {"-240"}, "9.91E+37"},
        {"FREQ 1GHZ", "SetFrequency", KQ6082_ERR_USB, {"-241"}, "9.91E+37"},
        {"DIAG:REG? 16", "RegRead", KQ6082_ERR_REGISTER, {"-224"}, "9.91E+37"},
        {"MEAS:TEMP?", "GetTemperature", KQ6082_ERR_TRANSFER, {"-240"}, "9.91E+37"},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.line);
        RecordingInstrument instrument;
        // Has to be in place before the line runs, because the status is looked up at the moment
        // of the call.
        instrument.statuses[c.function] = c.status;
        InstrumentState state{"10000001", {}};
        // Needed by the DIAG:REG? row, which would otherwise never reach RegRead.
        state.allow_diagnostics = true;
        const Outcome outcome = RunLine(c.line, instrument, state);
        // Holds for the queries as well: the recording instrument does fill in a temperature and a
        // register value, but a failed call must not turn them into an answer.
        EXPECT_EQ(outcome.answer, "");
        EXPECT_EQ(outcome.errors, c.errors);
        // Uses the same state with a new client. The instrument is still set to fail, which does
        // not matter because FREQ? is answered from the state.
        EXPECT_EQ(RunLine("FREQ?", instrument, state).answer, c.answer_after);
    }
}

// One message mixes both kinds of command. FREQ 1 and MEAS:TEMP? need the hardware and queue -241
// each, while *IDN? and FREQ? are answered from the state.
TEST(ScpiCommands, MissingInstrumentRefusesHardwareCommandsOnly) {
    RecordingInstrument instrument;
    instrument.present = false;
    InstrumentState state{"10000001", {}};
    const Outcome outcome = RunLine("FREQ 1;*IDN?;MEAS:TEMP?;FREQ?", instrument, state);
    EXPECT_TRUE(outcome.calls.empty());
    // FREQ? gives 9.91E+37 and not 1, since the refused setting was never remembered.
    EXPECT_EQ(outcome.answer, "KQ,KQ6082,10000001," KQ6082_SCPID_VERSION ";9.91E+37");
    EXPECT_EQ(outcome.errors, (std::vector<std::string>{"-241", "-241"}));
}

// DIAG:EXCH? 5 has a parameter of the wrong type and still gives just -203, which shows that the
// protection comes before the parameter checks.
TEST(ScpiCommands, DiagnosticsAreProtectedUnlessAllowed) {
    // Protected before anything else is looked at: nothing reaches the instrument.
    for (const char *line : {"DIAG:EXCH? #13abc", "DIAG:REG 18,1", "DIAG:REG? 33",
                             "DIAGnostic:REGister 2,0", "DIAG:EXCH? 5"}) {
        SCOPED_TRACE(line);
        RecordingInstrument instrument;
        // allow_diagnostics is left at its default, which must be off for this test to pass.
        InstrumentState state{"10000001", {}};
        const Outcome outcome = RunLine(line, instrument, state);
        EXPECT_TRUE(outcome.calls.empty());
        EXPECT_EQ(outcome.errors, (std::vector<std::string>{"-203"}));
    }
    RecordingInstrument instrument;
    InstrumentState state{"10000001", {}};
    // Reading the RF parameters is a DIAG command too but is not protected: it must work with
    // diagnostics off.
    EXPECT_EQ(RunLine("DIAG:RFP?", instrument, state).errors, std::vector<std::string>{});
}

// Checks that the caller's cancel function gets through the command tree to the block read, and
// that a cancelled read gives an error and no partial block.
TEST(ScpiCommands, EepromTransferStopsWhenCancelled) {
    RecordingInstrument instrument;
    InstrumentState state{"10000001", {}};
    ClientStatus status;
    int asked = 0;
    // Turns true on the fourth asking, after three of the 100 bytes.
    const CancelCheck cancel_after_three = [&] { return ++asked > 3; };
    EXPECT_FALSE(
        ExecuteMessage("MEM:USER:DATA? 0,100", instrument, state, status, cancel_after_three));
    // Exactly four: the recording instrument asks once before each byte and stops at the first
    // true. More would mean that something else asks too or that reading went on.
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(status.Pop().substr(0, 5), "-200,");
}

// *TST? reports a failure as the answer "1".
TEST(ScpiCommands, SelfTestFailsWithoutAnAnsweringInstrument) {
    RecordingInstrument missing;
    missing.present = false;
    InstrumentState state{"10000001", {}};
    EXPECT_EQ(RunLine("*TST?", missing, state).answer, "1");
    RecordingInstrument mute;
    mute.statuses["GetDeviceStatus"] = KQ6082_ERR_TRANSFER;
    const Outcome outcome = RunLine("*TST?", mute, state);
    EXPECT_EQ(outcome.answer, "1");
    // A transfer failure during the self-test is its result, so unlike in other commands it queues
    // no error.
    EXPECT_TRUE(outcome.errors.empty());
}

// The frequency is queried before the reset as well, so the unknown value afterwards comes from
// *RST and not from a setting that was never stored.
TEST(ScpiCommands, ResetForgetsWhatWasSet) {
    RecordingInstrument instrument;
    InstrumentState state{"10000001", {}};
    EXPECT_EQ(RunLine("FREQ 1MHZ;FREQ?", instrument, state).answer, "1000000");
    EXPECT_EQ(RunLine("*RST;FREQ?", instrument, state).answer, "9.91E+37");
}

// A setting the instrument refused may have left the old value or taken the new one: its
// query answers "not known" (9.91E+37) rather than what was set before, for every setting.
TEST(ScpiCommands, ARefusedSettingIsForgotten) {
    const struct {
        const char *set;    // a setting that succeeds
        const char *again;  // the same setting, refused by the instrument
        const char *query;
        const char *library;  // the library call that fails
    } cases[] = {
        {"SYST:INIT 1", "SYST:INIT 0", "SYST:INIT?", "InitDevice"},
        {"FREQ 1MHZ", "FREQ 2MHZ", "FREQ?", "SetFrequency"},
        {"RF:GAIN 3", "RF:GAIN 4", "RF:GAIN?", "SetRfGain"},
        {"RF:AMPL ON", "RF:AMPL OFF", "RF:AMPL?", "SetRfAmplifier"},
        {"RF:PATH 1", "RF:PATH 0", "RF:PATH?", "SetRfPath"},
        {"RF:ATT 1,2", "RF:ATT 3,4", "RF:ATT?", "SetRfAttenuation"},
        {"RF:FILT 5", "RF:FILT 6", "RF:FILT?", "SetRfFilter"},
        {"LO:FILT 5", "LO:FILT 6", "LO:FILT?", "SetLoFilter"},
        {"LO:OUTP ON", "LO:OUTP OFF", "LO:OUTP?", "SetLoOut"},
        {"DAC:OFFS 1,100", "DAC:OFFS 1,200", "DAC:OFFS? 1", "SetDcOffsetDac"},
        {"DAC:LIN 2,100", "DAC:LIN 2,200", "DAC:LIN? 2", "SetLinearityDac"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.again);
        RecordingInstrument instrument;
        InstrumentState state{"10000001", {}};
        // Shows first that the setting was remembered; without this the check after the refusal
        // would also pass for a setting that is never stored. The colon in front of the query
        // starts it at the root of the command tree, whatever branch the setting left.
        EXPECT_NE(RunLine(std::string(c.set) + ";:" + c.query, instrument, state).answer,
                  "9.91E+37");
        // Set between the two lines, so the first setting succeeds and the second one fails at the
        // library.
        instrument.statuses[c.library] = KQ6082_ERR_TRANSFER;
        const Outcome refused = RunLine(std::string(c.again) + ";:" + c.query, instrument, state);
        // Neither the old nor the new value may appear: after FREQ 1MHZ and a refused FREQ 2MHZ
        // the answer is 9.91E+37.
        EXPECT_EQ(refused.answer, "9.91E+37");
        EXPECT_EQ(refused.errors, std::vector<std::string>{"-240"});
    }
}

// Pushes one code 25 times, more than the queue holds, so equal errors must not be merged into a
// single entry.
TEST(ScpiStatus, QueueKeepsItsFirstErrorsAndEndsWithOverflow) {
    ClientStatus status;
    for (int i = 0; i < 25; ++i) status.Push(kUndefinedHeader);
    EXPECT_EQ(status.ErrorCount(), ClientStatus::kQueueCapacity);
    // Stops one short of the capacity because the last place belongs to the overflow entry.
    for (std::size_t i = 0; i + 1 < ClientStatus::kQueueCapacity; ++i) {
        EXPECT_EQ(status.Pop(), "-113,\"Undefined header\"");
    }
    EXPECT_EQ(status.Pop(), "-350,\"Queue overflow\"");
    EXPECT_EQ(status.Pop(), "0,\"No error\"");
}

TEST(ScpiStatus, FullQueueKeepsTheOldestDifferentErrorsAndReplacesTheLastWithOverflow) {
    // Different errors, so a queue that dropped the oldest (or kept the newest) shows.
    const int codes[] = {kCommandError,
                         kInvalidCharacter,
                         kSyntaxError,
                         kInvalidSeparator,
                         kDataTypeError,
                         kParameterNotAllowed,
                         kMissingParameter,
                         kProgramMnemonicTooLong,
                         kUndefinedHeader,
                         kNumericDataError,
                         kInvalidCharacterInNumber,
                         kTooManyDigits,
                         kInvalidSuffix,
                         kSuffixNotAllowed,
                         kInvalidStringData,
                         kInvalidBlockData,
                         kExecutionError,
                         kDataOutOfRange,
                         kIllegalParameterValue,
                         kHardwareError,
                         kHardwareMissing,
                         kInputBufferOverrun};
    // The test proves nothing unless the queue overflows. If the capacity grows to the length of
    // this list, the build stops here and more codes have to be added.
    static_assert(std::size(codes) > ClientStatus::kQueueCapacity);
    ClientStatus status;
    for (const int code : codes) status.Push(code);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i + 1 < ClientStatus::kQueueCapacity; ++i) {
        expected.push_back(FormatError(codes[i]));
    }
    // Takes the place of the last error that had fitted. It appears once, however many errors
    // follow.
    expected.push_back(FormatError(kQueueOverflow));
    std::vector<std::string> popped;
    for (std::string entry = status.Pop(); entry != FormatError(kNoError); entry = status.Pop()) {
        popped.push_back(entry);
    }
    EXPECT_EQ(popped, expected);
}

// Compares complete queue entries, detail text included, so it reads the status itself: RunLine
// would cut everything after the code.
TEST(ScpiCommands, FrequencyAboveTheRatingSaysWhatWasSet) {
    const std::string out_of_range =
        "-222,\"Data out of range;a whole number of Hz from 0 to 6100000000\"";
    const struct {
        const char *line;
        std::string entry;
    } cases[] = {
        // nothing set: the range, both ends
        {"FREQ 7GHZ", out_of_range},
        {"FREQ -1", out_of_range},
        {"FREQ 1E30", out_of_range},
        {"FREQ 18446744073709551616", out_of_range},
        {"FREQ 6.05GHZ",
         "100,\"Frequency above rating;frequency 6050000000 Hz above the rated "
         "6 GHz, 6050000000 Hz set\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        RecordingInstrument instrument;
        // Applies to all rows but matters just for 6.05 GHz. The others are refused by the range
        // check before the library is called. 18446744073709551616 is 2^64, one more than 64 bits
        // hold, and must not wrap round to 0.
        instrument.statuses["SetFrequency"] = KQ6082_ERR_FREQUENCY_RANGE;
        InstrumentState state{"10000001", {}};
        ClientStatus status;
        ExecuteMessage(c.line, instrument, state, status);
        EXPECT_EQ(status.Pop(), c.entry);
        // One failed command leaves one entry, not a range error followed by a library error.
        EXPECT_EQ(status.Pop(), "0,\"No error\"");
    }
}

// The steps build on each other: every SetCondition is compared with the condition left by the one
// before, so moving a step changes the edges that follow.
TEST(ScpiStatus, RegisterSetLatchesFilteredTransitionsUntilRead) {
    StatusRegisterSet set;
    set.SetCondition(0x0011);
    EXPECT_EQ(set.condition(), 0x0011);
    EXPECT_EQ(set.TakeEvent(), 0x0011);  // rising edges, all passed after power-on
    EXPECT_EQ(set.TakeEvent(), 0);       // read clears, the condition stays
    EXPECT_EQ(set.condition(), 0x0011);
    set.SetCondition(0x0011);
    EXPECT_EQ(set.TakeEvent(), 0);  // no transition, no event
    set.SetCondition(0x0001);
    EXPECT_EQ(set.TakeEvent(), 0);  // falling edges are not reported by default
    set.set_negative_transition(0x0010);
    set.set_positive_transition(0);
    // The condition goes from 0x0001 to 0x0010. Bit 4 rises while the positive filter is 0, and
    // bit 0 falls without being in the negative filter, so neither latches.
    set.SetCondition(0x0010);
    set.SetCondition(0x0000);
    EXPECT_EQ(set.TakeEvent(), 0x0010);  // only the falling edge of bit 4
    // Bit 15 is never set.
    set.set_enable(0xFFFF);
    EXPECT_EQ(set.enable(), 0x7FFF);
    // PRESet: enable 0, positive transitions all, negative none; the event register stays.
    set.set_positive_transition(0x7FFF);
    // Bit 8 rises after the positive filter is open again and latches before Preset. This is the
    // event that must still be there at the end.
    set.SetCondition(0x0100);
    set.Preset();
    EXPECT_EQ(set.enable(), 0);
    EXPECT_EQ(set.positive_transition(), 0x7FFF);
    EXPECT_EQ(set.negative_transition(), 0);
    EXPECT_EQ(set.TakeEvent(), 0x0100);
}

// The operation summary is bit 7 (0x80) and the questionable summary bit 3 (0x08).
TEST(ScpiStatus, EnabledSummariesFeedTheStatusByte) {
    ClientStatus status;
    // Both events latch before anything is enabled. The summary is worked out from event and
    // enable together, so enabling later is enough to show them.
    status.operation.SetCondition(0x0004);
    status.questionable.SetCondition(0x0010);
    EXPECT_EQ(status.StatusByte(), 0);  // nothing enabled
    status.operation.set_enable(0x0004);
    EXPECT_EQ(status.StatusByte(), 0x80);
    status.questionable.set_enable(0x0010);
    EXPECT_EQ(status.StatusByte(), 0x88);
    // service_enable picks bit 3, which is set, so the request bit 0x40 joins in: 0x80 + 0x08 +
    // 0x40 = 0xC8.
    status.service_enable = 0x08;
    EXPECT_EQ(status.StatusByte(), 0xC8);  // request summary from the questionable bit
    status.Clear();                        // *CLS empties the event registers
    EXPECT_EQ(status.StatusByte(), 0);
    // Clearing affects what was latched, not what is true now.
    EXPECT_EQ(status.questionable.condition(), 0x0010);
}

// The questionable temperature bit through the commands: set by a reading outside the
// operating range, a failed read and a missing instrument.
TEST(ScpiCommands, QuestionableTemperature) {
    // Both limits, -40 and 125, belong to the allowed range. The expected 16 is bit 4 of the
    // questionable register.
    struct TemperatureCase {
        const char *name;
        float celsius;
        int32_t read_status;
        bool present;
        const char *condition;
    };
    const TemperatureCase cases[] = {
        {"room", 25.5f, KQ6082_OK, true, "0"},
        {"coldest", -40.0f, KQ6082_OK, true, "0"},
        {"hottest", 125.0f, KQ6082_OK, true, "0"},
        {"too hot", 125.5f, KQ6082_OK, true, "16"},
        {"too cold", -41.0f, KQ6082_OK, true, "16"},
        {"no answer", 25.5f, KQ6082_ERR_TRANSFER, true, "16"},
        {"missing", 25.5f, KQ6082_OK, false, "16"},
    };
    for (const TemperatureCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInstrument instrument;
        instrument.temperature = c.celsius;
        // In the "no answer" row the instrument still fills in a harmless 25.5, so the bit can
        // come only from the failed status.
        instrument.statuses["GetTemperature"] = c.read_status;
        instrument.present = c.present;
        InstrumentState state{"10000001", {}};
        const Outcome outcome = RunLine("STAT:QUES:COND?", instrument, state);
        EXPECT_EQ(outcome.answer, c.condition);
        EXPECT_TRUE(outcome.errors.empty());  // a status read, not a command that failed
        // The condition query takes a new reading by itself, except when no instrument is present:
        // then no call may be made.
        EXPECT_EQ(outcome.calls, c.present ? std::vector<std::string>{"GetTemperature()"}
                                           : std::vector<std::string>{});
    }

    // The event latches, *STB? shows the enabled summary, reading the event clears it, and
    // a reading back in range clears the condition.
    RecordingInstrument instrument;
    InstrumentState state{"10000001", {}};
    // Kept for all the lines below, because enables and latched events belong to the client and
    // would be lost with RunLine.
    ClientStatus status;
    const auto run = [&](const char *line) {
        return ExecuteMessage(line, instrument, state, status).value_or("");
    };
    EXPECT_EQ(run("STAT:QUES:ENAB 16;*SRE 8;*STB?;STAT:QUES?"), "0;0");
    instrument.temperature = 130.0f;
    // 72 is 64 + 8: the questionable summary, and the service request that *SRE 8 allows for it.
    EXPECT_EQ(run("MEAS:TEMP?;*STB?"), "130;72");
    instrument.temperature = 30.0f;
    EXPECT_EQ(run("STAT:QUES:COND?;*STB?"), "0;72");  // the event outlives the condition
    // The first read returns and clears the event, so the second one gives 0 and the summary
    // leaves the status byte.
    EXPECT_EQ(run("STATUS:QUESTIONABLE:EVENT?;STAT:QUES?;*STB?"), "16;0;0");
    instrument.temperature = 130.0f;
    // The line has no MEAS:TEMP?, yet the event is found, so the status commands take a reading
    // themselves. *STB? is 0 because STAT:PRES has just cleared the enable.
    EXPECT_EQ(run("STAT:PRES;STAT:QUES:ENAB?;*STB?;STAT:QUES?"), "0;0;16");
    // 32767 is 0x7FFF: after the preset all 15 usable bits report rising edges and none report
    // falling ones.
    EXPECT_EQ(run("STAT:QUES:PTR?;STAT:QUES:NTR?;STAT:OPER:ENAB?"), "32767;0;0");
    // The condition is the instrument's: what one client's read found latches into another
    // client's event register, even when it is gone by the time that one looks.
    ClientStatus other;
    instrument.temperature = 30.0f;
    // This client has not sent anything before and the instrument is back at 30, but the earlier
    // reading of 130 still reaches it, once.
    EXPECT_EQ(ExecuteMessage("STAT:QUES?;STAT:QUES?", instrument, state, other), "16;0");
    instrument.temperature = 130.0f;
    EXPECT_EQ(run("MEAS:TEMP?"), "130");
    instrument.temperature = 30.0f;
    // The first client saw 130 and this one reads 30: the condition is 0 while the event has kept
    // the 16.
    EXPECT_EQ(ExecuteMessage("STAT:QUES:COND?;STAT:QUES?", instrument, state, other), "0;16");
}

// The answers line up with the queries in order. ENAB 65535 comes back as 32767 because bit 15 is
// dropped; after STAT:PRES the enable is 0, PTR 32767 and NTR 0.
TEST(ScpiCommands, OperationRegistersAnswerAndKeepTheirSettings) {
    RecordingInstrument instrument;
    InstrumentState state{"10000001", {}};
    const Outcome outcome = RunLine(
        "STAT:OPER:ENAB 65535;ENAB?;:STAT:OPER:PTR 5;PTR?;NTR 6;NTR?;:STAT:OPER:COND?;"
        ":STAT:OPER?;:STATus:OPERation:EVENt?;:STAT:PRES;:STAT:OPER:ENAB?;PTR?;NTR?",
        instrument, state);
    EXPECT_EQ(outcome.answer, "32767;5;6;0;0;0;0;32767;0");
    EXPECT_TRUE(outcome.calls.empty());
    EXPECT_TRUE(outcome.errors.empty());
    // 65535 is accepted and cut, but 65536 needs a 17th bit and is refused as out of range.
    EXPECT_EQ(RunLine("STAT:OPER:ENAB 65536", instrument, state).errors,
              std::vector<std::string>{"-222"});
}

// The entry is itself a quoted string, so a single quote mark in the detail would end it early for
// the client that reads it.
TEST(ScpiStatus, DetailQuotesAreDoubled) {
    EXPECT_EQ(FormatError(kUndefinedHeader, "A\"B"), "-113,\"Undefined header;A\"\"B\"");
}

}  // namespace
}  // namespace kq6082::scpid
