// kq6082.hpp: the instrument as a C++ object, at the wire of a simulated
// instrument.
#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kq6082.hpp"
#include "sim_test.h"

namespace kq6082::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the eight-byte packet a test expects at the wire: the listed bytes, then zeros, so
// Command({0x12, 1}) is 12 01 00 00 00 00 00 00. The tests compare whole packets, so stray bytes
// in the tail fail them too. A list longer than eight would be cut by the resize.
Bytes Command(std::initializer_list<std::uint8_t> leading) {
    Bytes packet(leading);
    packet.resize(8, 0);
    return packet;
}

// Checked at compile time: an Instrument closes its handle when destroyed, so a copy would give
// two objects the same handle to close.
static_assert(!std::is_copy_constructible_v<Instrument> && !std::is_copy_assignable_v<Instrument>);
static_assert(std::is_nothrow_move_constructible_v<Instrument> &&
              std::is_nothrow_move_assignable_v<Instrument>);
// Lets a handler for std::system_error catch the header's errors without knowing their type.
static_assert(std::is_base_of_v<std::system_error, Error>);

// The simulated bus, and a lock directory of the test's own: the header
// takes the instrument lock.
using HppTest = PrivateLockDirTest;

// One instrument on the bus, open through the header, trace cleared.
class OpenTest : public HppTest {
  protected:
    // The base fixture goes first, since the bus must exist before an instrument is added and
    // opened. Opening sends a command of its own; clearing the trace afterwards lets the tests
    // count commands from zero.
    void SetUp() override {
        HppTest::SetUp();
        instrument = &bus.add("10000001");
        device.emplace(Instrument::open("10000001"));
        instrument->clear_trace();
    }
    void TearDown() override {
        device.reset();  // closes it, before the fixture looks for open handles
        HppTest::TearDown();
    }
    // Points at the simulated instrument that the bus hands out by reference. The fixture doesn't
    // own it and must not delete it.
    sim::Instrument *instrument = nullptr;
    // Optional so that TearDown can end the object's life at a chosen moment, ahead of the base
    // fixture's own teardown.
    std::optional<Instrument> device;
};

// One row of the settings table: a call on the open instrument and the full packet it must put on
// the wire. The name shows up in the failure output through SCOPED_TRACE.
struct SettingCase {
    const char *name;
    std::function<void(Instrument &)> call;
    Bytes command;
};

TEST_F(OpenTest, EverySettingSendsItsCommand) {
    // The frequency goes out as five bytes, high byte first: 2400000000 is 0x008F0D1800, and its
    // last zero byte comes from Command's padding. The gain is sent in hundredths with the top bit
    // as its sign: -3.25 gives 325 = 0x0145, and with 0x8000 added 0x8145. The limit, 327.67,
    // fills the other fifteen bits, so -327.67 is 0xFFFF.
    const SettingCase cases[] = {
        {"frequency", [](Instrument &d) { static_cast<void>(d.set_frequency(2400000000u)); },
         Command({0x10, 0x00, 0x8F, 0x0D, 0x18})},
        {"gain", [](Instrument &d) { d.set_rf_gain(-3.25f); }, Command({0x11, 0, 0, 0x81, 0x45})},
        {"gain at the limit", [](Instrument &d) { d.set_rf_gain(-327.67f); },
         Command({0x11, 0, 0, 0xFF, 0xFF})},
        {"amplifier", [](Instrument &d) { d.set_rf_amplifier(true); }, Command({0x12, 1})},
        {"path", [](Instrument &d) { d.set_rf_path(1); }, Command({0x14, 1})},
        {"lo out", [](Instrument &d) { d.set_lo_out(false); }, Command({0x17, 0})},
        {"attenuation", [](Instrument &d) { d.set_rf_attenuation(3, 200); },
         Command({0x13, 3, 200})},
        {"rf filter", [](Instrument &d) { d.set_rf_filter(7); }, Command({0x15, 7})},
        {"lo filter", [](Instrument &d) { d.set_lo_filter(255); }, Command({0x16, 255})},
        {"dc offset", [](Instrument &d) { d.set_dc_offset_dac(2, 0xABCD); },
         Command({0x1A, 2, 0xAB, 0xCD})},
        {"linearity", [](Instrument &d) { d.set_linearity_dac(1, 0xFFFF); },
         Command({0x1B, 1, 0xFF, 0xFF})},
        {"init", [](Instrument &d) { d.init(1); }, Command({0x01, 1})},
        {"store", [](Instrument &d) { d.store_current_state(); }, Command({0x1D, 0})},
        {"reg write", [](Instrument &d) { d.reg_write(0x31, 0x123456); },
         Command({0x31, 0x12, 0x34, 0x56})},
        // Other integer types than int are taken by value.
        {"frequency as a 64-bit signed",
         [](Instrument &d) { static_cast<void>(d.set_frequency(std::int64_t{2400000000})); },
         Command({0x10, 0x00, 0x8F, 0x0D, 0x18})},
        {"rf filter as an unsigned char",
         [](Instrument &d) { d.set_rf_filter(static_cast<unsigned char>(7)); }, Command({0x15, 7})},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty trace, because the check below compares the whole list of
        // commands. A setting that sent a second packet, or none, would fail as surely as one that
        // sent wrong bytes.
        instrument->clear_trace();
        c.call(*device);
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{c.command});
    }
}

