// kq6082-scpid end to end: the program as a child on this test's simulated
// bus, driven through real TCP connections on the loopback address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "kq6082.h"
#include "kq6082/instrument_lock.hpp"
#include "server_process.h"
#include "sim_test.h"

namespace kq6082::scpid::test {
namespace {

const std::string kIdentity = "KQ,KQ6082,";

// The server and its clients take instrument locks in a directory of the test's own.
class ServerTest : public kq6082::test::PrivateLockDirTest {
  protected:
    // Serves one instrument on a free port; returns the port.
    unsigned short Serve(ServerProcess &server, const std::string &serial) {
        const auto ports = server.WaitServing(1);
        EXPECT_EQ(ports.count(serial), 1u);
        return ports.count(serial) ? ports.at(serial) : 0;
    }
};

TEST_F(ServerTest, ServesEveryInstrumentInSerialOrderWithItsIdentity) {
    sim::Instrument &second = bus.add("10000002");
    sim::Instrument &first = bus.add("10000001");
    first.set_temperature_raw(0x0C80);
    ServerProcess server({"--first-port", "0"});
    const auto ports = server.WaitServing(2);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(server.order(), (std::vector<std::string>{"10000001", "10000002"}));

    Client one(ports.at("10000001"));
    const std::string identity = one.Query("*IDN?");
    EXPECT_EQ(identity, kIdentity + "10000001," + KQ6082_SCPID_VERSION);
    one.Send("FREQ 2.4GHZ\n");
    EXPECT_EQ(one.Query("FREQ?"), "2400000000");
    EXPECT_EQ(first.last_written(REG_FREQUENCY), 2400000000u);
    EXPECT_FALSE(second.last_written(REG_FREQUENCY).has_value());
    EXPECT_NEAR(std::stod(one.Query("MEAS:TEMP?")), 3200 / 8191.0 * 256, 0.01);

    // An unknown command leaves its error, and the connection goes on.
    one.Send("BOGUS:COMMAND 5\n");
    EXPECT_EQ(one.Query("SYST:ERR?"), "-113,\"Undefined header\"");
    EXPECT_EQ(one.Query("SYST:ERR?"), "0,\"No error\"");
    EXPECT_EQ(one.Query("*IDN?"), identity);

    Client two(ports.at("10000002"));
    EXPECT_EQ(two.Query("*IDN?"), kIdentity + "10000002," + KQ6082_SCPID_VERSION);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerTest, BlocksCarryEveryByteValue) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);  // '\n' and ';' included
    client.Send("MEM:USER:DATA 256,#3256" + bytes + "\n");
    EXPECT_EQ(client.Query("*OPC?"), "1");
    for (int i = 0; i < 256; ++i) EXPECT_EQ(instrument.user_eeprom(256 + i), i);
    client.Send("MEM:USER:DATA? 256,256\n");
    EXPECT_EQ(client.ReadBytes(5 + 256 + 1), "#3256" + bytes + "\n");
    EXPECT_EQ(client.Query("SYST:ERR?"), "0,\"No error\"");
}

TEST_F(ServerTest, BadInputGivesErrorsAndTheServerGoesOn) {
    bus.add("10000001");
    ServerProcess server({"--serve", "10000001@127.0.0.1:0", "--line-limit", "65536"});
    Client client(Serve(server, "10000001"));
    client.Send(std::string(70000, 'F') + "\n");
    EXPECT_EQ(client.Query("SYST:ERR?"), "-363,\"Input buffer overrun\"");
    // A block longer than the limit is skipped by its declared length: nothing inside it
    // runs, and the next message does.
    const std::string inside = "junk\n*ESE 7\n";
    client.Send("DIAG:EXCH? #6070000" + inside + std::string(70000 - inside.size(), 'x') +
                "\n*ESE 1\n");
    EXPECT_EQ(client.Query("*ESE?;SYST:ERR?"), "1;-363,\"Input buffer overrun\"");
    EXPECT_EQ(client.Query("SYST:ERR?"), "0,\"No error\"");

    std::string garbage;
    unsigned state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245 + 12345;
        garbage += static_cast<char>(state >> 16);
    }
    client.Send(garbage + "\n*CLS\n");
    EXPECT_EQ(client.Query("*IDN?").rfind(kIdentity, 0), 0u);
    EXPECT_EQ(client.Query("SYST:ERR?"), "0,\"No error\"");
    client.Send("FREQ 1;SYST:ERR:BOGUS;:FREQ 2\n");
    EXPECT_EQ(client.Query("FREQ?;SYST:ERR?"), "2;-113,\"Undefined header\"");
}

