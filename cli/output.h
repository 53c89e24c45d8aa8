// What the commands print: plain text for people, JSON (--json) for
// programs. The JSON shapes are stable and documented in the man page.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "attached_devices.h"
#include "kq6082.h"

namespace kq6082::cli {

// list: {"instruments":[{"serial":"10000001"}],
//        "inaccessible":[{"bus":1,"address":2,"error":"LIBUSB_ERROR_ACCESS","hint":"..."}]}
nlohmann::json ListJson(const std::vector<std::string> &serials,
                        const std::vector<tools::AttachedDevice> &inaccessible);
// The serials, one a line (for standard output).
std::string ListText(const std::vector<std::string> &serials);
// The devices that cannot be opened, one a line with the fix (for standard error).
std::string InaccessibleText(const std::vector<tools::AttachedDevice> &inaccessible);

struct Readings {
    std::string serial;
    DeviceStatus status{};
    float temperature_c = 0;
    DeviceInfo device_info{};
    RfParams rf_params{};
};

// info: {"serial":..., "status":{"bit3":0,"bit2":0,"bit1":0,"bit0":0},
//        "temperature_c":25.0, "device_info":{"cal_word4":..., ...},
//        "rf_params":{"q0_value":..., ...}}; every number a JSON number.
nlohmann::json ReadingsJson(const Readings &readings);
std::string ReadingsText(const Readings &readings);

// 16 bytes a line: address, hex, ASCII ("00000100  de ad ...  |....|").
std::string HexDump(std::uint32_t first_address, const std::vector<std::uint8_t> &bytes);

// "0x0c80": the value with two hex digits per byte of the register's reply.
std::string RegisterValueText(std::uint64_t value, int bytes);

// "21 00 0c": bytes in hex, separated by spaces.
std::string HexBytesText(const std::vector<std::uint8_t> &bytes);

}  // namespace kq6082::cli