TEST_F(OpenTest, QueriesReturnTheInstrumentsValues) {
    // 0x0A is binary 1010, so bits 3 and 1 are set. The vectors below list the bits from 3 down to
    // 0.
    instrument->set_status(0x0A);
    // The raw word comes to 0x3FFF. The raw_transfer at the end of this test sees the same word as
    // its first two reply bytes, 0x3F 0xFF, high byte first.
    instrument->set_temperature_raw(0x2000 | 8191);  // full scale, negative
    const DeviceStatus status = device->status();
    EXPECT_EQ((std::vector<int>{status.status_bit3, status.status_bit2, status.status_bit1,
                                status.status_bit0}),
              (std::vector<int>{1, 0, 1, 0}));
    EXPECT_DOUBLE_EQ(device->temperature(), -256.0);
    // The expected value is five bytes long, so a result squeezed through 32 bits would lose its
    // leading 0x31. The 0x0102030405 below guards q0_value in the same way.
    EXPECT_EQ(device->reg_read(0x26, 3), 0x3132333435u);
    const RfParams params = device->rf_params();
    EXPECT_EQ(params.q0_value, 0x0102030405u);
    EXPECT_EQ(params.q4_low, 0x4445);
    // The bytes come back in address order, with no word decoding: taken low byte first these four
    // would make 0x05F5E100, or 100000000.
    EXPECT_EQ(device->read_cal_eeprom(4, 4), (Bytes{0x00, 0xE1, 0xF5, 0x05}));
    EXPECT_EQ(device->raw_transfer(Command({0x21})),
              (Bytes{0x3F, 0xFF, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
}

TEST_F(OpenTest, DeviceInfoDecodesTheCalibrationBlock) {
    const DeviceInfo info = device->device_info();
    EXPECT_EQ(info.cal_word4, sim::kDefaultCalWord4);
    EXPECT_EQ(info.cal_word8, sim::kDefaultCalWord8);
    EXPECT_EQ(info.cal_word12, sim::kDefaultCalWord12);
    EXPECT_EQ(info.cal_word16, sim::kDefaultCalWord16);
    EXPECT_EQ(info.cal_real36, sim::kDefaultCalFloat36);
    EXPECT_EQ(info.cal_real40, sim::kDefaultCalFloat40);
    EXPECT_EQ(instrument->commands().size(), 24u);  // the library's 24 single-byte reads
}

TEST_F(OpenTest, DeviceInfoThrowsWhenAReadFails) {
    // The 5 is the number of replies let through before the stall. Words are read a byte at a
    // time, four bytes to a word, so the sixth read is the first of the second word. Its command
    // has already gone out when the reply stalls, which is why six commands are in the trace.
    instrument->inject(sim::Fault::kStallIn, 5);  // the second word's first byte
    try {
        device->device_info();
        // FAIL() records the failure and returns from the test body; it throws nothing, so the
        // handler below can't mistake it for the expected error.
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::transfer);
        EXPECT_EQ(error.usb_error(), LIBUSB_ERROR_PIPE);
    }
    EXPECT_EQ(instrument->commands().size(), 6u);  // stopped at the failure
}

// A frequency that is too high is reported by the return value, not by an exception, and what
// reaches the instrument is clamped: 7000000000 is written as 6100000000. A caller who ignores the
// result would not learn that the output differs from the request.
TEST_F(OpenTest, FrequencyAboveTheRatedRangeIsSetWithoutThrowing) {
    EXPECT_EQ(device->set_frequency(6000000000u), FrequencyRange::rated);
    EXPECT_EQ(device->set_frequency(7000000000u), FrequencyRange::above_rated);
    EXPECT_EQ(instrument->last_written(0x10), 6100000000u);
}

TEST_F(OpenTest, UserEepromRoundTrip) {
    const Bytes data = {1, 2, 3, 0xFE};
    // The last four-byte block that fits: 0x7FFC + 4 = 0x8000, the end of the user EEPROM. The
    // same length one address higher is refused in the next test.
    device->write_user_eeprom(0x7FFC, data);
    EXPECT_EQ(device->read_user_eeprom(0x7FFC, 4), data);
}

// Values the library would cut (a gain's high bits, a path's bit 1) or
// blocks past an EEPROM's end are refused before anything is sent.
TEST_F(OpenTest, ArgumentsTheInstrumentCannotTakeThrowBeforeAnyTraffic) {
    // Many rows sit just past a limit. Four bytes at 0x7FFD would end at 0x8001, 327.68 is one
    // hundredth more than the gain field holds, and 0x100000001 would turn into a valid 1 if it
    // were cut to 32 bits before the check.
    const std::pair<const char *, std::function<void(Instrument &)>> cases[] = {
        {"write past the end",
         [](Instrument &d) {
             d.write_user_eeprom(0x7FFD, {1, 2, 3, 4});
         }},
        {"read past the user EEPROM", [](Instrument &d) { d.read_user_eeprom(0x8000); }},
        {"read past the cal EEPROM", [](Instrument &d) { d.read_cal_eeprom(0xFFFF, 2); }},
        {"gain 327.68", [](Instrument &d) { d.set_rf_gain(327.68f); }},
        {"gain NaN", [](Instrument &d) { d.set_rf_gain(std::nanf("")); }},
        {"path 2", [](Instrument &d) { d.set_rf_path(2); }},
        {"path -1", [](Instrument &d) { d.set_rf_path(-1); }},
        {"mode 2", [](Instrument &d) { d.init(2); }},
        // Wider than the field: the library would send the low bits only
        // (70000 as 4464, 256 as 0).
        {"DC offset code 70000", [](Instrument &d) { d.set_dc_offset_dac(0, 70000); }},
        {"linearity code -1", [](Instrument &d) { d.set_linearity_dac(0, -1); }},
        {"DAC selector 256", [](Instrument &d) { d.set_linearity_dac(256, 0); }},
        {"RF filter 256", [](Instrument &d) { d.set_rf_filter(256); }},
        {"LO filter -1", [](Instrument &d) { d.set_lo_filter(-1); }},
        {"attenuation 300", [](Instrument &d) { d.set_rf_attenuation(0, 300); }},
        {"register 256", [](Instrument &d) { d.reg_write(0x110, 0); }},
        {"read register 0x120", [](Instrument &d) { static_cast<void>(d.reg_read(0x120)); }},
        {"user EEPROM address 0x10000", [](Instrument &d) { d.read_user_eeprom(0x10000); }},
        {"cal EEPROM address 0x10000", [](Instrument &d) { d.read_cal_eeprom(0x10000); }},
        {"write at 0x10000", [](Instrument &d) { d.write_user_eeprom(0x10000, {1}); }},
        // Negative or too wide in any integer type: never converted to what
        // fits (-1 as 18446744073709551615 Hz, clamped to 6.1 GHz).
        {"frequency -1 as an int", [](Instrument &d) { static_cast<void>(d.set_frequency(-1)); }},
        {"frequency -1 as a long long",
         [](Instrument &d) { static_cast<void>(d.set_frequency(-1LL)); }},
        {"RF filter 2^32 + 1 as a 64-bit unsigned",
         [](Instrument &d) { d.set_rf_filter(std::uint64_t{0x100000001}); }},
        {"attenuation -1 as a 64-bit signed",
         [](Instrument &d) { d.set_rf_attenuation(std::int64_t{-1}, 0); }},
        {"DAC code 65536 as a size_t",
         [](Instrument &d) { d.set_dc_offset_dac(0, std::size_t{65536}); }},
        {"path 2^32 + 1 as a 64-bit signed",
         [](Instrument &d) { d.set_rf_path(std::int64_t{0x100000001}); }},
        {"register value -1", [](Instrument &d) { d.reg_write(0x31, -1); }},
        {"register argument -1", [](Instrument &d) { static_cast<void>(d.reg_read(0x20, -1)); }},
        {"timeout 0", [](Instrument &d) { d.set_timeout(std::chrono::milliseconds{0}); }},
        {"timeout over an hour",
         [](Instrument &d) {
             d.set_timeout(std::chrono::hours{1} + std::chrono::milliseconds{1});
         }},
    };
    for (const auto &[name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(*device), std::out_of_range);
    }
    // An empty packet is a fault of length and not of range, so it has its own exception type.
    EXPECT_THROW(device->raw_transfer({}), std::length_error);
    // The trace isn't cleared between the rows, so this single count covers them all, the empty
    // raw packet included.
    EXPECT_EQ(instrument->commands().size(), 0u);
}

TEST_F(OpenTest, FailuresThrowWithTheLibrarysStatusAndText) {
    // With this fault the write itself stalls, which libusb reports as LIBUSB_ERROR_PIPE. The
    // checks below follow one failure through each view of it: the errc, the library's number, the
    // category, the text and the USB error.
    instrument->inject(sim::Fault::kStallOut);
    try {
        static_cast<void>(device->set_frequency(1));
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::transfer);
        EXPECT_EQ(error.code().value(), KQ6082_ERR_TRANSFER);
        EXPECT_EQ(&error.code().category(), &category());
        EXPECT_EQ(error.code().message(), kq6082_StatusText(KQ6082_ERR_TRANSFER));
        // what() puts the attempted action in front of the library's text, so a log line names the
        // failed step without further context.
        EXPECT_EQ(std::string(error.what()),
                  std::string("setting the frequency: ") + kq6082_StatusText(KQ6082_ERR_TRANSFER));
        EXPECT_EQ(error.usb_error(), LIBUSB_ERROR_PIPE);
    }
    // The stall must be gone before the next call, or it could hide the refusal of the register
    // number that is tested there.
    instrument->clear_faults();
    try {
        device->reg_read(0x05);
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::register_number);
    }
}