TEST_F(ServerTest, LinesFromSeveralClientsRunWhole) {
    bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    // Each line sets a frequency and reads what was set; another client's line
    // in between would show as a foreign value.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            Client client(port);
            for (int i = 0; i < 25; ++i) {
                const std::string hertz = std::to_string(1000000 * (c + 1) + i);
                if (client.Query("FREQ " + hertz + ";FREQ?") != hertz) ++mismatches;
            }
        });
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ServerTest, ClientThatDoesNotReadBlocksNoOtherClient) {
    bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    Client stalled(port);
    Client half_line(port);
    half_line.Send("FREQ 1");  // and never the newline
    std::thread flood([&] {
        std::string lines;
        for (int i = 0; i < 20000; ++i) lines += "*IDN?\n";
        std::error_code ignored;
        for (int i = 0; i < 20 && !ignored; ++i)
            asio::write(stalled.socket(), asio::buffer(lines), ignored);
    });
    Client other(port);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(other.Query("*IDN?").rfind(kIdentity, 0), 0u);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    flood.join();
}

TEST_F(ServerTest, UnpluggedInstrumentIsMissingUntilItIsBack) {
    sim::Instrument &old_one = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    client.Send("FREQ 1MHZ\n");
    EXPECT_EQ(client.Query("*OPC?"), "1");
    old_one.unplug();
    client.Send("FREQ 2MHZ\n");
    EXPECT_EQ(client.Query("MEAS:TEMP?;SYST:ERR?"), "-241,\"Hardware missing\"");
    EXPECT_EQ(client.Query("SYST:ERR?"), "-241,\"Hardware missing\"");
    EXPECT_EQ(client.Query("FREQ?"), "9.91E+37");  // nothing is known of a re-plugged one
    EXPECT_EQ(client.Query("*IDN?").rfind(kIdentity, 0), 0u);

    sim::Instrument &new_one = bus.add("10000001");
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        answer = client.Query("*CLS;MEAS:TEMP?;*OPC?");
        if (answer != "1") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(answer, "1") << "not opened again";
    client.Send("FREQ 3MHZ\n");
    EXPECT_EQ(client.Query("FREQ?;SYST:ERR?"), "3000000;0,\"No error\"");
    EXPECT_EQ(new_one.last_written(REG_FREQUENCY), 3000000u);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerTest, TerminationClosesEveryInstrumentAndConnection) {
    sim::Instrument &first = bus.add("10000001");
    sim::Instrument &second = bus.add("10000002");
    ServerProcess server({"--serve", "10000001@0", "--serve", "10000002@127.0.0.1:0"});
    const auto ports = server.WaitServing(2);
    ASSERT_EQ(ports.size(), 2u);
    Client one(ports.at("10000001"));
    Client two(ports.at("10000002"));
    EXPECT_EQ(one.Query("*OPC?"), "1");
    EXPECT_EQ(two.Query("*OPC?"), "1");
    EXPECT_EQ(first.open_handles(), 1u);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(one.Closed());
    EXPECT_TRUE(two.Closed());
    for (sim::Instrument *instrument : {&first, &second}) {
        EXPECT_TRUE(instrument->wait_for_open_handles(0));
        EXPECT_EQ(instrument->last_written(REG_HOST_OPEN), 0u);  // the close's goodbye
    }
}

TEST_F(ServerTest, HoldsTheInstrumentLockAndRespectsAnother) {
    sim::Instrument &instrument = bus.add("10000001");
    {
        ServerProcess server({"--serve", "10000001@0"});
        Serve(server, "10000001");
        const auto lock = core::InstrumentLock::Take("10000001", "test");
        EXPECT_EQ(lock.state(), core::InstrumentLock::State::kBusy);
        EXPECT_EQ(lock.holder_program(), "kq6082-scpid");
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(), 0);
    }
    ASSERT_TRUE(instrument.wait_for_open_handles(0));
    const std::size_t opens = instrument.opens();
    const auto lock = core::InstrumentLock::Take("10000001", "test");
    ASSERT_TRUE(lock.held());
    ServerProcess refused({"--serve", "10000001@0"});
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_EQ(instrument.opens(), opens);  // never opened, so never reset
}

TEST_F(ServerTest, ConnectionLimitAndIdleTimeout) {
    bus.add("10000001");
    ServerProcess server(
        {"--serve", "10000001@0", "--max-connections", "1", "--idle-timeout", "1"});
    const unsigned short port = Serve(server, "10000001");
    Client first(port);
    EXPECT_EQ(first.Query("*OPC?"), "1");
    Client refused(port);
    EXPECT_TRUE(refused.Closed());
    EXPECT_TRUE(first.Closed());  // after a second of silence
    Client later(port);           // its place is free again
    EXPECT_EQ(later.Query("*OPC?"), "1");
}

