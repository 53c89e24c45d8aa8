// The instrument's command processor: registers, EEPROMs and replies, with
// no notion of USB. Not thread-safe; the Device serialises access.
#ifndef KQ6082_SIM_REGISTER_MODEL_H
#define KQ6082_SIM_REGISTER_MODEL_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kq6082/sim.h"

namespace kq6082::sim {

class RegisterModel {
  public:
    static constexpr std::size_t kReplyLength = 8;

    RegisterModel();

    // Executes one command as it arrived on the OUT endpoint and returns the reply.
    std::vector<uint8_t> execute(const std::vector<uint8_t> &command);

    uint8_t status = kDefaultStatus;
    uint16_t temperature_raw = kDefaultTemperatureRaw;
    std::array<uint64_t, 5> rf_param;
    std::vector<uint8_t> user_eeprom;  // kUserEepromSize bytes
    std::vector<uint8_t> cal_eeprom;   // kCalEepromSize bytes
    std::map<uint8_t, uint64_t> written;

    static std::size_t user_index(uint16_t address) { return address & (kUserEepromSize - 1); }
};

}  // namespace kq6082::sim

#endif