TEST_F(OpenTest, UnpluggedInstrumentThrowsNoDevice) {
    instrument->unplug();
    try {
        device->temperature();
        FAIL() << "no exception";
    } catch (const Error &error) {
        // A pulled plug has the same code as a stall, errc::transfer. Only usb_error() tells them
        // apart, so callers that want to handle a lost instrument must look at that.
        EXPECT_EQ(error.code(), errc::transfer);
        EXPECT_EQ(error.usb_error(), LIBUSB_ERROR_NO_DEVICE);
    }
    // Closing must work with the instrument gone, although no command can reach it any more, and
    // must leave the object closed.
    EXPECT_NO_THROW(device->close());
    EXPECT_FALSE(device->is_open());
}

TEST_F(HppTest, CategoryMessagesAreTheStatusTexts) {
    EXPECT_STREQ(category().name(), "kq6082");
    for (int code : {KQ6082_ERR_USB, KQ6082_ERR_TRANSFER, KQ6082_ERR_POINTER,
                     KQ6082_ERR_EEPROM_ADDRESS, KQ6082_ERR_FREQUENCY_RANGE, KQ6082_ERR_REGISTER}) {
        EXPECT_EQ(category().message(code), kq6082_StatusText(code));
    }
    // An errc converts to std::error_code by itself and brings the header's category along.
    // not_found is one of the header's own codes, so its message is spelled out here instead of
    // being compared with the library's text.
    const std::error_code not_found = errc::not_found;
    EXPECT_EQ(not_found.message(), "No matching instrument could be opened.");
}