TEST_F(ServerTest, HttpRequestsAreClosedWithoutRunningAnyOfThem) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    const std::string body = "\nFREQ 5GHZ\n";  // its first line is empty
    const std::string requests[] = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:5025\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "GET /?FREQ%205GHZ HTTP/1.1\r\nHost: x\r\n\r\nFREQ 5GHZ\n",
        "\r\nPUT / HTTP/1.1\r\nHost: x\r\n\r\nFREQ 5GHZ\n",  // an empty line first
        "OPTIONS * HTTP/1.1\nFREQ 5GHZ\n",
        "CONNECT 127.0.0.1:5025 HTTP/1.1\nFREQ 5GHZ\n",
        "Host: 127.0.0.1:5025\nFREQ 5GHZ\n",
    };
    for (const std::string &request : requests) {
        SCOPED_TRACE(request);
        Client web(port);
        web.Send(request);
        EXPECT_TRUE(web.Closed());
    }
    EXPECT_EQ(instrument.last_written(REG_FREQUENCY), std::nullopt);
    // SCPI that merely starts with an empty line or has colons runs.
    Client scpi(port);
    scpi.Send("\nSOUR:FREQ:CW 5MHZ\n");
    EXPECT_EQ(scpi.Query("FREQ?"), "5000000");
}

TEST_F(ServerTest, DiagnosticsNeedToBeAllowed) {
    sim::Instrument &instrument = bus.add("10000001");
    {
        ServerProcess server({"--serve", "10000001@0"});
        Client client(Serve(server, "10000001"));
        EXPECT_EQ(client.Query("*OPC?"), "1");
        const std::size_t before = instrument.transactions();
        client.Send(std::string("DIAG:EXCH? #12\x02\x00\n", 17));  // would close it
        EXPECT_EQ(client.Query("SYST:ERR?"), "-203,\"Command protected\"");
        client.Send("DIAG:REG 18,1\n");
        EXPECT_EQ(client.Query("DIAG:REG? 32;SYST:ERR?;SYST:ERR?"),
                  "-203,\"Command protected\";-203,\"Command protected\"");
        EXPECT_EQ(instrument.transactions(), before);  // nothing went to the instrument
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(), 0);
    }
    ASSERT_TRUE(instrument.wait_for_open_handles(0));
    ServerProcess server({"--serve", "10000001@0", "--allow-diagnostics"});
    Client client(Serve(server, "10000001"));
    EXPECT_EQ(client.Query("DIAG:REG? 32;SYST:ERR?"), "0;0,\"No error\"");
}

// Clients in the middle of long EEPROM reads: a signal stops the transfers and closes the
// instrument, and a client that hangs up has its transfer stopped.
TEST_F(ServerTest, LongTransfersStopWhenNobodyWaitsForThem) {
    sim::Instrument &instrument = bus.add("10000001");
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        ASSERT_TRUE(instrument.wait_for_open_handles(0));
        ServerProcess server({"--serve", "10000001@0"});
        const unsigned short port = Serve(server, "10000001");
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            clients.back()->Send("MEM:CAL:DATA? 0,65536\n");
        }
        // Under way: the first read has begun.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (instrument.transactions() < 100 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        instrument.clear_trace();
        server.Signal(signal_number);
        EXPECT_EQ(server.Wait(), 0);
        for (auto &client : clients) EXPECT_TRUE(client->Closed());
        ASSERT_TRUE(instrument.wait_for_open_handles(0));
        const auto trace = instrument.trace();
        ASSERT_GE(trace.size(), 3u);
        // The last command is the close's goodbye, then the interface is released.
        std::vector<uint8_t> last_out;
        for (const sim::TraceEntry &entry : trace) {
            if (entry.event == sim::Event::kOut) last_out = entry.data;
        }
        EXPECT_EQ(last_out, (std::vector<uint8_t>{REG_HOST_OPEN, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(trace.back().event, sim::Event::kReleaseInterface);
        // Far from the 16 x 65536 reads asked for.
        EXPECT_LT(trace.size(), 65536u);
    }

    // A client that is killed (its socket reset) has its read stopped. One that merely
    // closes looks like one that half-closed, which still reads: see HalfCloseIsNoHangUp.
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    const std::size_t before = instrument.transactions();
    {
        Client leaving(port);
        leaving.Send("MEM:USER:DATA? 0,32768\n");
        while (instrument.transactions() < before + 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        leaving.Reset();
    }
    Client next(port);
    EXPECT_EQ(next.Query("*OPC?;MEAS:TEMP?").rfind("1;", 0), 0u);
    EXPECT_LT(instrument.transactions() - before, 32768u);
}

TEST_F(ServerTest, ReplugGivesAFreshInstrumentThatAnswersTheFirstCommand) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    EXPECT_EQ(client.Query("FREQ 1MHZ;FREQ?"), "1000000");
    instrument.unplug();
    bus.replug(instrument);
    // What was set is gone with the power; the first command reaches the new device.
    EXPECT_EQ(client.Query("FREQ?"), "9.91E+37");
    EXPECT_EQ(client.Query("FREQ 2MHZ;FREQ?;SYST:ERR?"), "2000000;0,\"No error\"");
    EXPECT_EQ(instrument.last_written(REG_FREQUENCY), 2000000u);
    instrument.unplug();
    bus.replug(instrument);
    EXPECT_NE(client.Query("MEAS:TEMP?;SYST:ERR?").find(";0,\"No error\""), std::string::npos);
}

TEST_F(ServerTest, ServesOnlyTheExactSerialAndIdentifiesWithIt) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "1000000@0"});
    Client client(Serve(server, "1000000"));
    // Not the instrument 10000001, whose serial starts with it: that one is never opened.
    EXPECT_EQ(client.Query("MEAS:TEMP?;SYST:ERR?"), "-241,\"Hardware missing\"");
    EXPECT_EQ(client.Query("*IDN?"), kIdentity + "1000000," + KQ6082_SCPID_VERSION);
    EXPECT_EQ(instrument.transactions(), 0u);  // looked at on the bus, never opened
}

