"""kq6082-scpid with its web front panel, run under kq6082-sim for a test:
the instruments' trace in a file, the server's ports read from its startup
lines, and plain HTTP requests with whatever Host and Origin a test needs.

The programs come from the environment: KQ6082_SIM and KQ6082_SCPID.
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

SETTING_REGISTERS = range(0x10, 0x20)  # the write registers of the settings


class WebServer:
    def __init__(self, serials=("10000001",), extra_sim=(), extra_server=(), http="0"):
        self.dir = tempfile.TemporaryDirectory()
        self.trace = os.path.join(self.dir.name, "trace.txt")
        env = dict(os.environ, KQ6082_LOCK_DIR=self.dir.name)
        sim_args = [os.environ["KQ6082_SIM"], "--trace", "--trace-file", self.trace]
        for serial in serials:
            sim_args += ["--serial", serial]
        sim_args += list(extra_sim)
        server_args = [os.environ["KQ6082_SCPID"], "--first-port", "0", *extra_server]
        if http is not None:
            server_args += ["--http", http]
        self.process = subprocess.Popen(sim_args + ["--", *server_args], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.scpi = {}
        self.port = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            served = re.match(r"serving (\S+) on 127\.0\.0\.1:(\d+)$", line.strip())
            if served:
                self.scpi[served.group(1)] = int(served.group(2))
            web = re.match(r"web front panel on http://127\.0\.0\.1:(\d+)/$", line.strip())
            if web:
                self.port = int(web.group(1))
                break
        self.origin = f"http://127.0.0.1:{self.port}"

    def stop(self):
        """Ends the server (SIGTERM); its log (stderr), once."""
        if self.process.stderr.closed:
            return ""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            _, log = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, log = self.process.communicate()
        self.dir.cleanup()
        return log

    def request(self, method, path, body=None, headers=None, timeout=30):
        """(status, headers, body bytes). Host is 127.0.0.1:PORT unless given."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            given = {k.lower(): v for k, v in (headers or {}).items()}
            if "host" not in given:
                connection.putheader("Host", f"127.0.0.1:{self.port}")
            for key, value in (headers or {}).items():
                connection.putheader(key, value)
            data = body.encode() if isinstance(body, str) else body
            if data is not None:
                connection.putheader("Content-Length", str(len(data)))
            connection.endheaders(data)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def put_settings(self, body, origin=None):
        return self.request("PUT", "/api/instruments/10000001/settings", body,
                            {"Origin": origin or self.origin,
                             "Content-Type": "application/json"})

    def commands(self, serial="10000001"):
        """The bulk OUT packets sent to the instrument so far, as bytes."""
        packets = []
        with open(self.trace, encoding="utf-8", errors="replace") as trace:
            for line in trace:
                match = re.search(r"\[(\S+)\] [0-9.]+ OUT ((?:[0-9a-f]{2} ?)+)->", line)
                if match and match.group(1) == serial:
                    packets.append(bytes.fromhex(match.group(2).replace(" ", "")))
        return packets

    def settings_sent(self, serial="10000001"):
        return [p for p in self.commands(serial) if p and p[0] in SETTING_REGISTERS]

    def scpi_query(self, message, serial="10000001"):
        """Sends one program message on the instrument's SCPI port and reads one line."""
        with socket.create_connection(("127.0.0.1", self.scpi[serial]), timeout=30) as s:
            s.sendall((message + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.decode("latin-1").rstrip("\n")