// Counts commands to prove that ownership moves with the object: an open and its close leave two
// commands in the trace, so a further close by the moved-from object would show up as a third.
TEST_F(HppTest, DestructorAndCloseReleaseTheInstrument) {
    sim::Instrument &instrument = bus.add("10000001");
    {
        Instrument first = Instrument::open("10000001");
        Instrument moved = std::move(first);
        EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): moved-from is closed
        EXPECT_EQ(moved.serial(), "10000001");
        EXPECT_TRUE(instrument.claimed());
    }
    EXPECT_TRUE(instrument.wait_for_open_handles(0));
    EXPECT_EQ(instrument.commands().back(), Command({0x02, 0x00}));  // closed once, by `moved`
    EXPECT_EQ(instrument.commands().size(), 2u);

    // The second round adds two more commands, one for the open and one for the first close. The
    // repeated close and the temperature call on the closed object add nothing, hence the four at
    // the end.
    Instrument again = Instrument::open();
    again.close();
    again.close();  // again: nothing
    try {
        again.temperature();
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::usb);
    }
    EXPECT_EQ(instrument.commands().size(), 4u);
}

TEST_F(HppTest, OpenFindsTheNamedOrTheOnlyInstrument) {
    EXPECT_THROW(Instrument::open(), Error);
    bus.add("10000001");
    // The temporary is destroyed at the end of this statement, which closes the instrument and
    // frees its lock for the opens that follow.
    EXPECT_EQ(Instrument::open().serial(), "10000001");
    bus.add("10000002");
    // With two attached, an open without a serial refuses to choose. The message gives the number
    // found, so the caller can see that a serial is needed.
    try {
        Instrument::open();
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::not_found);
        EXPECT_NE(std::string(error.what()).find("2 instruments"), std::string::npos);
    }
    EXPECT_EQ(Instrument::open("10000002").serial(), "10000002");
    try {
        Instrument::open("99999999");
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::not_found);
    }
}

TEST_F(HppTest, ListInstrumentsBeyondTheFirstGuess) {
    std::vector<std::string> serials;
    for (int i = 1; i <= 20; ++i) {
        serials.push_back(std::to_string(30000000 + i));
        bus.add(serials.back());
    }
    bus.add(std::string("123456789AB"));  // long serials come back whole
    serials.push_back("123456789AB");
    // Vectors compare in order, so the 21 serials must be listed in the order the instruments were
    // added, with none dropped or shortened.
    EXPECT_EQ(list_instruments(), serials);
}

// The two serials share their first eight characters, 10000001. The full list can show both, but
// opening either one is refused with errc::not_found, and the message names the pair so that the
// user can see the clash.
TEST_F(HppTest, InstrumentsTheLibraryCannotTellApartAreListedWholeAndNeverOpened) {
    bus.add("10000001");
    bus.add("100000012");
    EXPECT_EQ(list_instruments(), (std::vector<std::string>{"10000001", "100000012"}));
    for (const char *serial : {"10000001", "100000012"}) {
        try {
            Instrument::open(serial);
            FAIL() << serial << ": no exception";
        } catch (const Error &error) {
            EXPECT_EQ(error.code(), errc::not_found) << serial;
            EXPECT_NE(std::string(error.what()).find("10000001 and 100000012"), std::string::npos)
                << error.what();
        }
    }
}