TEST_F(ServerTest, IdleTimeoutClosesAClientThatStopsReading) {
    bus.add("10000001");
    ServerProcess server(
        {"--serve", "10000001@0", "--max-connections", "1", "--idle-timeout", "1"});
    const unsigned short port = Serve(server, "10000001");
    Client stalled(port);
    // A server that never closes it fails the test instead of hanging it.
    timeval timeout{30, 0};
    setsockopt(stalled.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Answers it never reads, until the server stops writing to it (and then closes it).
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "*IDN?\n";
    std::thread flood([&] {
        std::error_code ignored;
        for (int i = 0; i < 100 && !ignored; ++i)
            asio::write(stalled.socket(), asio::buffer(lines), ignored);
    });
    flood.join();        // ends once the server has closed it
    Client later(port);  // its place is free again
    EXPECT_EQ(later.Query("*OPC?"), "1");
}

// MINimum, MAXimum and DEFault of every numeric setting go out as that register value; the
// queries of them answer without a transaction.
TEST_F(ServerTest, NamedValuesReachTheWireAndTheirQueriesStayOffIt) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    const struct {
        const char *line;
        uint8_t reg;
        uint64_t operand;
        const char *query;
        const char *answer;
    } cases[] = {
        {"FREQ MAX", REG_FREQUENCY, 6000000000, "FREQ? MAX", "6000000000"},
        {"FREQ MIN", REG_FREQUENCY, 0, "FREQ? MIN", "0"},
        {"FREQ DEF", REG_FREQUENCY, 1000000000, "FREQ? DEF", "1000000000"},
        {"RF:GAIN MAXIMUM", REG_RF_GAIN, 0x7FFF, "RF:GAIN? MAX", "327.67"},
        {"RF:GAIN MIN", REG_RF_GAIN, 0xFFFF, "RF:GAIN? MIN", "-327.67"},
        {"RF:GAIN DEFAULT", REG_RF_GAIN, 0, "RF:GAIN? DEF", "0"},
        {"RF:PATH MAX", REG_RF_PATH, 1, "RF:PATH? MAX", "1"},
        {"RF:PATH MIN", REG_RF_PATH, 0, "RF:PATH? DEF", "0"},
        {"RF:ATT MAX,DEF", REG_RF_ATTENUATION, 0xFF00, "RF:ATT? MAX", "255,255"},
        {"RF:FILT MAX", REG_RF_FILTER, 255, "RF:FILT? MAX", "255"},
        {"LO:FILT MAX", REG_LO_FILTER, 255, "LO:FILT? MIN", "0"},
        {"DAC:OFFS 7,MAX", REG_DC_OFFSET_DAC, 0x07FFFF, "DAC:OFFS? DEF", "32768"},
        {"DAC:LIN 1,DEF", REG_LINEARITY_DAC, 0x018000, "DAC:LIN? MAX", "65535"},
        {"SYST:INIT MAX", REG_INIT_DEVICE, 1, "SYST:INIT? MAX", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        client.Send(std::string(c.line) + "\n");
        EXPECT_EQ(client.Query("SYST:ERR?"), "0,\"No error\"");
        EXPECT_EQ(instrument.last_written(c.reg), c.operand);
        const std::size_t before = instrument.transactions();
        EXPECT_EQ(client.Query(c.query), c.answer);
        EXPECT_EQ(instrument.transactions(), before);
    }
    // A switch has no such values: refused, and nothing is sent.
    const std::size_t before = instrument.transactions();
    EXPECT_EQ(client.Query("RF:AMPL? MAX;SYST:ERR?"), "-108,\"Parameter not allowed\"");
    EXPECT_EQ(instrument.transactions(), before);
}

// QUEStionable TEMPerature as the instrument reports it (a reading outside the operating
// range, a read that fails, an instrument that is gone), and its summary in *STB?.
TEST_F(ServerTest, QuestionableTemperatureFollowsTheInstrument) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    EXPECT_EQ(client.Query("STAT:QUES:ENAB 16;*SRE 8;STAT:QUES:COND?;*STB?"), "0;0");
    instrument.set_temperature(130.0);
    EXPECT_EQ(client.Query("STAT:QUES:COND?;*STB?"), "16;72");
    instrument.set_temperature(30.0);
    // The event outlives the condition until it is read.
    EXPECT_EQ(client.Query("STAT:QUES:COND?;*STB?;STAT:QUES?;STAT:QUES?;*STB?"), "0;72;16;0;0");
    // A read that fails is questionable too; the status query still answers, without error.
    instrument.inject_once(sim::Fault::kStallIn);
    EXPECT_EQ(client.Query("STAT:QUES:COND?;SYST:ERR?"), "16;0,\"No error\"");
    EXPECT_EQ(client.Query("STAT:QUES:COND?"), "0");
    // PRESet sets the enable back to 0 and keeps the event.
    EXPECT_EQ(client.Query("STAT:PRES;STAT:QUES:ENAB?;*STB?;STAT:QUES?"), "0;0;16");
    instrument.unplug();
    EXPECT_EQ(client.Query("STAT:QUES:COND?;STAT:QUES?"), "16;16");
}

