"""Checks wireshark/kq6082.lua with Debian's tshark on a capture of the simulated instrument:
every command and reply the dissector shows must be what the simulator's trace says went over
the bus, decoded as the library encodes it.

Usage: dissector_test.py KQ6082_SIM KQ6082_TOOL DISSECTOR
Exits 77 (skipped) when tshark is not installed."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
FIELDS = [
    "frame.number", "usb.endpoint_address", "kq6082.register", "kq6082.frequency",
    "kq6082.gain", "kq6082.gain_code", "kq6082.attenuation.first", "kq6082.attenuation.second",
    "kq6082.eeprom.address", "kq6082.eeprom.data", "kq6082.dac.selector", "kq6082.dac.code",
    "kq6082.reply_to", "kq6082.request_in", "kq6082.status", "kq6082.temperature",
    "kq6082.rf_param.index", "kq6082.rf_param.value",
]
REPLY_WIDTH = {0x20: 1, 0x21: 2, 0x23: 1, 0x24: 1, 0x26: 5}
SIM_OPTIONS = ["--temperature", "-12.5", "--status", "5"]


def number(text):
    return int(text, 0)


def run_capture(sim, tool, directory):
    capture = os.path.join(directory, "bus.pcap")
    trace = os.path.join(directory, "trace.jsonl")
    script = "; ".join([
        f"{tool} set --frequency 2.4G --gain 12.5",
        f"{tool} set --gain -3.25 --attenuation 3,4 --dc-offset-dac 2:1000 --rf-filter 7",
        f"{tool} info",
        f"{tool} eeprom write 0x100 de ad",
        f"{tool} eeprom read user 0x100 2",
    ])
    subprocess.run([sim, "--pcap", capture, "--trace=json", "--trace-file", trace, *SIM_OPTIONS,
                    "--", "sh", "-ec", script], check=True, stdout=subprocess.DEVNULL)
    with open(trace) as lines:
        entries = [json.loads(line) for line in lines]
    return capture, [e for e in entries if e["request"] in ("OUT", "IN") and e["data"]]


def tshark(dissector, capture, *arguments):
    result = subprocess.run(["tshark", "-X", f"lua_script:{dissector}", "-r", capture, *arguments],
                            check=True, capture_output=True, text=True)
    return result.stdout


def dissected(dissector, capture):
    arguments = ["-2", "-Y", "kq6082", "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f"]
    for field in FIELDS:
        arguments += ["-e", field]
    rows = []
    for line in tshark(dissector, capture, *arguments).splitlines():
        rows.append(dict(zip(FIELDS, line.split("\t"))))
    return rows


def expected_command(data):
    """What the dissector should show for a command, from its bytes."""
    b = bytes.fromhex(data)
    register = b[0]
    fields = {"kq6082.register": register}
    if register == 0x10:
        fields["kq6082.frequency"] = int.from_bytes(b[1:6], "big")
    elif register == 0x11:
        code = int.from_bytes(b[3:5], "big")
        fields["kq6082.gain_code"] = code
        fields["kq6082.gain"] = (code & 0x7FFF) / 100 * (-1 if code & 0x8000 else 1)
    elif register == 0x13:
        fields["kq6082.attenuation.first"], fields["kq6082.attenuation.second"] = b[1], b[2]
    elif register in (0x1A, 0x1B):
        fields["kq6082.dac.selector"] = b[1]
        fields["kq6082.dac.code"] = int.from_bytes(b[2:4], "big")
    elif register == 0x1F:
        fields["kq6082.eeprom.address"] = int.from_bytes(b[1:3], "big")
        fields["kq6082.eeprom.data"] = b[3]
    elif register in (0x23, 0x24):
        fields["kq6082.eeprom.address"] = int.from_bytes(b[1:3], "big")
    elif register == 0x26:
        fields["kq6082.rf_param.index"] = b[1]
    return fields


def expected_reply(command, data):
    b = bytes.fromhex(data)
    register = bytes.fromhex(command)[0]
    fields = {"kq6082.reply_to": register}
    value = int.from_bytes(b[:REPLY_WIDTH.get(register, 0)], "big")
    if register == 0x20:
        fields["kq6082.status"] = value
    elif register == 0x21:
        magnitude = value & 0x1FFF
        fields["kq6082.temperature"] = magnitude / 8191.0 * 256.0 * (-1 if value & 0x2000 else 1)
    elif register in (0x23, 0x24):
        fields["kq6082.eeprom.data"] = value
    elif register == 0x26:
        fields["kq6082.rf_param.value"] = value
    return fields


def matches(row, fields):
    problems = []
    for name, want in fields.items():
        got = row.get(name, "")
        if got == "":
            problems.append(f"{name} missing (want {want})")
        elif isinstance(want, float):
            if abs(float(got) - want) > 1e-6:
                problems.append(f"{name} = {got}, want {want}")
        elif number(got) != want:
            problems.append(f"{name} = {got}, want {want}")
    return problems


def main():
    sim, tool, dissector = sys.argv[1:4]
    if shutil.which("tshark") is None:
        print("tshark is not installed (scripts/install-deps.sh installs it)")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="kq6082-dissector-") as directory:
        # tshark reads (and may create) its configuration under HOME: keep it in here.
        os.environ["HOME"] = directory
        os.environ["XDG_CONFIG_HOME"] = directory
        capture, transfers = run_capture(sim, tool, directory)
        rows = dissected(dissector, capture)
        failures = []
        if len(rows) != len(transfers):
            failures.append(f"{len(rows)} packets dissected, {len(transfers)} transfers traced")
        last_command, command_frame = None, None
        for row, entry in zip(rows, transfers):
            endpoint = number(row["usb.endpoint_address"])
            if endpoint != entry["endpoint"]:
                failures.append(f"frame {row['frame.number']}: endpoint {endpoint:#x}, trace: "
                                f"{entry['endpoint']:#x} ({entry['data']})")
                continue
            if entry["request"] == "OUT":
                last_command, command_frame = entry["data"], row["frame.number"]
                want = expected_command(entry["data"])
            else:
                want = expected_reply(last_command, entry["data"])
                want["kq6082.request_in"] = int(command_frame)
            for problem in matches(row, want):
                failures.append(f"frame {row['frame.number']} ({entry['data']}): {problem}")

        # The values this run set, as a reader of the capture sees them.
        verbose = tshark(dissector, capture, "-V")
        for text in ["Register: REG_FREQUENCY (0x10)", "Frequency (Hz): 2400000000",
                     "RF gain (dB): 12.5", "RF gain (dB): -3.25",
                     "Temperature (degrees C): -12.5", "Reply to REG_DEVICE_STATUS: status 0x05",
                     "Command REG_USER_EEPROM_WRITE 0x0101 <- 0xad",
                     "Reply to REG_USER_EEPROM_READ: 0xde", "DAC selector: 2", "DAC code: 1000"]:
            if text not in verbose:
                failures.append(f"tshark -V does not show '{text}'")
        # A capture that saw the device descriptor (as one started before the instrument was
        # plugged in): the product id alone finds the traffic, without the heuristic.
        enumerated = os.path.join(directory, "enumerated.pcap")
        read_descriptors = ("import usb.core; d = usb.core.find(idVendor=0x277c, "
                            "idProduct=0x0017); d.ctrl_transfer(0x80, 6, 0x0100, 0, 18); "
                            "d.ctrl_transfer(0x80, 6, 0x0200, 0, 64)")
        subprocess.run([sim, "--pcap", enumerated, "--", "sh", "-ec",
                        f"/usr/bin/python3 -c '{read_descriptors}'; "
                        f"{tool} set --frequency 2.4G"], check=True, stdout=subprocess.DEVNULL)
        by_product = tshark(dissector, enumerated, "--disable-heuristic", "kq6082_usb.bulk")
        if "Command REG_FREQUENCY 2400000000 Hz" not in by_product:
            failures.append("without the heuristic, the product id does not find the commands")
        for failure in failures:
            print(failure)
        print(f"{len(rows)} packets checked, {len(failures)} problems")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