TEST_F(OpenTest, EepromTransfersReportProgressAndStopWhenAsked) {
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    // The callable runs after each byte with the count so far, beginning at 1, and the block's
    // length. Returning true lets the transfer go on.
    const Instrument::Progress record = [&seen](std::size_t done, std::size_t total) {
        seen.emplace_back(done, total);
        return true;
    };
    device->write_user_eeprom(0x100, {7, 8, 9}, record);
    EXPECT_EQ(device->read_user_eeprom(0x100, 3, record), (Bytes{7, 8, 9}));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{
                        {1, 3}, {2, 3}, {3, 3}, {1, 3}, {2, 3}, {3, 3}}));

    // false stops before the next byte; an exception stops it and comes out.
    instrument->clear_trace();
    // Returns true at 1 and false at 2, so two of the eight bytes are written. Each byte costs one
    // command, which makes the count below the number of bytes sent. The early stop reaches the
    // caller as errc::cancelled; bytes already written stay written.
    const auto stop_after_two = [](std::size_t done, std::size_t) { return done < 2; };
    try {
        device->write_user_eeprom(0, Bytes(8, 0x55), stop_after_two);
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::cancelled);
    }
    EXPECT_EQ(instrument->commands().size(), 2u);
    instrument->clear_trace();
    const auto throw_at_three = [](std::size_t done, std::size_t) -> bool {
        if (done == 3) throw std::runtime_error("stop");
        return true;
    };
    EXPECT_THROW(device->read_cal_eeprom(0, 8, throw_at_three), std::runtime_error);
    EXPECT_EQ(instrument->commands().size(), 3u);
}

TEST_F(OpenTest, AShortReplyThrowsInsteadOfReadingZero) {
    // This fault stays in force for all four rows, unlike one set with inject_once, and is lifted
    // only at the end. Each call must report errc::short_reply, since a value made up from missing
    // bytes would look like a real reading.
    instrument->inject(sim::Fault::kShortReply, 0, 1);
    const std::pair<const char *, std::function<void(Instrument &)>> cases[] = {
        {"temperature", [](Instrument &d) { static_cast<void>(d.temperature()); }},
        {"status", [](Instrument &d) { static_cast<void>(d.status()); }},
        {"user EEPROM", [](Instrument &d) { static_cast<void>(d.read_user_eeprom(0, 2)); }},
        {"device info", [](Instrument &d) { static_cast<void>(d.device_info()); }},
    };
    for (const auto &[name, call] : cases) {
        SCOPED_TRACE(name);
        try {
            call(*device);
            FAIL() << "no exception";
        } catch (const Error &error) {
            EXPECT_EQ(error.code(), errc::short_reply);
        }
    }
    instrument->clear_faults();
}

// The library's own kq6082_SetTimeout, as the header calls it: the timeout
// itself is not visible from outside the handle.
std::vector<std::uint32_t> g_timeouts_set;

}  // namespace
}  // namespace kq6082::test

// Takes the place of the library's function of the same name. It has to stand outside the
// namespaces with C linkage so that the header's call binds to it. It notes the value and then
// passes the call on, so the timeout really takes effect on the handle.
extern "C" int32_t kq6082_SetTimeout(DeviceHandle *handle, uint32_t milliseconds) noexcept {
    kq6082::test::g_timeouts_set.push_back(milliseconds);
    using SetTimeout = int32_t (*)(DeviceHandle *, uint32_t);
    // RTLD_NEXT looks for the next definition after this object's; an ordinary lookup could find
    // this very function and recurse without end. It needs the library to be loaded as a shared
    // object, since otherwise there is no later definition to find. The static keeps the result,
    // so the lookup happens once.
    static const auto library = reinterpret_cast<SetTimeout>(dlsym(RTLD_NEXT, "kq6082_SetTimeout"));
    return library(handle, milliseconds);
}

