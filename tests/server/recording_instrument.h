// An InstrumentApi that records each library call as text ("SetFrequency(2400000000)")
// and returns the status a test chose for it: the command tree without USB.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "instrument_api.h"

namespace kq6082::scpid::test {

// Replaces the hardware behind InstrumentApi with a log. A library call is turned into text,
// appended to one shared list and answered with the status stored under its function name, or 0.
// Values such as the temperature are filled in before that status is looked up, so a call told to
// fail still delivers one. A test sets fields and statuses first, runs its commands, then compares
// the list; the presence check is answered from a flag and leaves no entry.
class RecordingInstrument : public InstrumentApi {
  public:
    // Grows in call order for the life of the object: a second message on the same instance finds
    // the first one's calls still here.
    std::vector<std::string> calls;
    std::map<std::string, int32_t> statuses;  // by function name; 0 when absent
    bool present = true;
    float temperature = 25.5f;
    // 0x5A is the letter Z, so a two-byte block reads back as "ZZ".
    uint8_t eeprom_byte = 0x5A;

    bool Present() override { return present; }
    int32_t Reopen() override { return Record("Reopen()"); }
    int32_t InitDevice(uint8_t mode) override { return Record("InitDevice", mode); }
    int32_t SetFrequency(uint64_t hertz) override { return Record("SetFrequency", hertz); }
    // std::to_string writes six decimals, so -3.5 is logged as "-3.500000". The float nearest to
    // 327.67 shows as "327.670013".
    int32_t SetRfGain(float gain) override {
        return Record("SetRfGain(" + std::to_string(gain) + ")");
    }
    int32_t SetRfAmplifier(uint8_t on) override { return Record("SetRfAmplifier", on); }
    int32_t SetRfPath(uint8_t path) override { return Record("SetRfPath", path); }
    int32_t SetLoOut(uint8_t on) override { return Record("SetLoOut", on); }
    int32_t SetRfAttenuation(uint8_t first, uint8_t second) override {
        return Record("SetRfAttenuation", first, second);
    }
    int32_t SetRfFilter(uint8_t filter) override { return Record("SetRfFilter", filter); }
    int32_t SetLoFilter(uint8_t filter) override { return Record("SetLoFilter", filter); }
    int32_t SetDcOffsetDac(uint8_t selector, uint16_t code) override {
        return Record("SetDcOffsetDac", selector, code);
    }
    int32_t SetLinearityDac(uint8_t selector, uint16_t code) override {
        return Record("SetLinearityDac", selector, code);
    }
    int32_t StoreCurrentState() override { return Record("StoreCurrentState()"); }
    int32_t WriteUserEeprom(uint32_t address, uint8_t data) override {
        return Record("WriteUserEeprom", address, data);
    }
    int32_t GetDeviceStatus(DeviceStatus &status) override {
        status = {1, 0, 1, 0};
        return Record("GetDeviceStatus()");
    }
    int32_t GetTemperature(float &celsius) override {
        celsius = temperature;
        return Record("GetTemperature()");
    }
    int32_t ReadCalEeprom(uint16_t address, uint8_t &data) override {
        data = eeprom_byte;
        return Record("ReadCalEeprom", address);
    }
    int32_t ReadUserEeprom(uint16_t address, uint8_t &data) override {
        data = eeprom_byte;
        return Record("ReadUserEeprom", address);
    }
    int32_t GetDeviceInfo(DeviceInfo &info) override {
        info = {4, 8, 36.5f, 40.25f, 16, 12};
        return Record("GetDeviceInfo()");
    }
    int32_t FetchRfParams(RfParams &params) override {
        // Distinct bytes make the packing visible: 0x15, 0x14, 0x13, 0x12 are answered as
        // 0x12131415 (303240213), and 0x24, 0x25 as 0x2425 (9253).
        params = {0x0102030405, 0x15, 0x14, 0x13, 0x12, 0x24, 0x25, 0x3233, 0x3435, 0x4243, 0x4445};
        return Record("FetchRfParams()");
    }
    int32_t ReadEepromBlock(int32_t eeprom, uint32_t address, uint32_t count, std::string &bytes,
                            const std::function<bool()> &cancelled) override {
        bytes.clear();
        // The check is asked before each byte, and an empty function means no cancelling. If it
        // turns true on the fourth asking, three bytes have been delivered.
        for (uint32_t i = 0; i < count && !(cancelled && cancelled()); ++i) {
            bytes += static_cast<char>(eeprom_byte);
        }
        const int32_t status = Record("ReadEepromBlock", eeprom, address, count);
        // A failure chosen by the test wins over cancellation. A count of 0 cannot be cancelled
        // and succeeds with no bytes.
        return status == 0 && bytes.size() < count ? KQ6082_ERR_CANCELLED : status;
    }
    // All or nothing: the cancel check is ignored, and the log holds the number of bytes, not
    // their contents.
    int32_t WriteUserEepromBlock(uint32_t address, const std::string &bytes,
                                 const std::function<bool()> &, uint32_t &done) override {
        const int32_t status = Record("WriteUserEepromBlock", address, bytes.size());
        done = status == 0 ? static_cast<uint32_t>(bytes.size()) : 0;
        return status;
    }
    int32_t RegWrite(uint8_t reg, uint64_t value) override {
        return Record("RegWrite", reg, value);
    }
    int32_t RegRead(uint8_t reg, uint64_t argument, uint64_t &result) override {
        result = 0xABCD;
        return Record("RegRead", reg, argument);
    }
    int32_t Exchange(std::vector<uint8_t> &command, std::vector<uint8_t> &reply) override {
        // Inverts each byte, so 'a' (0x61) comes back as 0x9E. The command must be at least as
        // long as the reply.
        for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = command[i] ^ 0xFF;
        return Record("Exchange", command.size());
    }

  private:
    // Joins the arguments with commas. An 8-bit argument is promoted to int by std::to_string and
    // so appears as a number, not a character.
    template <typename... Args>
    int32_t Record(const std::string &name, Args... args) {
        std::string text = name + "(";
        bool first = true;
        ((text += (first ? "" : ",") + std::to_string(args), first = false), ...);
        return Record(text + ")");
    }
    // Being no template, this overload is preferred for a lone string. "Reopen()" therefore
    // arrives as written and gets no second pair of brackets.
    int32_t Record(const std::string &call) {
        calls.push_back(call);
        // The key is the text before the bracket, so one entry in statuses covers a function
        // whatever its arguments.
        const auto found = statuses.find(call.substr(0, call.find('(')));
        return found == statuses.end() ? 0 : found->second;
    }
};

}  // namespace kq6082::scpid::test
