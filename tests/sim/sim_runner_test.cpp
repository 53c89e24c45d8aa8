// kq6082-sim as a user runs it: a program under it finds the simulated
// instruments, each set from the command line (or a state file), faults and
// tracing come from the command line, and the exit status is the program's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim_run.h"

namespace kq6082::test {
namespace {

// Checks a command-line simulator from the outside, by starting it as a separate process and
// comparing exit status, stdout, stderr and the files it leaves. Most tests put the probe program
// under it, whose output is one line per instrument found and then one line per transaction, a
// reply or a libusb error. Probe wraps that common run and returns the output lines, while tests
// that need stderr, a failing status or another program call RunSim directly. Small readers turn
// the text trace, the JSON trace and the binary capture into comparable values, so one run can be
// checked against itself.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The trace with each line's time left out: "kq6082-sim: [S] 0.012345 OUT ..." becomes
// "kq6082-sim: [S] OUT ...".
std::string WithoutTimes(const std::string &trace) {
    std::string out;
    for (std::string line : Lines(trace)) {
        const auto bracket = line.find("] ");
        const auto time_end = line.find(' ', bracket + 2);
        // Erases only when the whole word after the bracket is digits and dots, so lines without a
        // bracketed serial or without a time stay as they are. The bracket test also covers npos,
        // where bracket + 2 wraps round to 1.
        if (bracket != std::string::npos && time_end != std::string::npos &&
            line.find_first_not_of("0123456789.", bracket + 2) == time_end) {
            // The count takes the time and the space after it. In "kq6082-sim: [S] 0.012345 OUT"
            // the bracket is at 14 and the next space at 24, so 24 - 14 - 1 = 9 characters go,
            // starting at 16.
            line.erase(bracket + 2, time_end - bracket - 1);
        }
        out += line + "\n";
    }
    return out;
}

// The size test has to come first: with a shorter text the subtraction would wrap and compare
// would throw std::out_of_range.
bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Takes the options by value because it extends them with "--", the probe and its arguments;
// callers must therefore leave out "--". The probe is expected to exit with 0 even when a
// transaction fails, since it prints the error as a line and goes on. A wrong status is recorded
// without stopping, so the lines are returned in either case.
std::vector<std::string> Probe(std::vector<std::string> options,
                               const std::vector<std::string> &probe_args) {
    options.push_back("--");
    options.push_back(KQ6082_SIM_PROBE);
    options.insert(options.end(), probe_args.begin(), probe_args.end());
    const SimRun run = RunSim(options);
    EXPECT_EQ(run.status, 0) << run.err;
    return Lines(run.out);
}

// Serials of 4, 20 and 1 characters show that the order follows the command line, not length or
// alphabet. Without commands the probe prints no reply lines, so the whole output can be compared.
TEST(SimRunner, ProgramFindsTheNamedInstrumentsInOrder) {
    const SimRun run = RunSim({"--serial", "SN-A", "--serial", "A-MUCH-LONGER-SERIAL", "--serial",
                               "9", "--", KQ6082_SIM_PROBE});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "instrument SN-A\ninstrument A-MUCH-LONGER-SERIAL\ninstrument 9\n");
}

// Without --serial there is one instrument, 10000001. The first reply, 02, belongs to an exchange
// the probe makes before the commands it is given, so command 2100 is transaction 2. Other tests
// that count transactions depend on this.
TEST(SimRunner, TraceShowsEveryRequestBothWaysWithItsResult) {
    const SimRun run = RunSim({"--trace", "--", KQ6082_SIM_PROBE, "2100"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "instrument 10000001\nreply 02 a5 a5 a5 a5 a5 a5 a5\nreply 04 50 a5 a5 a5 a5 a5 a5\n");
    const std::string trace = WithoutTimes(run.err);
    // Each line is searched for on its own, so their order is not checked. The second descriptor
    // starts with 12, which is 18 bytes: 2 of header and 2 for each of the 8 characters of the
    // serial.
    for (const char *line :
         {"CONTROL GET_DESCRIPTOR STRING 0 [80 06 00 03 00 00 04 00] 04 03 09 04 -> ok",
          "CONTROL GET_DESCRIPTOR STRING 3 [80 06 03 03 09 04 ff 00] 12 03 31 00 30 00 30 00 30 "
          "00 30 00 30 00 30 00 31 00 -> ok",
          "RESET -> ok", "SET_CONFIGURATION 1 -> ok", "CLAIM_INTERFACE 0 -> ok",
          "SET_INTERFACE 0 alt 1 -> ok", "OUT 21 00 00 00 00 00 00 00 -> ok",
          "IN 04 50 a5 a5 a5 a5 a5 a5 -> ok", "RELEASE_INTERFACE 0 -> ok"}) {
        EXPECT_NE(trace.find(std::string("kq6082-sim: [10000001] ") + line + "\n"),
                  std::string::npos)
            << line << " in:\n"
            << run.err;
    }
    // Every request line carries its time: seconds with six decimals.
    EXPECT_NE(run.err.find("kq6082-sim: [10000001] 0."), std::string::npos);
    // Device 002 because the root hub of the simulated bus is device 1; further instruments count
    // on from here.
    EXPECT_NE(run.err.find("kq6082-sim: instrument 10000001 at bus 001 device 002\n"),
              std::string::npos);
}

TEST(SimRunner, JsonTraceIsOneObjectPerLineInAFile) {
    ScratchDir scratch;
    const std::string file = scratch.file("trace.jsonl");
    // The stall starts at IN transaction 2, so the opening exchange still succeeds and the trace
    // holds both a good and a failed IN.
    const SimRun run = RunSim({"--trace=json", "--trace-file", file, "--stall-in-from", "2", "--",
                               KQ6082_SIM_PROBE, "2100"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // the trace went to the file only
    std::vector<nlohmann::json> entries;
    for (const std::string &line : Lines(Slurp(file))) {
        ASSERT_NO_THROW(entries.push_back(nlohmann::json::parse(line))) << line;
    }
    ASSERT_FALSE(entries.empty());
    // Returns the first entry that matches. Entries differ in their keys, so the looked-up key
    // defaults to null instead of failing, but "request" must be in every entry. With no match the
    // result is null, which makes the check that follows fail.
    auto find = [&](const std::string &request, const std::string &key, const nlohmann::json &v) {
        for (const auto &entry : entries) {
            if (entry["request"] == request && entry.value(key, nlohmann::json()) == v)
                return entry;
        }
        return nlohmann::json();
    };
    const auto serial = find("CONTROL", "name", "GET_DESCRIPTOR STRING 3");
    // The setup packet in wire order, 16-bit fields low byte first: 0303 is string descriptor 3,
    // 0904 is language 0x0409 and ff00 asks for up to 255 bytes.
    EXPECT_EQ(serial["setup"], "800603030904ff00");
    EXPECT_EQ(serial["direction"], "in");
    EXPECT_EQ(serial["result"], "ok");
    // The probe was given 2100; what goes out is padded with zeros to eight bytes.
    const auto command = find("OUT", "data", "2100000000000000");
    EXPECT_EQ(command["endpoint"], 4);
    EXPECT_EQ(command["serial"], "10000001");
    EXPECT_TRUE(command["time"].is_number());
    const auto stalled = find("IN", "result", "EPIPE");
    // The JSON trace holds the errno as a positive number, whereas the capture holds it negated,
    // -32.
    EXPECT_EQ(stalled["errno"], 32);
    // An IN endpoint is given with its direction bit: 0x80 plus endpoint 3, or 131 in decimal.
    EXPECT_EQ(stalled["endpoint"], 0x83);
    EXPECT_EQ(find("SET_INTERFACE", "alt", 1)["interface"], 0);
}

// One packet of a usbmon capture (link type 220): the header fields a reader uses.
struct UsbmonPacket {
    // A submission and its completion share this id, which is how the capture test pairs them.
    uint64_t urb;
    // 'S' for a submission, 'C' for a completion.
    char type;
    uint8_t transfer, endpoint, device;
    uint16_t bus;
    // Inverted from the file: usbmon marks a present setup packet with a zero flag byte. When
    // false, the setup field still holds hex of those header bytes but they mean nothing.
    bool has_setup;
    std::string setup;  // hex
    int32_t status;
    // length is the size of the transfer, captured the number of data bytes stored in the record.
    // They can differ: an IN submission has a length but no data yet.
    uint32_t length, captured;
    std::string data;  // hex
};

// Stops at the end of bytes, so a range that is too long gives a shorter string. The cast to
// uint8_t matters where char is signed: 0xa5 would otherwise widen to ffffffa5 and be cut to "ff"
// by the three-character buffer.
std::string Hex(const std::string &bytes, std::size_t from, std::size_t count) {
    std::string out;
    char text[3];
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "%02x", static_cast<uint8_t>(bytes[i]));
        out += text;
    }
    return out;
}

// Reads a field at an offset of any alignment, hence the memcpy. A field that would run past the
// end gives zero, which the capture reader uses to stop on a cut-off record. Bytes are taken in
// the host's order, so the file must have been written in that order.
template <typename T>
T At(const std::string &bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The packets of a pcap file with usbmon headers; fails the test on a malformed file.
std::vector<UsbmonPacket> ReadUsbmonCapture(const std::string &file) {
    std::vector<UsbmonPacket> packets;
    EXPECT_GE(file.size(), 24u);
    // The checks are repeated as plain conditions because gtest's ASSERT macros cannot be used in
    // a function that returns a value, and EXPECT alone would carry on. A pcap file starts with a
    // 24-byte header, so anything shorter holds no packets.
    if (file.size() < 24) return packets;
    EXPECT_EQ(At<uint32_t>(file, 0), 0xA1B2C3D4u);
    EXPECT_EQ(At<uint32_t>(file, 20), 220u);  // LINKTYPE_USB_LINUX_MMAPPED
    // Each record is a 16-byte pcap header, with the stored length at offset 8, followed by that
    // many bytes. A record with 72 stored bytes therefore moves the position on by 88.
    for (std::size_t at = 24; at < file.size();) {
        const uint32_t included = At<uint32_t>(file, at + 8);
        EXPECT_GE(included, 64u);
        EXPECT_LE(at + 16 + included, file.size());
        // Must come before the fields are read. With fewer than 64 bytes the usbmon header is
        // incomplete and included - 64 would wrap to a huge count.
        if (included < 64 || at + 16 + included > file.size()) break;
        const std::string p = file.substr(at + 16, included);
        // The initializers follow the member order of UsbmonPacket and read fixed offsets of the
        // 64-byte usbmon header; the transfer's data starts right after it. Reordering the members
        // would silently put values in the wrong fields.
        UsbmonPacket packet{At<uint64_t>(p, 0),
                            p[8],
                            static_cast<uint8_t>(p[9]),
                            static_cast<uint8_t>(p[10]),
                            static_cast<uint8_t>(p[11]),
                            At<uint16_t>(p, 12),
                            p[14] == 0,
                            Hex(p, 40, 8),
                            At<int32_t>(p, 28),
                            At<uint32_t>(p, 32),
                            At<uint32_t>(p, 36),
                            Hex(p, 64, included - 64)};
        EXPECT_EQ(packet.captured, included - 64);
        packets.push_back(packet);
        at += 16 + included;
    }
    return packets;
}

TEST(SimRunner, CaptureHoldsEveryTransferAsSubmissionAndCompletionLikeUsbmon) {
    ScratchDir scratch;
    const std::string capture = scratch.file("bus.pcap");
    const std::string trace = scratch.file("trace.jsonl");
    // Capture and JSON trace come from the same run, so they can be compared with each other. The
    // probe opens the second instrument by "@10000002", and the stall belongs to that one because
    // it stands after its --serial.
    const SimRun run = RunSim({"--pcap", capture, "--trace=json", "--trace-file", trace, "--serial",
                               "10000001", "--serial", "10000002", "--stall-in-from", "2", "--",
                               KQ6082_SIM_PROBE, "@10000002", "2100"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<UsbmonPacket> packets = ReadUsbmonCapture(Slurp(capture));

    // Each submission is followed by its completion (same URB id, endpoint and device); the
    // submission carries the OUT data and a control request's setup, the completion the IN
    // data and the status.
    std::vector<std::string> bulk, control;
    std::size_t submissions = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const UsbmonPacket &s = packets[i];
        if (s.type != 'S') continue;
        ++submissions;
        EXPECT_EQ(s.status, -115);  // -EINPROGRESS
        EXPECT_EQ(s.bus, 1);
        // usbmon numbers control transfers 2 and bulk transfers 3; only control submissions carry
        // a setup packet.
        EXPECT_EQ(s.has_setup, s.transfer == 2);
        // The search starts behind the submission, so a completion recorded too early does not
        // count. Other packets may lie between the two.
        auto c =
            std::find_if(packets.begin() + static_cast<long>(i) + 1, packets.end(),
                         [&](const UsbmonPacket &p) { return p.type == 'C' && p.urb == s.urb; });
        ASSERT_NE(c, packets.end()) << "no completion for URB " << s.urb;
        EXPECT_EQ(c->endpoint, s.endpoint);
        EXPECT_EQ(c->device, s.device);
        EXPECT_EQ(c->transfer, s.transfer);
        EXPECT_FALSE(c->has_setup);
        const bool in = (s.endpoint & 0x80) != 0;
        // Both sides are compared as truth values: data must be missing for an IN or zero-length
        // submission and present for every other.
        EXPECT_EQ(s.data.empty(), in || s.length == 0);
        // Applies to IN transfers only. The data is hex, two characters a byte, so 16 characters
        // must go with a length of 8; a stalled transfer has none and length 0.
        EXPECT_TRUE(!in || c->data.size() / 2 == c->length);
        if (s.transfer == 3) {
            // The hub is device 1 and the first instrument device 2.
            EXPECT_EQ(s.device, 3);  // the second instrument
            bulk.push_back(std::to_string(s.endpoint) + " " + (in ? c->data : s.data) + " " +
                           std::to_string(c->status));
        } else if (s.transfer == 2) {
            // The completion's data is empty for a request that sends nothing back, which leaves a
            // trailing space. The traced strings are built the same way, so the space must stay.
            control.push_back(s.setup + " " + c->data);
        }
    }
    // Every submission was matched to a completion above, so an exact factor of two leaves no room
    // for stray completions or other packet types.
    EXPECT_EQ(packets.size(), 2 * submissions);

    // The same transfers as the trace, in its order.
    std::vector<std::string> traced_bulk, traced_control;
    for (const std::string &line : Lines(Slurp(trace))) {
        const auto entry = nlohmann::json::parse(line);
        // The trace covers both instruments, and the first is also asked for its descriptors.
        if (entry["serial"] != "10000002") continue;
        if (entry["request"] == "OUT" || entry["request"] == "IN") {
            traced_bulk.push_back(std::to_string(entry["endpoint"].get<int>()) + " " +
                                  entry["data"].get<std::string>() + " " +
                                  std::to_string(-entry["errno"].get<int>()));
        } else if (entry["request"] == "CONTROL") {
            traced_control.push_back(entry["setup"].get<std::string>() + " " +
                                     entry["data"].get<std::string>());
        }
    }
    // Comparing with the trace shows that the two outputs agree; the literal list below shows that
    // they are also right. "131  -32" has two spaces because the stalled IN has no data between
    // endpoint 0x83 and status.
    EXPECT_EQ(bulk, traced_bulk);
    EXPECT_EQ(bulk, (std::vector<std::string>{"4 0201000000000000 0", "131 02a5a5a5a5a5a5a5 0",
                                              "4 2100000000000000 0", "131  -32"}));
    // The kernel's own SET_CONFIGURATION and SET_INTERFACE appear as control requests.
    for (const std::string &request : traced_control) {
        EXPECT_NE(std::find(control.begin(), control.end(), request), control.end()) << request;
    }
    // Request 09 with value 1 selects configuration 1. The one below, request 0b to an interface,
    // selects alternate setting 1 of interface 0.
    EXPECT_NE(std::find(control.begin(), control.end(), "0009010000000000 "), control.end());
    EXPECT_NE(std::find(control.begin(), control.end(), "010b010000000000 "), control.end());
}

// The probe's opening exchange is transaction 1, so its three commands are transactions 2, 3 and
// 4. "--stall-out-from 3" thus leaves the first command alone and fails the other two, while
// "--fail-once 3" hits the middle one only.
TEST(SimRunner, FaultOptionsCountTransactionsFromTheOpen) {
    struct Case {
        std::vector<std::string> option;
        std::vector<std::string> replies;  // to the probe's commands 2000, 2100, 2000
    };
    const std::string ok_status = "reply 00 a5 a5 a5 a5 a5 a5 a5";
    // The first two bytes are the temperature in steps of 1/32 degree: 0x0450 is 1104, so 34.5 C,
    // the value without --temperature.
    const std::string ok_temperature = "reply 04 50 a5 a5 a5 a5 a5 a5";
    const std::string pipe = "error LIBUSB_ERROR_PIPE";
    const std::string gone = "error LIBUSB_ERROR_NO_DEVICE";
    const Case cases[] = {
        {{"--stall-in-from", "2"}, {pipe, pipe, pipe}},
        {{"--stall-out-from", "3"}, {ok_status, pipe, pipe}},
        {{"--short-reply-from", "3:2"}, {ok_status, "reply 04 50", "reply 00 a5"}},
        {{"--unplug-during", "3"}, {ok_status, gone, gone}},
        {{"--unplug-after", "2"}, {ok_status, gone, gone}},
        // one-shot faults: only transaction N, and several of them
        {{"--fail-once", "3"}, {ok_status, pipe, ok_status}},
        {{"--stall-out-once", "2", "--short-reply-once", "4:1"},
         {pipe, ok_temperature, "reply 00"}},
        {{"--stall-in-from", "3", "--no-reply-once", "2"},
         {"error LIBUSB_ERROR_TIMEOUT", pipe, pipe}},
        // per instrument: the fault after --serial B is B's only
        {{"--serial", "A", "--serial", "B", "--stall-in-from", "1"},
         {ok_status, ok_temperature, ok_status}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.option));
        const auto lines = Probe(c.option, {"2000", "2100", "2000"});
        ASSERT_GE(lines.size(), 5u);
        // Compares the last three lines because the number of instrument lines before them varies
        // with the case. The size check above keeps end() - 3 inside the vector.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), c.replies);
    }
}

TEST(SimRunner, ReplugAfterBringsTheUnpluggedInstrumentBack) {
    const std::string probe = KQ6082_SIM_PROBE;
    // The first probe completes transaction 1 and then loses the instrument, so its command fails.
    // The one-second sleep is ten times the 100 ms delay, so the second probe finds it again; its
    // transactions all succeed, which shows that the unplug does not repeat.
    const SimRun run =
        RunSim({"--serial", "10000005", "--unplug-after", "1", "--replug-after", "100", "--",
                "/bin/sh", "-c", probe + " 2000; sleep 1; " + probe + " 2100"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> expected = {
        "instrument 10000005", "reply 02 a5 a5 a5 a5 a5 a5 a5", "error LIBUSB_ERROR_NO_DEVICE",
        "instrument 10000005", "reply 02 a5 a5 a5 a5 a5 a5 a5", "reply 04 50 a5 a5 a5 a5 a5 a5"};
    EXPECT_EQ(Lines(run.out), expected);
}

// A and B share the status and differ in the rest. 100.01 C times 32 is 3200.32, sent as 3200 or
// 0x0c80, so the fraction below 1/32 degree is lost.
TEST(SimRunner, InstrumentsAreSetPerSerialFromTheCommandLine) {
    // Options before the first --serial are everyone's; after a --serial, that one's.
    const std::vector<std::string> options = {"--temperature", "100.01",
                                              "--status",      "0x0b",
                                              "--serial",      "A",
                                              "--serial",      "B",
                                              "--temperature", "-20",
                                              "--cal-word",    "4=0x11223344",
                                              "--rf-param",    "2=0xfedcba9876"};
    // 0x21: temperature, 0x20: status, 0x24: calibration byte at 0x0005, 0x26: R2
    EXPECT_EQ(
        Probe(options, {"@A", "2100", "2000", "240005"}),
        std::vector<std::string>({"instrument A", "instrument B", "reply 02 a5 a5 a5 a5 a5 a5 a5",
                                  "reply 0c 80 a5 a5 a5 a5 a5 a5",  // 100.01 C
                                  "reply 0b a5 a5 a5 a5 a5 a5 a5",
                                  "reply e1 a5 a5 a5 a5 a5 a5 a5"}));  // default calibration
    // -20 C is 640 steps, 0x0280, with 0x2000 added for the sign: 22 80. Calibration words are
    // stored low byte first, so word 0x11223344 at address 4 has 0x44 there and 0x33 at address 5.
    // R2 comes back high byte first, in five bytes.
    EXPECT_EQ(
        Probe(options, {"@B", "2100", "2000", "240005", "2602"}),
        std::vector<std::string>({"instrument A", "instrument B", "reply 02 a5 a5 a5 a5 a5 a5 a5",
                                  "reply 22 80 a5 a5 a5 a5 a5 a5",  // -20 C: sign bit 13
                                  "reply 0b a5 a5 a5 a5 a5 a5 a5", "reply 33 a5 a5 a5 a5 a5 a5 a5",
                                  "reply fe dc ba 98 76 a5 a5 a5"}));
}

TEST(SimRunner, EepromsLoadFromFilesAndTheUserEepromIsSavedAtTheEnd) {
    ScratchDir scratch;
    const std::string user = scratch.write("user.bin", std::string("\x01\x02\x03", 3));
    const std::string cal = scratch.write("cal.bin", std::string(8, '\x7e'));
    const std::string saved = scratch.file("saved.bin");
    // read user 0x0001, write 0x5a to user 0x0100, read calibration 0x0007
    const auto lines = Probe(
        {"--serial", "A", "--user-eeprom", user, "--cal-eeprom", cal, "--save-user-eeprom", saved},
        {"230001", "1f01005a", "240007"});
    EXPECT_EQ(lines.at(2), "reply 02 a5 a5 a5 a5 a5 a5 a5");
    EXPECT_EQ(lines.at(4), "reply 7e a5 a5 a5 a5 a5 a5 a5");
    const std::string image = Slurp(saved);
    // The saved image is the whole 32 KiB EEPROM, not just the three bytes loaded. Bytes beyond
    // the loaded file are ff, and the program's write at 0x0100 is included.
    ASSERT_EQ(image.size(), 0x8000u);
    EXPECT_EQ(image.substr(0, 4), std::string("\x01\x02\x03\xff", 4));
    EXPECT_EQ(image[0x100], '\x5a');
}

TEST(SimRunner, StateFileSetsWhatTheOptionsSet) {
    ScratchDir scratch;
    const std::string state = scratch.write("state.json", R"({
        "defaults": {"status": 3},
        "instruments": [
            {"serial": "A", "deny-open": true},
            {"serial": "B", "temperature": 100.01, "fail-once": 2, "cal-word": ["4=0x11223344"]}
        ]})");
    // B takes status 3 from the defaults and the rest from its own entry. "fail-once" 2 hits the
    // first 2100, and the repeated 2100 shows that the next transaction works again.
    const auto lines = Probe({"--state", state}, {"@B", "2100", "2100", "2000", "240004"});
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"instrument ",  // A cannot be opened
                          "instrument B", "reply 02 a5 a5 a5 a5 a5 a5 a5",
                          "error LIBUSB_ERROR_PIPE", "reply 0c 80 a5 a5 a5 a5 a5 a5",
                          "reply 03 a5 a5 a5 a5 a5 a5 a5", "reply 44 a5 a5 a5 a5 a5 a5 a5"}));
    // An instrument entry without a serial is refused, and the message names the missing key.
    const std::string bad = scratch.write("bad.json", R"({"instruments": [{"temperature": 5}]})");
    const SimRun refused = RunSim({"--state", bad, "--", "/bin/true"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("\"serial\""), std::string::npos) << refused.err;
}

TEST(SimRunner, StateFileKeysMustExistAndApplyWhereTheyStand) {
    struct Case {
        std::string json;
        std::string reason;
    };
    const Case cases[] = {
        {R"({"temprature": 30})", "unknown key \"temprature\" in the file's top level"},
        {R"({"instruments": [{"serial": "A", "stal-in-once": 2}]})",
         "unknown key \"stal-in-once\" in an instrument"},
        {R"({"defaults": {"serial": "A"}})", "\"serial\" cannot apply in \"defaults\""},
        {R"({"serial": "A"})", "\"serial\" cannot apply in the file's top level"},
        {R"({"temperature": 30})", "\"temperature\" cannot apply in the file's top level"},
        {R"({"defaults": {"trace": "json"}})", "\"trace\" cannot apply in \"defaults\""},
        {R"({"instruments": [{"serial": "A", "defaults": {}}]})",
         "\"defaults\" cannot apply in an instrument"},
        // Malformed: where, in the simulator's words.
        {"{\"defaults\":\n  {\"temperature\": 30,}\n}",
         "line 2, column 22: not valid JSON: unexpected '}'"},
        {"{\"a\":", "line 1, column 6: not valid JSON: the file ends before the JSON does"},
        {"", "the file holds no JSON"},
    };
    ScratchDir scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const std::string state = scratch.write("state.json", c.json);
        const SimRun run = RunSim({"--state", state, "--", "/bin/true"});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("--state " + state + ": " + c.reason), std::string::npos) << run.err;
        // nlohmann's own messages contain "json.exception"; finding it would mean that the
        // library's text reached the user.
        EXPECT_EQ(run.err.find("json.exception"), std::string::npos) << run.err;
    }
}