TEST_F(ServerTest, ArgumentsThatCannotWorkStopTheStart) {
    const std::vector<std::vector<std::string>> cases = {
        {},  // no instrument attached and none named
        {"--serve", "10000001"},
        {"--serve", "10000001@nowhere:5025"},
        {"--serve", "10000001@70000"},
        {"--serve", "10000001@0", "--serve", "10000001@0"},
    };
    for (const auto &arguments : cases) {
        ServerProcess server(arguments);
        EXPECT_NE(server.Wait(), 0) << ::testing::PrintToString(arguments);
    }
    // A serial no instrument can have (they report at most 8 characters) is no instrument
    // to wait for.
    bus.add("10000001");
    ServerProcess server({"--serve", "100000012@0"}, true);
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_NE(server.ErrorOutput().find("'100000012': an instrument's serial has at most 8 "
                                        "characters"),
              std::string::npos);
}

// Writes what it can; the server may close the connection (and reset it) before all of it.
void SendUntilClosed(Client &client, const std::string &bytes) {
    std::error_code ignored;
    asio::write(client.socket(), asio::buffer(bytes), ignored);
}

// Commands that went to the instrument's frequency register.
std::size_t FrequencyWrites(const sim::Instrument &instrument) {
    std::size_t writes = 0;
    for (const auto &command : instrument.commands()) writes += command.at(0) == REG_FREQUENCY;
    return writes;
}