namespace kq6082::test {
namespace {

TEST_F(OpenTest, TimeoutIsSetOnTheHandleAndEndsATransfer) {
    // The record is global to the program, so anything left by earlier calls has to go before the
    // comparison with a single value.
    g_timeouts_set.clear();
    EXPECT_EQ(device->timeout(), std::chrono::milliseconds{5000});
    device->set_timeout(std::chrono::milliseconds{150});
    EXPECT_EQ(device->timeout(), std::chrono::milliseconds{150});
    EXPECT_EQ(g_timeouts_set, std::vector<std::uint32_t>{150});
    // With no reply coming, the new timeout ends the transfer after about 150 ms, where the
    // default would wait 5000. The failure is again errc::transfer, with LIBUSB_ERROR_TIMEOUT as
    // its cause.
    instrument->inject(sim::Fault::kNoReply);
    try {
        static_cast<void>(device->temperature());
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::transfer);
        EXPECT_EQ(error.usb_error(), LIBUSB_ERROR_TIMEOUT);
    }
    instrument->clear_faults();
}

// Splits the codes by where their text comes from: for busy, lock_failed and not_found it must
// differ from what the library says for the same number, and for the other three it must be the
// library's text.
TEST(ErrorCodes, TheHeadersOwnCodesHaveMessages) {
    for (const errc code : {errc::busy, errc::lock_failed, errc::not_found}) {
        const std::error_code error = code;
        EXPECT_NE(error.message(), kq6082_StatusText(error.value()));
    }
    for (const errc code : {errc::short_reply, errc::argument, errc::cancelled}) {
        const std::error_code error = code;
        EXPECT_EQ(error.message(), kq6082_StatusText(error.value()));
    }
}

// Another program's lock, as every program of ours takes it.
class ForeignLock {
  public:
    // A flock belongs to the open file and not to the process, so taking it through a separate
    // open conflicts with the header's lock just as another program's would. LOCK_NB makes a lock
    // already held fail at once instead of hanging the test. The holder text is what the header
    // quotes: "4242 python3" becomes "process 4242 (python3)".
    ForeignLock(const std::string &directory, const char *serial, const char *holder) {
        fd_ = ::open((directory + "/kq6082-" + serial + ".lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
        EXPECT_GT(write(fd_, holder, std::strlen(holder)), 0);
    }
    // Closing the descriptor gives up the lock. The file and its holder text stay behind, so a
    // leftover file alone must not count as a held instrument.
    ~ForeignLock() { ::close(fd_); }
    // A copy would close the same descriptor a second time, by when the number might belong to
    // another file.
    ForeignLock(const ForeignLock &) = delete;
    ForeignLock &operator=(const ForeignLock &) = delete;

  private:
    int fd_;
};

// A second open of a held instrument would reset it under its holder.
TEST_F(HppTest, AnInstrumentAnotherProgramHoldsIsBusyAndUntouched) {
    sim::Instrument &instrument = bus.add("10000001");
    {
        const ForeignLock held(lock_dir_, "10000001", "4242 python3\n");
        // Both ways of opening are tried, by serial and without one, because each has to respect
        // the lock.
        for (const auto &open : std::initializer_list<std::function<Instrument()>>{
                 [] { return Instrument::open("10000001"); }, [] { return Instrument::open(); }}) {
            try {
                open();
                FAIL() << "no exception";
            } catch (const Error &error) {
                EXPECT_EQ(error.code(), errc::busy);
                EXPECT_NE(std::string(error.what()).find("in use by process 4242 (python3)"),
                          std::string::npos)
                    << error.what();
            }
        }
        // Not reset, not claimed, no command: only the search's descriptor reads.
        EXPECT_TRUE(instrument.trace().empty());
        // Without the lock, on the caller's word.
        Instrument unlocked = Instrument::open("10000001", Locking::none);
        // An Instrument opened with Locking::none works while the other lock is held, and must not
        // claim to hold one itself.
        EXPECT_FALSE(unlocked.locked());
    }
    // Freed: the header takes it, and a second Instrument of this process is busy.
    Instrument first = Instrument::open("10000001");
    EXPECT_TRUE(first.locked());
    // The lock also keeps out a second open within one process. The message then says "this
    // process" instead of giving a foreign holder.
    try {
        Instrument::open("10000001");
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::busy);
        EXPECT_NE(std::string(error.what()).find("this process"), std::string::npos);
    }
    first.close();
    EXPECT_FALSE(first.locked());
    EXPECT_NO_THROW(Instrument::open("10000001").close());  // released by the close
}

TEST_F(HppTest, AnUnusableLockDirectoryIsAnError) {
    bus.add("10000001");
    // Names a subdirectory that nobody has created. The open must fail with lock_failed instead of
    // going on without a lock, and the message names the variable so that the user knows what to
    // correct. The final 1 replaces a value already set.
    setenv("KQ6082_LOCK_DIR", (lock_dir_ + "/missing").c_str(), 1);
    try {
        Instrument::open("10000001");
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::lock_failed);
        EXPECT_NE(std::string(error.what()).find("KQ6082_LOCK_DIR"), std::string::npos);
    }
}

}  // namespace
}  // namespace kq6082::test

