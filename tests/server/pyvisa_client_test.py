"""kq6082-scpid as a VISA bench uses it: PyVISA with the pure-Python backend
as the client, the server run exactly as the README shows:

    kq6082-sim --serial 10000001 -- kq6082-scpid

and the instrument opened as TCPIP0::127.0.0.1::5025::SOCKET. Should port
5025 be taken on this machine, the server is started on a free port instead
(--first-port 0) and the resource names that port.

usage: pyvisa_client_test.py KQ6082_SIM KQ6082_SCPID
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

import pyvisa


def start(sim, scpid, extra):
    process = subprocess.Popen([sim, "--serial", "10000001", "--", scpid, *extra],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    match = re.match(r"serving (\S+) on 127\.0\.0\.1:(\d+)$", line.strip())
    if not match:
        process.wait(timeout=30)
        return None, None
    assert match.group(1) == "10000001", line
    return process, int(match.group(2))


def main():
    sim, scpid = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as lock_dir:
        os.environ["KQ6082_LOCK_DIR"] = lock_dir
        process, port = start(sim, scpid, [])
        if process is None:
            print("port 5025 is in use here; serving on a free port instead")
            process, port = start(sim, scpid, ["--first-port", "0"])
        assert process is not None, "kq6082-scpid did not start"
        try:
            check(port)
        finally:
            process.send_signal(signal.SIGTERM)
            status = process.wait(timeout=60)
        assert status == 0, f"server exit status {status}"
    print("ok")


def check(port):
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP0::127.0.0.1::{port}::SOCKET",
                            read_termination="\n", write_termination="\n", timeout=20000)
    try:
        fields = inst.query("*IDN?").split(",")
        assert len(fields) == 4 and fields[1] == "KQ6082" and fields[2] == "10000001", fields

        inst.write("FREQ 2.4GHZ")
        assert int(inst.query("FREQ?")) == 2400000000

        celsius = float(inst.query("MEASure:TEMPerature?"))
        assert -256.0 <= celsius <= 256.0, celsius

        pattern = bytes((i * 7 + 3) % 256 for i in range(256))  # newlines included
        inst.write_binary_values("MEM:USER:DATA 0,", list(pattern), datatype="B")
        block = inst.query_binary_values("MEM:USER:DATA? 0,256", datatype="B",
                                         container=bytes)
        assert block == pattern, block

        inst.write("NOT:A:COMMAND")
        assert inst.query("SYSTem:ERRor?") == '-113,"Undefined header"'
        assert inst.query("SYST:ERR?") == '0,"No error"'
        assert inst.query("*IDN?").split(",")[2] == "10000001"
    finally:
        inst.close()
        rm.close()


if __name__ == "__main__":
    main()