// The web guard judges a connection by its first bytes, however long its first line is and
// however its bytes come: nothing of a request runs, whatever follows it.
TEST_F(ServerTest, HttpRequestsAreJudgedByTheirFirstBytes) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    EXPECT_EQ(Client(port).Query("*OPC?"), "1");
    const std::size_t before = instrument.transactions();
    const std::string body = "\nFREQ 5GHZ\n";
    // A URL longer than --line-limit: the request line is judged all the same, so the
    // header after it never becomes a "first" line and the body never runs.
    for (const std::size_t url_length : {std::size_t{70000}, std::size_t{8} << 20}) {
        SCOPED_TRACE(url_length);
        Client web(port);
        SendUntilClosed(web, "POST /" + std::string(url_length, 'A') +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:5025\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_TRUE(web.Closed());
    }
    // A request line that comes a byte at a time.
    {
        Client web(port);
        for (const char c : std::string("POST / HTTP/1.1\r\n")) {
            SendUntilClosed(web, std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        SendUntilClosed(web, "Host: x\r\n\r\nFREQ 5GHZ\n");
        EXPECT_TRUE(web.Closed());
    }
    EXPECT_EQ(instrument.transactions(), before);
    // SCPI whose first line is too long is still SCPI: that line is dropped, the next runs.
    Client scpi(port);
    scpi.Send(std::string(70000, 'F') + "\nFREQ 5MHZ\n");
    EXPECT_EQ(scpi.Query("FREQ?;SYST:ERR?"), "5000000;-363,\"Input buffer overrun\"");
}

// A client that sends its commands and shuts down its sending side still gets every
// answer, then the close; a line it did not end does not run.
TEST_F(ServerTest, HalfCloseIsNoHangUp) {
    sim::Instrument &instrument = bus.add("10000001");
    std::string block = "#3100";
    for (int i = 0; i < 100; ++i) {
        instrument.set_user_eeprom(static_cast<uint16_t>(i), static_cast<uint8_t>(i + 10));
        block += static_cast<char>(i + 10);
    }
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    client.Send("MEM:USER:DATA? 0,100\n*IDN?\nFREQ 5");
    client.ShutDownSending();
    EXPECT_EQ(client.ReadBytes(block.size() + 1), block + "\n");
    EXPECT_EQ(client.ReadLine().rfind(kIdentity, 0), 0u);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(FrequencyWrites(instrument), 0u);
}

// A setting query answers the value the instrument got; -222 means nothing was sent; a
// failed EEPROM write says how far it got and why it stopped.
TEST_F(ServerTest, AnswersSayWhatTheInstrumentGot) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    const struct {
        const char *gain;
        uint64_t code;  // sign-magnitude hundredths on the wire
        const char *answer;
    } gains[] = {{"10.255", 1026, "10.26"}, {"0.004", 0, "0"}, {"-0.005", 0x8001, "-0.01"}};
    for (const auto &g : gains) {
        SCOPED_TRACE(g.gain);
        EXPECT_EQ(client.Query(std::string("RF:GAIN ") + g.gain + ";RF:GAIN?"), g.answer);
        EXPECT_EQ(instrument.last_written(REG_RF_GAIN), g.code);
    }

    EXPECT_EQ(client.Query("FREQ 2GHZ;*OPC?"), "1");
    const std::string range =
        "-222,\"Data out of range;a whole number of Hz from 0 to 6100000000\"";
    for (const char *frequency : {"7GHZ", "6100000001", "-1", "1E30", "18446744073709551616"}) {
        SCOPED_TRACE(frequency);
        EXPECT_EQ(client.Query(std::string("FREQ ") + frequency + ";FREQ?;SYST:ERR?"),
                  "2000000000;" + range);
    }
    EXPECT_EQ(FrequencyWrites(instrument), 1u);
    // Above the rating, up to what the library sends: applied, with the warning.
    EXPECT_EQ(client.Query("FREQ 6.05GHZ;FREQ?;SYST:ERR?"),
              "6050000000;100,\"Frequency above rating;frequency 6050000000 Hz above the rated "
              "6 GHz, 6050000000 Hz set\"");
    EXPECT_EQ(instrument.last_written(REG_FREQUENCY), 6050000000u);

    // The 49th byte's command stalls: 48 bytes written, the write stopped at 0x0030.
    instrument.inject_once(sim::Fault::kStallOut, 48);
    client.Send("MEM:USER:DATA 0,#3100" + std::string(100, 'x') + "\n");
    EXPECT_EQ(client.Query("SYST:ERR?"),
              "-240,\"Hardware error;written 0x0000-0x002F, stopped at 0x0030: the instrument "
              "stalled the transfer\"");
    EXPECT_EQ(instrument.user_eeprom(0x2F), 'x');
    EXPECT_NE(instrument.user_eeprom(0x30), 'x');
    instrument.inject_once(sim::Fault::kStallOut);
    client.Send("MEM:USER:DATA 0,#11y\n");
    EXPECT_EQ(client.Query("SYST:ERR?"),
              "-240,\"Hardware error;nothing written, stopped at 0x0000: the instrument "
              "stalled the transfer\"");
}

// An initialisation the instrument refused leaves its mode unknown: SYST:INIT? says so rather
// than answer the mode set before.
TEST_F(ServerTest, ARefusedInitialisationIsForgotten) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    Client client(Serve(server, "10000001"));
    EXPECT_EQ(client.Query("SYST:INIT 1;SYST:INIT?"), "1");
    instrument.inject_once(sim::Fault::kStallOut);
    EXPECT_EQ(client.Query("SYST:INIT 0;SYST:INIT?;:SYST:ERR?").substr(0, 14), "9.91E+37;-240,");
    EXPECT_EQ(client.Query("SYST:INIT 0;SYST:INIT?"), "0");
}