namespace kq6082::test {
namespace {

// An EEPROM transfer that fails part way says how far it got. The open's
// write is the instrument's transaction 1, so with the trace cleared after
// it, `inject_once(..., 5)` fails the sixth byte of the block.
TEST_F(OpenTest, ATransferFailingPartWaySaysHowFarItGot) {
    // The first member of each pair does double duty: it labels the row and is also the verb
    // expected in the error text.
    const std::pair<const char *, std::function<void(Instrument &)>> cases[] = {
        {"written",
         [](Instrument &d) {
             d.write_user_eeprom(0x10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
         }},
        {"read", [](Instrument &d) { d.read_user_eeprom(0x10, 10); }},
    };
    for (const auto &[verb, call] : cases) {
        SCOPED_TRACE(verb);
        instrument->inject_once(sim::Fault::kStallIn, 5);
        try {
            call(*device);
            FAIL() << "no exception";
        } catch (const Error &error) {
            EXPECT_EQ(error.code(), errc::transfer);
            // Five bytes are complete, and the address is that of the byte that failed: 0x10 + 5 =
            // 0x15. A caller can resume from there.
            EXPECT_EQ(error.done(), std::optional<std::size_t>{5});
            EXPECT_EQ(error.address(), std::optional<std::size_t>{0x15});
            EXPECT_NE(std::string(error.what())
                          .find(std::string("stopped at address 0x0015 after "
                                            "5 of 10 bytes ") +
                                verb),
                      std::string::npos)
                << error.what();
        }
        instrument->clear_faults();
    }
    try {
        device->reg_read(0x05);
        FAIL() << "no exception";
    } catch (const Error &error) {
        // Empty and not zero, so "no byte was transferred" can be told from "this was no block
        // transfer".
        EXPECT_FALSE(error.done().has_value());  // no transfer position on other failures
    }
}

// Open without a serial follows the rule the tool and the Python package
// follow: an attached instrument that cannot be opened counts, and is named
// with what to do about it.
TEST_F(HppTest, OpenCountsAnInstrumentThatCannotBeOpened) {
    sim::InstrumentOptions refused;
    refused.serial = "10000001";
    refused.fail_open = true;
    bus.add(refused);
    // Besides the text expected for the case, each message must name the refused instrument and
    // the udev rule, also when a usable instrument is attached. ADD_FAILURE records a missing
    // exception without leaving the lambda.
    const auto open_fails = [](const std::function<void()> &open, const char *expected) {
        try {
            open();
            ADD_FAILURE() << "no exception";
        } catch (const Error &error) {
            const std::string what = error.what();
            EXPECT_EQ(error.code(), errc::not_found);
            EXPECT_NE(what.find(expected), std::string::npos) << what;
            EXPECT_NE(what.find("10000001"), std::string::npos) << what;
            EXPECT_NE(what.find("udev rule 60-kq6082.rules"), std::string::npos) << what;
        }
    };
    SCOPED_TRACE("only the refused one");
    open_fails([] { Instrument::open(); }, "cannot be opened");
    open_fails([] { Instrument::open("10000001"); }, "it cannot be opened");
    bus.add("10000002");
    SCOPED_TRACE("the refused one and a usable one");
    // The refused instrument still counts, so the usable one isn't picked silently as if it were
    // alone. Naming the usable one, as below, works.
    open_fails([] { Instrument::open(); }, "2 instruments are attached");
    EXPECT_EQ(Instrument::open("10000002").serial(), "10000002");
}

// Read by the replacement kq6082_CloseDevice on each close in this program. A test that sets it
// must put it back to false, or later closes would report failures too.
bool g_close_reports_failure = false;

}  // namespace
}  // namespace kq6082::test

// The library's close reports no failed farewell write (the instrument is
// released all the same); this one does when asked, as a close that fails
// part way would.
extern "C" int32_t kq6082_CloseDevice(DeviceHandle *handle) noexcept {
    using Close = int32_t (*)(DeviceHandle *);
    static const auto library = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "kq6082_CloseDevice"));
    // The real close runs first whatever the flag says, so the handle is released and only the
    // reported status changes.
    const int32_t status = library(handle);
    return kq6082::test::g_close_reports_failure ? KQ6082_ERR_TRANSFER : status;
}

namespace kq6082::test {
namespace {

// A close that fails still releases the instrument lock: the same serial
// opens again, in this process, without errc::busy.
TEST_F(HppTest, AFailedCloseReleasesTheLock) {
    sim::Instrument &instrument = bus.add("10000001");
    Instrument first = Instrument::open("10000001");
    instrument.inject(sim::Fault::kStallOut);  // the farewell write fails
    // The stall makes the last write fail, but the library's close doesn't report that. The flag
    // turns it into a status the header sees, and close() throws.
    g_close_reports_failure = true;
    try {
        first.close();
        ADD_FAILURE() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::transfer);
    }
    g_close_reports_failure = false;
    // Although close() threw, the object must count as closed and unlocked. Were the lock kept,
    // the second open below would end in errc::busy.
    EXPECT_FALSE(first.is_open());
    EXPECT_FALSE(first.locked());
    instrument.clear_faults();
    EXPECT_TRUE(instrument.wait_for_open_handles(0));
    Instrument again = Instrument::open("10000001");
    EXPECT_TRUE(again.locked());
}

}  // namespace
}  // namespace kq6082::test