TEST(SimRunner, OptionsAfterAStateFileOverrideItForEveryInstrumentOfTheFile) {
    ScratchDir scratch;
    // 50 times 32 is 1600, or 0x0640.
    const std::string at_50 = "reply 06 40 a5 a5 a5 a5 a5 a5";  // 50 C
    const std::string defaults =
        scratch.write("defaults.json", R"({"defaults": {"temperature": 30}})");
    EXPECT_EQ(Probe({"--state", defaults, "--temperature", "50"}, {"2100"}).back(), at_50);

    const std::string both = scratch.write("both.json", R"({"defaults": {"temperature": 30},
        "instruments": [{"serial": "A"}, {"serial": "B", "temperature": 20}]})");
    // B has its own temperature of 20 in the file, so it shows that the later option beats an
    // instrument's entry as well as the defaults.
    for (const char *serial : {"@A", "@B"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(Probe({"--state", both, "--temperature", "50"}, {serial, "2100"}).back(), at_50);
    }
    // After a --serial, the option is that instrument's again.
    EXPECT_EQ(
        Probe({"--state", both, "--serial", "C", "--temperature", "50"}, {"@A", "2100"}).back(),
        "reply 03 c0 a5 a5 a5 a5 a5 a5");  // 30 C from the file's defaults

    // Overriding the file once is allowed, but the same option twice after it is an error, not a
    // case of the last one winning.
    const SimRun twice =
        RunSim({"--state", both, "--temperature", "50", "--temperature", "40", "--", "/bin/true"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("--temperature is given twice after --state " + both),
              std::string::npos)
        << twice.err;
}

TEST(SimRunner, ProgramGetsAPrivateLockDirectoryUnlessOneIsSet) {
    // The directory is printed only if it exists; otherwise the shell exits with a failure, so a
    // zero status also means that the output is not empty.
    const char *script = "d=$KQ6082_LOCK_DIR; test -d \"$d\" && echo \"$d\"";
    const SimRun first = RunSim({"--", "/bin/sh", "-c", script});
    const SimRun second = RunSim({"--", "/bin/sh", "-c", script});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(first.out, second.out);  // two buses never share their locks
    // Drops the newline that echo adds, so the path can be looked up. The directory must be gone
    // once the run is over.
    const std::string directory = first.out.substr(0, first.out.size() - 1);
    EXPECT_NE(access(directory.c_str(), F_OK), 0) << directory << " is left behind";

    ScratchDir chosen;
    const std::string mine = chosen.file("");
    const SimRun given = RunSim({"--", "/bin/sh", "-c", script}, {"KQ6082_LOCK_DIR=" + mine});
    EXPECT_EQ(given.out, mine + "\n");
    EXPECT_EQ(access(mine.c_str(), F_OK), 0);  // the caller's directory stays
}

TEST(SimRunner, SignalsArePassedOnAndTheRunEndsProperly) {
    // The program makes one transaction, then waits (at most 5 s) for a signal; a shell
    // sends the signal to kq6082-sim once the program is ready.
    for (const char *signal_name : {"TERM", "INT", "HUP"}) {
        SCOPED_TRACE(signal_name);
        ScratchDir scratch;
        const std::string ready = scratch.file("ready");
        const std::string saved = scratch.file("saved.bin");
        const std::string trace = scratch.file("trace.txt");
        // This text ends up inside double quotes of the outer shell, so its dollar signs are
        // escaped to be expanded by the inner one. The trap is set before the ready file is
        // created, since a signal sent earlier would kill the shell without status 3. Short sleeps
        // matter too: a shell runs its trap after the current command ends. Status 9 means that no
        // signal came in 250 rounds of 0.02 s.
        const std::string program = std::string(KQ6082_SIM_PROBE) +
                                    " 1f01005a; trap 'exit 3' TERM INT HUP; touch " + ready +
                                    "; i=0; while [ \\$i -lt 250 ]; do sleep 0.02; i=\\$((i+1)); "
                                    "done; exit 9";
        // The simulator runs in the background so that the shell knows its pid. It is signalled
        // once the ready file exists, and its exit status is printed as the last line.
        const std::string outer =
            std::string(KQ6082_SIM_PROGRAM) + " --trace-file " + trace + " --save-user-eeprom " +
            saved + " -- /bin/sh -c \"" + program + "\" & pid=$!; until [ -e " + ready +
            " ]; do sleep 0.02; done; kill -" + signal_name + " $pid; wait $pid; echo $?";
        const SimRun run = RunClean({"/bin/sh", "-c", outer});
        // The newline before the 3 makes it the whole last line, so a status such as 143 cannot
        // match.
        EXPECT_TRUE(EndsWith(run.out, "\n3\n")) << run.out << run.err;
        // A signalled run must still save the EEPROM with the program's write in it and finish the
        // trace up to the release of the interface.
        const std::string image = Slurp(saved);
        ASSERT_EQ(image.size(), 0x8000u);
        EXPECT_EQ(image[0x100], '\x5a');
        EXPECT_NE(Slurp(trace).find("RELEASE_INTERFACE"), std::string::npos);
    }
}

// Both kinds of instrument are still listed, with an empty serial, and do not hide C behind them.
// Each option applies to the --serial before it.
TEST(SimRunner, LockedAndMuteInstrumentsLookAsWithoutAccess) {
    const auto lines = Probe(
        {"--serial", "A", "--deny-open", "--serial", "B", "--unreadable-serial", "--serial", "C"},
        {});
    EXPECT_EQ(lines, std::vector<std::string>({"instrument ", "instrument ", "instrument C"}));
}

TEST(SimRunner, ExitStatusIsTheProgramsAndItSeesTheBus) {
    EXPECT_EQ(RunSim({"--", "/bin/sh", "-c", "exit 7"}).status, 7);
    // A program killed by a signal is reported as a shell does it, 128 plus the signal number, so
    // 143 for SIGTERM; a program that cannot be found gives 127.
    EXPECT_EQ(RunSim({"--", "/bin/sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    EXPECT_EQ(RunSim({"--", "/nonexistent/program"}).status, 127);
    const SimRun env = RunSim(
        {"--", "/bin/sh", "-c", "echo \"$LD_PRELOAD\"; test -d \"$UMOCKDEV_DIR/sys\" && echo dir"});
    // (a sanitizer-built kq6082-sim puts its runtime first)
    EXPECT_TRUE(EndsWith(env.out, "libumockdev-preload.so.0\ndir\n")) << env.out;
    const SimRun preload =
        RunSim({"--preload", "libfirst.so", "--", "/bin/sh", "-c", "echo \"$LD_PRELOAD\""});
    // rfind with position 0 tests for a prefix. The colon shows that the given library comes first
    // and that others follow it.
    EXPECT_EQ(preload.out.rfind("libfirst.so:", 0), 0u) << preload.out;
}

TEST(SimRunner, EmulationMessagesStayOffTheTerminalUnlessVerbose) {
    // An unplug makes the emulation complain about the vanished device; the program's own
    // stderr still comes through.
    const SimRun run = RunSim({"--unplug-after", "1", "--", "/bin/sh", "-c",
                               std::string(KQ6082_SIM_PROBE) + " 2100 2100; echo done >&2"});
    EXPECT_EQ(run.status, 0);
    // Compared as a whole, so a single extra line from the emulation would fail the test.
    EXPECT_EQ(run.err, "done\n");
}

TEST(SimRunner, WorksForAProgramInAnotherLanguage) {
    // Goes through libusb's C interface with ctypes, without the probe. The vendor id is at bytes
    // 8 and 9 of the 18-byte device descriptor, low byte first: 0x7C and 0x27 give 0x277C. In
    // Python, unlike C, == binds looser than |, so the line needs no brackets, and a match adds 1.
    // The root hub has another vendor id and is not counted.
    const char *script = R"(
import ctypes
usb = ctypes.CDLL("libusb-1.0.so.0")
ctx = ctypes.c_void_p()
assert usb.libusb_init(ctypes.byref(ctx)) == 0
devices = ctypes.POINTER(ctypes.c_void_p)()
n = usb.libusb_get_device_list(ctx, ctypes.byref(devices))
found = 0
for i in range(n):
    descriptor = (ctypes.c_uint8 * 18)()
    usb.libusb_get_device_descriptor(ctypes.c_void_p(devices[i]), descriptor)
    found += descriptor[8] | descriptor[9] << 8 == 0x277C
print(found)
)";
    const SimRun run =
        RunSim({"--serial", "1", "--serial", "2", "--", "/usr/bin/python3", "-c", script});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "2\n");
}

TEST(SimRunner, WrongArgumentsAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;  // part of the message
    };
    // One more than the limit. A string descriptor has a one-byte length, 2 bytes of header and 2
    // for each character, so 126 characters take 254 bytes and 127 do not fit.
    const std::string long_serial(127, 'S');
    ScratchDir scratch;
    // One byte more than the 0x8000 of the user EEPROM.
    const std::string big = scratch.write("big.bin", std::string(0x8001, '\0'));
    // Several cases sit at the edge of a rule: "--" after --serial is not taken as its value, a
    // short reply of 9 exceeds the eight-byte packet, and "nan" must be refused although it
    // compares false with both ends of a range. A new option needs its case here with a piece of
    // its message.
    const Case cases[] = {
        {{}, "no program"},
        {{"--serial"}, "--serial needs a value"},
        {{"--serial", "--", "/bin/true"}, "--serial needs a value"},
        {{"--serial", "A", "--product-id"}, "--product-id needs a value"},
        {{"--serial", "", "--", "/bin/true"}, "empty"},
        {{"--serial", long_serial, "--", "/bin/true"}, "at most 126"},
        {{"--serial", "A B", "--", "/bin/true"}, "printable"},
        {{"--serial", "A", "--serial", "A", "--", "/bin/true"}, "given twice"},
        {{"--bogus", "--", "/bin/true"}, "unknown option '--bogus'"},
        {{"/bin/true"}, "put '--' before"},
        {{"--no-reply-from", "0", "--", "/bin/true"}, "from 1"},
        {{"--no-reply-from", "x", "--", "/bin/true"}, "'x'"},
        {{"--stall-in-from", "-3", "--", "/bin/true"}, "'-3'"},
        {{"--short-reply-from", "3", "--", "/bin/true"}, "N:L"},
        {{"--short-reply-from", "3:9", "--", "/bin/true"}, "N:L"},
        {{"--product-id", "12345", "--", "/bin/true"}, "up to FFFF"},
        {{"--stall-in-from", "1", "--stall-out-from", "2", "--", "/bin/true"}, "only one"},
        {{"--fail-once", "2", "--stall-in-once", "2", "--", "/bin/true"}, "already fails"},
        {{"--temperature", "300", "--", "/bin/true"}, "-256 to 256"},
        {{"--temperature", "nan", "--", "/bin/true"}, "-256 to 256"},
        {{"--temperature", "20", "--temperature", "30", "--", "/bin/true"}, "given twice"},
        {{"--status", "256", "--", "/bin/true"}, "a byte"},
        {{"--cal-word", "4", "--", "/bin/true"}, "ADDRESS=VALUE"},
        {{"--rf-param", "5=1", "--", "/bin/true"}, "K from 0 to 4"},
        {{"--user-eeprom", "/nonexistent", "--", "/bin/true"}, "cannot read"},
        {{"--user-eeprom", big, "--", "/bin/true"}, "larger than the user EEPROM"},
        {{"--cal-eeprom", "/dev/null", "--", "/bin/true"}, "no regular file"},
        {{"--save-user-eeprom", "/nonexistent/x.bin", "--", "/bin/true"}, "no directory"},
        {{"--save-user-eeprom", "/tmp/x.bin", "--serial", "A", "--serial", "B", "--", "/bin/true"},
         "two instruments"},
        {{"--deny-open", "--stall-in-from", "2", "--", "/bin/true"}, "conflict"},
        {{"--replug-after", "100", "--", "/bin/true"}, "nothing to re-plug"},
        {{"--serial", "A", "--replug-after", "100", "--no-reply-from", "2", "--", "/bin/true"},
         "nothing to re-plug"},
        {{"--unplug-after", "2", "--replug-after", "x", "--", "/bin/true"}, "milliseconds"},
        {{"--trace=xml", "--", "/bin/true"}, "=text or =json"},
        {{"--verbose=1", "--", "/bin/true"}, "takes no value"},
        {{"--state", "/nonexistent.json", "--", "/bin/true"},
         "--state /nonexistent.json: cannot read it: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const SimRun run = RunSim(c.args);
        EXPECT_EQ(run.status, 2);
        // Every refusal starts with the program's name on stderr, exits with 2 and leaves stdout
        // empty.
        EXPECT_EQ(run.err.rfind("kq6082-sim: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    // --help and --version need neither "--" nor a program, and print to stdout with status 0.
    const SimRun help = RunSim({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kq6082-sim", 0), 0u);
    const SimRun version = RunSim({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("kq6082-sim 1.", 0), 0u) << version.out;
    EXPECT_TRUE(EndsWith(version.out, "\n"));
}

}  // namespace
}  // namespace kq6082::test