// Idle sockets, silent clients and a forgotten session cannot keep a new client out; one
// that begins a line and never ends it is closed.
TEST_F(ServerTest, NoClientCanKeepTheOthersOut) {
    bus.add("10000001");
    {
        ServerProcess server({"--serve", "10000001@0"});  // the default limits
        const unsigned short port = Serve(server, "10000001");
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(port));
        Client newcomer(port);
        EXPECT_EQ(newcomer.Query("*IDN?").rfind(kIdentity, 0), 0u);
        EXPECT_TRUE(idle.front()->Closed());  // the longest connected made room first
    }

    ServerProcess server(
        {"--serve", "10000001@0", "--max-connections", "2", "--line-timeout", "2"});
    const unsigned short port = Serve(server, "10000001");
    Client talker(port);
    EXPECT_EQ(talker.Query("*OPC?"), "1");
    Client silent(port);
    Client second(port);  // takes the place of the one that said nothing
    EXPECT_TRUE(silent.Closed());
    EXPECT_EQ(second.Query("*OPC?"), "1");
    EXPECT_EQ(talker.Query("*OPC?"), "1");
    Client refused(port);  // both spoke just now
    EXPECT_TRUE(refused.Closed());
    EXPECT_EQ(talker.Query("*OPC?"), "1");

    // Quiet for longer than the line deadline, the quieter of the two makes room.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(talker.Query("*OPC?"), "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Client late(port);
    EXPECT_EQ(late.Query("*OPC?"), "1");
    EXPECT_TRUE(second.Closed());
    EXPECT_EQ(talker.Query("*OPC?"), "1");
}

