// Injected faults, as a host sees them through libusb.
#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <memory>

#include "sim_test.h"
#include "usb_host.h"

namespace kq6082::test {
namespace {

using sim::Event;
using sim::Fault;

class FaultTest : public SessionTest {
  protected:
    sim::TraceEntry last(Event event) {
        const auto trace = instrument->trace();
        for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
            if (it->event == event) return *it;
        }
        ADD_FAILURE() << "no such trace entry";
        return {};
    }
};

TEST_F(FaultTest, FaultsFailTheTransactionAsDescribed) {
    struct Case {
        Fault fault;
        int send_status;
        int receive_status;  // not read when the send failed
        std::size_t received;
        bool executed;
        int out_trace;
        int in_trace;
    };
    const Case cases[] = {
        {Fault::kStallOut, LIBUSB_ERROR_PIPE, 0, 0, false, -EPIPE, 0},
        {Fault::kStallIn, 0, LIBUSB_ERROR_PIPE, 0, true, 0, -EPIPE},
        {Fault::kShortReply, 0, 0, 3, true, 0, 0},
    };
    uint8_t value = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        ++value;
        instrument->inject(c.fault, 0, 3);
        EXPECT_EQ(session->send(Packet({0x12, value})), c.send_status);
        EXPECT_EQ(last(Event::kOut).status, c.out_trace);
        if (c.send_status == 0) {
            Bytes reply;
            EXPECT_EQ(session->receive(reply), c.receive_status);
            EXPECT_EQ(reply.size(), c.received);
            EXPECT_EQ(last(Event::kIn).status, c.in_trace);
        }
        EXPECT_EQ(instrument->last_written(0x12) == value, c.executed);
        // Faults stay until cleared, and so does a stalled endpoint's halt;
        // then the instrument answers again.
        EXPECT_EQ(session->send(Packet({0x12, value})), c.send_status);
        if (c.send_status == 0) {
            Bytes reply;
            EXPECT_EQ(session->receive(reply), c.receive_status);
        }
        instrument->clear_faults();
        libusb_clear_halt(session->handle(), 0x04);
        libusb_clear_halt(session->handle(), 0x83);
        EXPECT_EQ(session->transact(Packet({0x20}))[1], sim::kFiller);
    }
}

TEST_F(FaultTest, FaultStartsAfterTheGivenNumberOfTransactions) {
    instrument->inject(Fault::kStallOut, 2);
    EXPECT_EQ(session->transact(Packet({0x20})).size(), 8u);
    EXPECT_EQ(session->transact(Packet({0x20})).size(), 8u);
    EXPECT_EQ(session->send(Packet({0x20})), LIBUSB_ERROR_PIPE);
    // The halted endpoint refuses the next command before the instrument
    // sees it.
    EXPECT_EQ(session->send(Packet({0x20})), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(instrument->transactions(), 3u);
}

// As on the instrument, one stall halts its endpoint for every later
// transfer until the host sends CLEAR_HALT for it; a cleared IN endpoint
// does not deliver replies to commands sent while it was halted.
TEST_F(FaultTest, AStalledEndpointStaysHaltedUntilCleared) {
    const struct {
        Fault fault;
        uint8_t endpoint;
    } cases[] = {{Fault::kStallOut, 0x04}, {Fault::kStallIn, 0x83}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.endpoint));
        instrument->clear_trace();
        instrument->inject_once(c.fault);
        Bytes reply;
        if (c.endpoint == 0x04) {
            EXPECT_EQ(session->send(Packet({0x20})), LIBUSB_ERROR_PIPE);
            EXPECT_EQ(session->send(Packet({0x20})), LIBUSB_ERROR_PIPE);  // still halted
        } else {
            EXPECT_EQ(session->send(Packet({0x20})), 0);
            EXPECT_EQ(session->receive(reply), LIBUSB_ERROR_PIPE);
            EXPECT_EQ(session->send(Packet({0x21})), 0);
            EXPECT_EQ(session->receive(reply), LIBUSB_ERROR_PIPE);  // still halted
        }
        EXPECT_EQ(libusb_clear_halt(session->handle(), c.endpoint), 0);
        instrument->set_status(0x0C);
        EXPECT_EQ(session->transact(Packet({0x20}))[0], 0x0C);  // its own reply, no stale one

        bool cleared = false;
        for (const sim::TraceEntry &entry : instrument->usb_trace())
            cleared = cleared || (entry.event == Event::kClearHalt && entry.value == c.endpoint);
        EXPECT_TRUE(cleared);
    }
}

