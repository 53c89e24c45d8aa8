// What a test (or kq6082-sim's options) sets on an instrument: temperature,
// EEPROM images, one-shot faults; and the readable and JSON trace forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "usb_host.h"

namespace kq6082::test {
namespace {

// Checks the calls that set an instrument up directly, and the text made from its trace.
// Conversion from degrees is tested on its own. The register and fault tests run through a
// session: they change the instrument from the test side, then send commands and compare the
// replies, so a setting counts only once the host can read it. Fault tests depend on the order of
// transactions, since each fault is placed by counting from the moment it is injected. The
// formatting tests need no device, because Entry builds trace entries by hand.
TEST(SimTemperature, DegreesBecomeTheInstrumentsSignMagnitudeCode) {
    const struct {
        double celsius;
        uint16_t raw;
    } cases[] = {{0.0, 0x0000},   {34.5, 0x0450},  {100.01, 0x0C80},
                 {-20.0, 0x2280}, {256.0, 0x1FFF}, {-256.0, 0x3FFF},
                 {-0.01, 0x0000}, {0.015, 0x0000}, {0.02, 0x0001}};
    // One code step is 1/32 degree, rounded to nearest: 34.5 * 32 = 1104 = 0x0450, while 0.015 *
    // 32 = 0.48 becomes 0. Bit 13 is the sign, so -20 gives 0x0280 | 0x2000. A magnitude that
    // rounds to zero drops the sign, and 256.0, one step past the largest magnitude, is held at
    // 0x1FFF.
    for (const auto &c : cases) {
        EXPECT_EQ(sim::temperature_raw(c.celsius), c.raw) << c.celsius;
    }
    // 256.0 saturates but 256.1 is refused. NaN needs its own case because it compares false
    // against either limit.
    for (double bad : {256.1, -300.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(sim::temperature_raw(bad), std::out_of_range) << bad;
    }
}

TEST_F(SessionTest, SettingsReachTheRegisters) {
    instrument->set_temperature(-20.0);
    EXPECT_EQ(session->transact(Packet({0x21})),
              Bytes({0x22, 0x80, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));

    // An image loads from address 0 and leaves the rest as it was.
    instrument->set_user_eeprom(0x0100, 0x42);
    // Three bytes fill addresses 0 to 2, so address 2 reads 3, while 0x0100, set before the load,
    // keeps 0x42.
    instrument->load_user_eeprom({1, 2, 3});
    EXPECT_EQ(session->transact(Packet({0x23, 0x00, 0x02}))[0], 3);
    EXPECT_EQ(session->transact(Packet({0x23, 0x01, 0x00}))[0], 0x42);
    // A write through the register takes address high, address low, then data: 0x77 goes to
    // address 3 and must show up in the saved image next to the loaded bytes.
    session->transact(Packet({0x1F, 0x00, 0x03, 0x77}));
    const Bytes image = instrument->user_eeprom_image();
    ASSERT_EQ(image.size(), sim::kUserEepromSize);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 5), Bytes({1, 2, 3, 0x77, 0xFF}));

    // A full-size image is accepted; one byte more is refused below, which pins the limit exactly.
    instrument->load_cal_eeprom(Bytes(sim::kCalEepromSize, 0x11));
    EXPECT_EQ(instrument->cal_eeprom(0xFFFF), 0x11);
    EXPECT_EQ(instrument->cal_eeprom_image(), Bytes(sim::kCalEepromSize, 0x11));
    EXPECT_THROW(instrument->load_user_eeprom(Bytes(sim::kUserEepromSize + 1)), std::length_error);
    EXPECT_THROW(instrument->load_cal_eeprom(Bytes(sim::kCalEepromSize + 1)), std::length_error);
}

TEST_F(SessionTest, AOneShotFaultHitsOnlyItsTransactionAndWinsOverALastingOne) {
    const Bytes ok = Bytes({0x00, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5});
    // The number is how many transactions to let pass first, so 1 hits the second. In the next
    // call the last argument is the length the reply is cut to.
    instrument->inject_once(sim::Fault::kStallIn, 1);        // the second from now
    instrument->inject_once(sim::Fault::kShortReply, 3, 2);  // the fourth
    instrument->inject(sim::Fault::kStallOut, 3);            // from the fourth on
    Bytes reply;
    EXPECT_EQ(session->transact(Packet({0x20})), ok);
    EXPECT_EQ(session->send(Packet({0x20})), 0);
    EXPECT_EQ(session->receive(reply), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(session->handle(), 0x83), 0);  // a stall halts until cleared
    EXPECT_EQ(session->transact(Packet({0x20})), ok);
    // The fourth transaction is due both the short reply and the lasting OUT stall. The send
    // succeeds and two bytes arrive, so the one-shot fault took precedence; the fifth then meets
    // the stall.
    EXPECT_EQ(session->send(Packet({0x20})), 0);
    EXPECT_EQ(session->receive(reply), 0);
    EXPECT_EQ(reply, Bytes({0x00, 0xA5}));
    EXPECT_EQ(session->send(Packet({0x20})), LIBUSB_ERROR_PIPE);  // the lasting fault
    instrument->clear_faults();
    // Clearing the faults does not lift the halt that the stall left on the OUT endpoint, so the
    // host must clear it before the next command.
    EXPECT_EQ(libusb_clear_halt(session->handle(), 0x04), 0);
    EXPECT_EQ(session->transact(Packet({0x20})), ok);
}

// Builds an entry with a fixed time of 1.5 s, so the expected text is constant. The endpoint
// follows from the event; a CLEAR_HALT entry leaves it 0 and carries the halted endpoint in value.
sim::TraceEntry Entry(sim::Event event, Bytes data, int status, int value = 0, int alt = 0) {
    sim::TraceEntry entry;
    entry.event = event;
    entry.data = std::move(data);
    entry.status = status;
    entry.value = value;
    entry.alt = alt;
    entry.endpoint = event == sim::Event::kOut ? 0x04 : event == sim::Event::kIn ? 0x83 : 0;
    entry.seconds = 1.5;
    return entry;
}

TEST(SimTraceFormat, LinesNameTheRequestAndEndInTheResult) {
    sim::TraceEntry control = Entry(sim::Event::kControl, {0x12, 0x03}, 0);
    // Setup fields are little-endian: bytes 03 03 are descriptor index 3 and type 3 (string), and
    // the length ff 00 is 255.
    control.setup = {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0x00};
    sim::TraceEntry hub_status = Entry(sim::Event::kControl, {}, -EPIPE);
    // 0xA3 marks a class request to a hub port, so request 0 is named as the hub's GET_STATUS,
    // with the port taken from the index bytes 02 00.
    hub_status.setup = {0xA3, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00};
    const struct {
        sim::TraceEntry entry;
        std::string line;
    } cases[] = {
        {Entry(sim::Event::kOut, {0x21, 0x00}, 0), "OUT 21 00 -> ok"},
        {Entry(sim::Event::kIn, {}, -ENOENT), "IN -> ENOENT (taken back by the host)"},
        {Entry(sim::Event::kIn, {0x01}, -EOVERFLOW),
         "IN 01 -> EOVERFLOW (more data than asked for)"},
        {Entry(sim::Event::kSetInterface, {}, 0, 0, 1), "SET_INTERFACE 0 alt 1 -> ok"},
        {Entry(sim::Event::kSetConfiguration, {}, -EBUSY, 1),
         "SET_CONFIGURATION 1 -> EBUSY (claimed by another handle)"},
        {Entry(sim::Event::kClearHalt, {}, 0, 0x83), "CLEAR_HALT 83 -> ok"},
        {control, "CONTROL GET_DESCRIPTOR STRING 3 [80 06 03 03 09 04 ff 00] 12 03 -> ok"},
        {hub_status, "CONTROL HUB_GET_STATUS PORT 2 [a3 00 00 00 02 00 04 00] -> EPIPE (stall)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim::describe(c.entry), c.line);
        EXPECT_EQ(sim::trace_line("SN 1", c.entry), "[SN 1] 1.500000 " + c.line);
    }
}

TEST(SimTraceFormat, JsonHasTheSameFactsAsFields) {
    sim::TraceEntry control = Entry(sim::Event::kControl, {0x12, 0x03}, 0);
    control.setup = {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0x00};
    const auto json = nlohmann::json::parse(sim::trace_json("a\"b", control));
    EXPECT_EQ(json["serial"], "a\"b");  // escaped, not pasted
    EXPECT_EQ(json["time"], 1.5);
    EXPECT_EQ(json["request"], "CONTROL");
    EXPECT_EQ(json["name"], "GET_DESCRIPTOR STRING 3");
    EXPECT_EQ(json["setup"], "800603030904ff00");
    // The direction comes from the top bit of the first setup byte, 0x80.
    EXPECT_EQ(json["direction"], "in");
    EXPECT_EQ(json["data"], "1203");
    EXPECT_EQ(json["result"], "ok");
    EXPECT_EQ(json["errno"], 0);
    const auto stalled =
        nlohmann::json::parse(sim::trace_json("x", Entry(sim::Event::kIn, {}, -EPIPE)));
    EXPECT_EQ(stalled["endpoint"], 0x83);
    EXPECT_EQ(stalled["result"], "EPIPE");
    // The trace holds a negative status, but the JSON gives the positive errno.
    EXPECT_EQ(stalled["errno"], EPIPE);
    const auto set =
        nlohmann::json::parse(sim::trace_json("x", Entry(sim::Event::kSetInterface, {}, 0, 0, 1)));
    EXPECT_EQ(set["interface"], 0);
    EXPECT_EQ(set["alt"], 1);
}

}  // namespace
}  // namespace kq6082::test