// A line begun has to end within --line-timeout, however often a byte of it comes; a slow
// line that ends in time runs.
TEST_F(ServerTest, APartialLineHasADeadline) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0", "--line-timeout", "1", "--idle-timeout", "5"});
    const unsigned short port = Serve(server, "10000001");
    Client slow(port);
    for (const char c : std::string("FREQ 7MHZ\n")) {
        slow.Send(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(slow.Query("FREQ?"), "7000000");
    Client trickle(port);
    std::error_code error;
    for (int i = 0; i < 30 && !error; ++i) {  // a byte every 200 ms, for up to 6 s
        asio::write(trickle.socket(), asio::buffer("F", 1), error);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(trickle.Closed());
    EXPECT_EQ(instrument.last_written(REG_FREQUENCY), 7000000u);
}

// SIGTERM with an instrument that has stopped answering and every place taken by a reader:
// the transfer under way ends at its timeout, the goodbye is still sent (without waiting
// another whole timeout for its answer), and the interface is released.
TEST_F(ServerTest, ShutdownIsBoundedWithASilentInstrument) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    EXPECT_EQ(Client(port).Query("*OPC?"), "1");
    const std::size_t before = instrument.transactions();
    instrument.inject(sim::Fault::kNoReply);
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 16; ++i) {
        readers.push_back(std::make_unique<Client>(port));
        readers.back()->Send("MEM:CAL:DATA? 0,65536\n");
    }
    while (instrument.transactions() == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Client refused(port);  // every client has a command running or waiting
    EXPECT_TRUE(refused.Closed());
    instrument.clear_trace();
    const auto start = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    // Not asserted (timings vary with the machine); kept for the record.
    std::fprintf(stderr, "stopped %.2f s after SIGTERM\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (auto &reader : readers) EXPECT_TRUE(reader->Closed());
    ASSERT_TRUE(instrument.wait_for_open_handles(0));
    const auto trace = instrument.trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(instrument.commands().back(),
              (std::vector<uint8_t>{REG_HOST_OPEN, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(trace.back().event, sim::Event::kReleaseInterface);
}

// Lists and sweeps run on the library's engine: INITiate returns at once, *OPC? answers
// when the run has ended, settings from any client are refused while it runs and queries
// are answered, ABORt stops it, and with TRIGger:SOURce BUS each *TRG advances one point.
TEST_F(ServerTest, ListsAndSweepsRunOnTheEngine) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    Client client(port);
    EXPECT_EQ(client.Query("*OPC?"), "1");
    const auto frequencies = [&instrument] {
        std::vector<uint64_t> sent;
        for (const auto &command : instrument.commands()) {
            if (command.at(0) != REG_FREQUENCY) continue;
            uint64_t hertz = 0;
            for (int i = 1; i <= 5; ++i) hertz = hertz << 8 | command.at(i);
            sent.push_back(hertz);
        }
        return sent;
    };
    instrument.clear_trace();
    EXPECT_EQ(client.Query("LIST:FREQ 1E9,2E9,3E9;LIST:DWEL 0.001;FREQ:MODE LIST;INIT;*OPC?"), "1");
    EXPECT_EQ(frequencies(), (std::vector<uint64_t>{1000000000, 2000000000, 3000000000}));
    EXPECT_EQ(client.Query("LIST:FREQ 1E9,2E9;LIST:GAIN 1,2,3;FREQ:MODE LIST;INIT;SYST:ERR?"),
              "-226,\"Lists not same length;FREQuency 2, GAIN 3, DWELl 1 points\"");

    // A long run: every client's settings are refused, queries answered, ABORt stops it.
    instrument.clear_trace();
    EXPECT_EQ(client.Query("LIST:GAIN 1,2;LIST:FREQ 1E9,2E9;LIST:DWEL 0.05;LIST:COUN INF;INIT;"
                           "STAT:OPER:COND?;LIST:COUN?"),
              "8;9.9E37");
    Client other(port);
    EXPECT_EQ(other.Query("FREQ 5MHZ;RF:GAIN 3;LIST:FREQ 1;SYST:ERR:COUN?;STAT:OPER:COND?"), "3;8");
    EXPECT_EQ(other.Query("SYST:ERR?"),
              "-221,\"Settings conflict;a list or sweep is running (ABORt stops it)\"");
    EXPECT_EQ(other.Query("*CLS;INIT;SYST:ERR?"), "-213,\"Init ignored;a run is under way\"");
    EXPECT_EQ(other.Query("*IDN?").rfind(kIdentity, 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few passes
    EXPECT_EQ(other.Query("ABOR;*OPC?;STAT:OPER:COND?"), "1;0");
    const std::size_t stopped = instrument.commands().size();
    EXPECT_GE(stopped, 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(instrument.commands().size(), stopped);  // nothing after ABORt
    EXPECT_EQ(client.Query("FREQ 5MHZ;SYST:ERR?;FREQ?"), "0,\"No error\";5000000");

    // BUS: INITiate makes the first point, each *TRG the next; the last one ends the run.
    instrument.clear_trace();
    EXPECT_EQ(client.Query("TRIG:SOUR BUS;LIST:GAIN 1,2,3;LIST:FREQ 1E9,2E9,3E9;LIST:DWEL 0;"
                           "LIST:COUN 1;INIT;STAT:OPER:COND?"),
              "8");
    EXPECT_EQ(client.Query("*TRG;SYST:ERR?"), "0,\"No error\"");
    EXPECT_EQ(client.Query("*TRG;*TRG;*OPC?;FREQ?;RF:GAIN?"), "1;3000000000;3");
    EXPECT_EQ(frequencies(), (std::vector<uint64_t>{1000000000, 2000000000, 3000000000}));
    EXPECT_EQ(client.Query("*TRG;SYST:ERR?"),
              "-211,\"Trigger ignored;no BUS-triggered run under way\"");

    // A sweep: its points from the start, stop, points and spacing.
    instrument.clear_trace();
    EXPECT_EQ(client.Query("TRIG:SOUR IMM;FREQ:MODE SWE;FREQ:STAR 1E9;FREQ:STOP 4E9;SWE:POIN 3;"
                           "SWE:DWEL 0.001;SWE:SPAC LOG;INIT;*WAI;FREQ?"),
              "4000000000");
    EXPECT_EQ(frequencies(), (std::vector<uint64_t>{1000000000, 2000000000, 4000000000}));
}

// A client that disconnects does not stop the run it started; SIGTERM does, and closes as
// ever.
TEST_F(ServerTest, RunsOutliveTheirClientButNotTheServer) {
    sim::Instrument &instrument = bus.add("10000001");
    ServerProcess server({"--serve", "10000001@0"});
    const unsigned short port = Serve(server, "10000001");
    {
        Client starter(port);
        starter.Send("LIST:FREQ 1E9,2E9;LIST:DWEL 0.01;LIST:COUN INF;FREQ:MODE LIST;INIT\n");
        EXPECT_EQ(starter.Query("STAT:OPER:COND?"), "8");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client watcher(port);
    EXPECT_EQ(watcher.Query("STAT:OPER:COND?"), "8");
    const std::size_t before = instrument.transactions();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(instrument.transactions(), before);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(watcher.Closed());
    ASSERT_TRUE(instrument.wait_for_open_handles(0));
    EXPECT_EQ(instrument.commands().back(),
              (std::vector<uint8_t>{REG_HOST_OPEN, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(instrument.trace().back().event, sim::Event::kReleaseInterface);
}

}  // namespace
}  // namespace kq6082::scpid::test