namespace kq6082::test {
namespace {

// Spreads the low 40 bits over five bytes, high byte first, as the frequency command carries them:
// 1000000000 is 0x003B9ACA00 and gives 10 00 3B 9A CA 00 00 00.
Bytes FrequencyCommand(std::uint64_t hz) {
    return Command({0x10, static_cast<std::uint8_t>(hz >> 32), static_cast<std::uint8_t>(hz >> 24),
                    static_cast<std::uint8_t>(hz >> 16), static_cast<std::uint8_t>(hz >> 8),
                    static_cast<std::uint8_t>(hz)});
}

// Makes a sweep point with a dwell of 1 ms, short enough to keep the tests quick. Without a gain
// the point asks for none, so the sweep sends just the frequency.
SweepPoint At(long long hz, std::optional<float> gain = std::nullopt) {
    SweepPoint point;
    point.frequency = hz;
    point.rf_gain = gain;
    point.dwell = std::chrono::microseconds{1000};
    return point;
}

// The engine sends only what changes: frequency and gain, then frequency,
// frequency; each step is handed to the callable.
TEST_F(OpenTest, RunSweepSendsOnlyWhatChangesAndReportsEachStep) {
    std::vector<SweepStep> steps;
    // Three points in two passes make six steps but seven commands: the gain, 10.0 as 1000 =
    // 0x03E8, goes out once, in the first step. The second pass finds it already set and sends
    // three frequencies.
    const std::size_t done =
        device->run_sweep({At(1000000000, 10.0f), At(2000000000, 10.0f), At(3000000000, 10.0f)}, 2,
                          [&steps](const SweepStep &step) {
                              steps.push_back(step);
                              return true;
                          });
    EXPECT_EQ(done, 6u);
    const std::vector<Bytes> pass = {FrequencyCommand(1000000000), FrequencyCommand(2000000000),
                                     FrequencyCommand(3000000000)};
    std::vector<Bytes> expected = {FrequencyCommand(1000000000), Command({0x11, 0, 0, 0x03, 0xE8}),
                                   FrequencyCommand(2000000000), FrequencyCommand(3000000000)};
    expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(instrument->commands(), expected);
    // Fatal on purpose, because the lines below index into the vector.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ((std::vector<std::uint32_t>{steps[0].transactions, steps[1].transactions,
                                          steps[3].transactions}),
              (std::vector<std::uint32_t>{2, 1, 1}));
    // Pass and point count from zero: step 4 of a three-point plan is 1 * 3 + 1, the second point
    // of the second pass.
    EXPECT_EQ((std::vector<std::uint32_t>{steps[4].pass, steps[4].point}),
              (std::vector<std::uint32_t>{1, 1}));
}

TEST_F(OpenTest, RunSweepEndsWhenTheCallableSaysSoOrThrows) {
    const std::vector<SweepPoint> plan = {At(1000000000), At(2000000000), At(3000000000)};
    // The callable says true after step 0 and false after step 1, so two steps are done. Ending a
    // sweep this way is a normal return with the count, whereas a stopped EEPROM transfer throws
    // errc::cancelled.
    EXPECT_EQ(device->run_sweep(plan, 1, [](const SweepStep &step) { return step.step < 1; }), 2u);
    instrument->clear_trace();
    EXPECT_THROW(device->run_sweep(plan, 1,
                                   [](const SweepStep &) -> bool {
                                       throw std::runtime_error("measurement failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(instrument->commands().size(), 1u);  // ended after the first step
    instrument->inject_once(sim::Fault::kStallIn, 1);
    try {
        device->run_sweep(plan);
        FAIL() << "no exception";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), errc::transfer);
        // For a sweep, done() counts finished steps, not bytes: the first step went through and
        // the second failed.
        EXPECT_EQ(error.done(), std::optional<std::size_t>{1});
    }
    instrument->clear_faults();
}

// The setters' checks, and no clamping: a sweep never sends another value
// than the one asked for. Nothing is sent for a plan with one bad point.
TEST_F(OpenTest, RunSweepRefusesWhatTheInstrumentCannotTakeBeforeAnyTraffic) {
    // Puts a good point ahead of the changed one. If points were checked only as they came up, the
    // good one would be sent before the bad one was found, and the count of zero commands at the
    // end would fail.
    const auto with = [](const std::function<void(SweepPoint &)> &change) {
        SweepPoint point = At(1000000000);
        change(point);
        return std::vector<SweepPoint>{At(1000000000), point};
    };
    // The values lie just outside what is accepted: 6100000001 Hz, which set_frequency would
    // clamp, an attenuation of 256 where one byte ends at 255, and a dwell of 2^32 microseconds,
    // one more than 32 bits can hold.
    const std::pair<const char *, std::vector<SweepPoint>> out_of_range[] = {
        {"frequency 6.1 GHz + 1 Hz", with([](SweepPoint &p) { p.frequency = 6100000001; })},
        {"frequency -1", with([](SweepPoint &p) { p.frequency = -1; })},
        {"gain 327.68", with([](SweepPoint &p) { p.rf_gain = 327.68f; })},
        {"gain NaN", with([](SweepPoint &p) { p.rf_gain = std::nanf(""); })},
        {"attenuation 256", with([](SweepPoint &p) {
             p.rf_attenuation = {{0, 256}};
         })},
        {"path 2", with([](SweepPoint &p) { p.rf_path = 2; })},
        {"filter -1", with([](SweepPoint &p) { p.rf_filter = -1; })},
        {"dwell 2^32 us",
         with([](SweepPoint &p) { p.dwell = std::chrono::microseconds{std::int64_t{1} << 32}; })},
    };
    for (const auto &[name, plan] : out_of_range) {
        SCOPED_TRACE(name);
        EXPECT_THROW(device->run_sweep(plan), std::out_of_range);
    }
    // A pass count of zero is a number out of range. A plan with no points, or with a point left
    // as it was constructed, is an unusable argument and throws std::invalid_argument.
    EXPECT_THROW(device->run_sweep({At(1)}, 0), std::out_of_range);
    EXPECT_THROW(device->run_sweep({}), std::invalid_argument);
    EXPECT_THROW(device->run_sweep({At(1), SweepPoint{}}), std::invalid_argument);
    EXPECT_EQ(instrument->commands().size(), 0u);
}

}  // namespace
}  // namespace kq6082::test
