/*
 * Turns serial numbers, readings and raw bytes into the text and JSON that the commands print. The
 * functions return their result and write nothing themselves, so a command can collect several
 * results and choose the stream. The text form is built on Format, with Hex and Line on top of it,
 * while the JSON form passes readings on as plain values. They share no state and can be called in
 * any order.
 */
#include "output.h"

#include <libusb.h>

#include <cstdio>

#include "messages.h"

namespace kq6082::cli {
namespace {

template <typename... Values>
std::string Format(const char *format, Values... values) {
    // Holds 159 characters and the terminating null; snprintf cuts off anything longer without a
    // sign. Callers append serial numbers and USB advice with + outside this buffer, so their
    // length does not matter.
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string Hex(std::uint64_t value, int digits) {
    // The digit count is a minimum and leaves out the 0x: Hex(0x1F, 4) gives 0x001F, and a larger
    // value is not cut. The cast matches %llX whatever type std::uint64_t is.
    return Format("0x%0*llX", digits, static_cast<unsigned long long>(value));
}

// One "  name  value" line of the text form.
std::string Line(const char *name, const std::string &value) {
    // Two spaces, fourteen for the name and one more put the value in column 18, where the serial,
    // status and temperature lines of ReadingsText start theirs.
    return Format("  %-14s %s\n", name, value.c_str());
}

}  // namespace

nlohmann::json ListJson(const std::vector<std::string> &serials,
                        const std::vector<tools::AttachedDevice> &inaccessible) {
    nlohmann::json list = {{"instruments", nlohmann::json::array()},
                           {"inaccessible", nlohmann::json::array()}};
    for (const std::string &serial : serials) list["instruments"].push_back({{"serial", serial}});
    for (const tools::AttachedDevice &device : inaccessible) {
        list["inaccessible"].push_back({{"bus", device.bus},
                                        {"address", device.address},
                                        {"error", libusb_error_name(device.open_error)},
                                        {"hint", tools::AdviceForUsbError(device.open_error)}});
    }
    return list;
}

std::string ListText(const std::vector<std::string> &serials) {
    std::string text;
    for (const std::string &serial : serials) text += serial + "\n";
    return text;
}

std::string InaccessibleText(const std::vector<tools::AttachedDevice> &inaccessible) {
    std::string text;
    for (const tools::AttachedDevice &device : inaccessible) {
        text += Format("kq6082: a KQ6082 on bus %d address %d cannot be opened: ", device.bus,
                       device.address) +
                libusb_error_name(device.open_error) + ": " +
                tools::AdviceForUsbError(device.open_error) + "\n";
    }
    return text;
}

nlohmann::json ReadingsJson(const Readings &r) {
    const DeviceStatus &s = r.status;
    const DeviceInfo &d = r.device_info;
    const RfParams &p = r.rf_params;
    // nlohmann::json sorts object keys, so the printed order is alphabetical, not the order
    // written here. The cal_word values come out as decimal numbers, where ReadingsText shows them
    // in hexadecimal.
    return {
        {"serial", r.serial},
        {"status",
         {{"bit3", s.status_bit3},
          {"bit2", s.status_bit2},
          {"bit1", s.status_bit1},
          {"bit0", s.status_bit0}}},
        {"temperature_c", r.temperature_c},
        {"device_info",
         {{"cal_word4", d.cal_word4},
          {"cal_word8", d.cal_word8},
          {"cal_word12", d.cal_word12},
          {"cal_word16", d.cal_word16},
          {"cal_real36", d.cal_real36},
          {"cal_real40", d.cal_real40}}},
        {"rf_params",
         {{"q0_value", p.q0_value},
          {"q1_byte0", p.q1_byte0},
          {"q1_byte1", p.q1_byte1},
          {"q1_byte2", p.q1_byte2},
          {"q1_byte3", p.q1_byte3},
          {"q2_byte1", p.q2_byte1},
          {"q2_byte0", p.q2_byte0},
          {"q3_high", p.q3_high},
          {"q3_low", p.q3_low},
          {"q4_high", p.q4_high},
          {"q4_low", p.q4_low}}},
    };
}

std::string ReadingsText(const Readings &r) {
    const DeviceStatus &s = r.status;
    const DeviceInfo &d = r.device_info;
    const RfParams &p = r.rf_params;
    std::string text = "serial           " + r.serial + "\n";
    text += Format("status           bit3 %u  bit2 %u  bit1 %u  bit0 %u\n", s.status_bit3,
                   s.status_bit2, s.status_bit1, s.status_bit0);
    text += Format("temperature      %.2f °C\n", static_cast<double>(r.temperature_c));
    text += "device information\n";
    text += Line("cal_word4", Hex(d.cal_word4, 8));
    text += Line("cal_word8", Hex(d.cal_word8, 8));
    text += Line("cal_word12", Hex(d.cal_word12, 8));
    text += Line("cal_word16", Hex(d.cal_word16, 8));
    text += Line("cal_real36", Format("%g", static_cast<double>(d.cal_real36)));
    text += Line("cal_real40", Format("%g", static_cast<double>(d.cal_real40)));
    text += "RF parameters\n";
    text += Line("q0_value", Hex(p.q0_value, 10));
    text += Line("q1_byte0..3", Hex(p.q1_byte0, 2) + " " + Hex(p.q1_byte1, 2) + " " +
                                    Hex(p.q1_byte2, 2) + " " + Hex(p.q1_byte3, 2));
    text += Line("q2_byte1, 0", Hex(p.q2_byte1, 2) + " " + Hex(p.q2_byte0, 2));
    text += Line("q3_high, low", Hex(p.q3_high, 4) + " " + Hex(p.q3_low, 4));
    text += Line("q4_high, low", Hex(p.q4_high, 4) + " " + Hex(p.q4_low, 4));
    return text;
}

std::string HexDump(std::uint32_t first_address, const std::vector<std::uint8_t> &bytes) {
    constexpr std::size_t kPerLine = 16;
    std::string text;
    for (std::size_t line = 0; line < bytes.size(); line += kPerLine) {
        text += Format("%08x ", static_cast<unsigned>(first_address + line));
        std::string ascii;
        for (std::size_t i = line; i < line + kPerLine; ++i) {
            // Groups are counted from the start of `bytes`, not from the address, so the wider gap
            // follows eight bytes whatever first_address is.
            if (i % 8 == 0) text += ' ';
            // Fills the missing places of a short last line with three spaces, the width of one
            // printed byte, so that its character column starts where the others do. Twenty bytes
            // from 0x100 give a line at 00000100 and one at 00000110 with four bytes and twelve
            // such gaps.
            if (i >= bytes.size()) {
                text += "   ";
                continue;
            }
            text += Format("%02x ", bytes[i]);
            ascii += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
        }
        text += " |" + ascii + "|\n";
    }
    return text;
}

std::string RegisterValueText(std::uint64_t value, int bytes) {
    // Two digits per byte: the value 0x1f with bytes = 2 gives 0x001f, in lower case unlike Hex.
    return Format("0x%0*llx", 2 * bytes, static_cast<unsigned long long>(value));
}

std::string HexBytesText(const std::vector<std::uint8_t> &bytes) {
    std::string text;
    // `text` is empty only for the first byte, which keeps out a leading space: 0x0a and 0xff give
    // "0a ff". No bytes give an empty string.
    for (const std::uint8_t byte : bytes) text += Format(text.empty() ? "%02x" : " %02x", byte);
    return text;
}

}  // namespace kq6082::cli