TEST_F(FaultTest, UnplugsLeaveTheDeviceGone) {
    enum When { kBefore, kDuring, kNow };
    for (When when : {kBefore, kDuring, kNow}) {
        SCOPED_TRACE(when);
        sim::Instrument &victim = bus.add("2000000" + std::to_string(when));
        std::size_t listed_before;
        {
            UsbHost victim_host;
            listed_before = victim_host.devices().size();
            Session victim_session(victim_host.find(victim));
            Bytes reply;
            switch (when) {
                case kBefore:
                    victim.inject(Fault::kUnplugBefore, 1);
                    victim_session.transact(Packet({0x20}));
                    EXPECT_EQ(victim_session.send(Packet({0x14, 1})), LIBUSB_ERROR_NO_DEVICE);
                    EXPECT_EQ(victim.last_written(0x14), std::nullopt);
                    break;
                case kDuring:
                    victim.inject(Fault::kUnplugDuring);
                    EXPECT_EQ(victim_session.send(Packet({0x14, 1})), 0);
                    EXPECT_EQ(victim_session.receive(reply), LIBUSB_ERROR_NO_DEVICE);
                    EXPECT_EQ(victim.last_written(0x14), 1u);
                    EXPECT_EQ(victim.trace().back().status, -ESHUTDOWN);
                    break;
                case kNow:
                    victim.unplug();
                    break;
            }
            EXPECT_FALSE(victim.plugged());
            // Permanent: nothing reaches the instrument any more.
            EXPECT_EQ(victim_session.send(Packet({0x20})), LIBUSB_ERROR_NO_DEVICE);
            EXPECT_EQ(libusb_release_interface(victim_session.handle(), 0), LIBUSB_ERROR_NO_DEVICE);
        }
        UsbHost fresh;
        EXPECT_EQ(fresh.devices().size(), listed_before - 1);
        EXPECT_EQ(fresh.find(victim), nullptr);
    }
    // The other instrument is untouched.
    EXPECT_EQ(session->transact(Packet({0x20})).size(), 8u);
}

TEST_F(FaultTest, ReplugBringsTheSameSerialBackAtANewAddressWithItsSettingsLost) {
    sim::Instrument &victim = bus.add("20000010");
    EXPECT_THROW(bus.replug(victim), std::logic_error);  // still plugged in
    victim.set_temperature_raw(0x0123);
    victim.set_user_eeprom(5, 0x42);
    const uint8_t old_address = victim.device_address();
    {
        UsbHost host_before;
        Session before(host_before.find(victim));
        before.transact(Packet({0x14, 1}));
        victim.unplug();
        EXPECT_EQ(before.send(Packet({0x20})), LIBUSB_ERROR_NO_DEVICE);
    }
    bus.replug(victim);
    EXPECT_TRUE(victim.plugged());
    EXPECT_EQ(victim.serial(), "20000010");
    EXPECT_NE(victim.device_address(), old_address);
    EXPECT_NE(victim.device_address(), instrument->device_address());
    EXPECT_EQ(victim.last_written(0x14), std::nullopt);  // a power cycle loses settings
    EXPECT_EQ(victim.user_eeprom(5), 0x42);              // and keeps the EEPROM

    UsbHost after_host;
    libusb_device *device = after_host.find(victim);
    ASSERT_NE(device, nullptr);
    Session after(device);
    EXPECT_EQ(after.transact(Packet({0x21}))[1], 0x23);
    EXPECT_EQ(after.transact(Packet({0x23, 0x00, 0x05}))[0], 0x42);
    // The trace goes on across the re-plug.
    const auto commands = victim.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands.front(), Packet({0x14, 1}));
    after.close();
    // It can be unplugged and re-plugged again.
    victim.unplug();
    bus.replug(victim);
    EXPECT_TRUE(victim.plugged());
}

double Seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// The one test that waits out the driver's full 5 s timeout.
TEST_F(FaultTest, NoReplyTimesOutWithoutBusyWaiting) {
    instrument->inject(Fault::kNoReply);
    ASSERT_EQ(session->send(Packet({0x14, 0x01})), 0);
    const double wall_start = Seconds(CLOCK_MONOTONIC);
    const double cpu_start = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    Bytes reply;
    EXPECT_EQ(session->receive(reply, 8, 5000), LIBUSB_ERROR_TIMEOUT);
    const double wall = Seconds(CLOCK_MONOTONIC) - wall_start;
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    // Not a timing assertion: a host that spins while waiting burns about as
    // much CPU as wall time; an idle wait almost none.
    EXPECT_LT(cpu, 0.3 * wall) << "cpu " << cpu << " s over " << wall << " s";
    EXPECT_EQ(instrument->last_written(0x14), 1u);  // the command was accepted
    EXPECT_EQ(last(Event::kIn).status, -ENOENT);    // the host took the IN back
    EXPECT_TRUE(last(Event::kIn).data.empty());

    // The reply that never came does not turn up later.
    instrument->clear_faults();
    EXPECT_EQ(session->transact(Packet({0x21}))[0], sim::kDefaultTemperatureRaw >> 8);
}

}  // namespace
}  // namespace kq6082::test
