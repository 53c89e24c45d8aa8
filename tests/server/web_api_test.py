"""The web front panel's HTTP rules and JSON API, without a browser: the
requests a page on another site (or a DNS-rebinding one) could make are
refused before anything reaches the instrument, and a setting from the API
follows exactly the rules and messages of the SCPI command that sets it.

Run by ctest (scpid_web_api_test) with KQ6082_SIM and KQ6082_SCPID set.
"""
import json
import os
import re
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ElementTree

import pytest

from web_server import WebServer

LXI = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"


@pytest.fixture(scope="module")
def server():
    running = WebServer(serials=("10000001", "10000002"))
    assert running.port, "kq6082-scpid did not start its web front panel"
    yield running
    running.stop()


# ---- what a foreign page or name is refused ----

@pytest.mark.parametrize("method,path,headers,expected", [
    # DNS rebinding: a name that is not the server's, whatever it resolves to.
    ("GET", "/api/instruments", {"Host": "attacker.example"}, 403),
    ("GET", "/api/instruments", {"Host": "localhost.attacker.example:80"}, 403),
    ("GET", "/", {"Host": "attacker.example"}, 403),
    ("GET", "/lxi/identification", {"Host": ""}, 403),
    # The server's own names and addresses.
    ("GET", "/api/instruments", {"Host": "localhost"}, 200),
    ("GET", "/api/instruments", {"Host": "[::1]:8080"}, 200),
    ("GET", "/api/instruments", {}, 200),
])
def test_host_header_decides(server, method, path, headers, expected):
    status, _, _ = server.request(method, path, headers=headers)
    assert status == expected


@pytest.mark.parametrize("method,origin", [
    ("PUT", "http://example.com"),
    ("PUT", None),                             # no Origin at all
    ("PUT", "null"),                           # a sandboxed or file: page
    ("PUT", "http://127.0.0.1:1"),             # another port is another site
    ("POST", "http://example.com"),            # a cross-site form
])
def test_state_change_from_another_origin_sends_nothing(server, method, origin):
    before = len(server.settings_sent())
    headers = {"Content-Type": "application/json"}
    if origin is not None:
        headers["Origin"] = origin
    status, _, body = server.request(method, "/api/instruments/10000001/settings",
                                     '{"frequency": 3e9}', headers)
    assert status == 403
    assert json.loads(body)["error"]["code"] == -203
    time.sleep(0.2)
    assert len(server.settings_sent()) == before


def test_own_origin_sets_and_answers(server):
    status, _, body = server.put_settings('{"frequency": 5e9}')
    assert status == 200, body
    answer = json.loads(body)
    assert answer["answers"]["frequency"] == 5000000000
    assert answer["settings"]["frequency"] == 5000000000
    # 5 GHz as the library sends it: register 0x10, 40-bit operand.
    assert server.settings_sent()[-1][:6] == bytes([0x10]) + (5000000000).to_bytes(5, "big")
    # The SCPI side remembers the same setting.
    assert server.scpi_query("FREQ?") == "5000000000"


def test_every_answer_carries_the_content_security_policy(server):
    for path in ("/", "/instruments/10000001", "/api/instruments", "/lxi/identification"):
        status, headers, _ = server.request("GET", path)
        assert status == 200, path
        policy = headers["Content-Security-Policy"]
        assert "script-src 'self'" in policy and "unsafe-inline" not in policy, path


# ---- settings follow the SCPI command's rules and messages ----

@pytest.mark.parametrize("body,command", [
    ('{"frequency": -1}', "FREQ -1"),
    ('{"frequency": 1.5}', "FREQ 1.5"),
    ('{"gain": 400}', "RF:GAIN 400"),
    ('{"path": 2}', "RF:PATH 2"),
    ('{"frequency": "5QHZ"}', "FREQ 5QHZ"),
    ('{"attenuation": [3, 256]}', "RF:ATT 3,256"),
])
def test_refused_setting_has_the_scpi_error_and_sends_nothing(server, body, command):
    before = len(server.settings_sent())
    status, _, answer = server.put_settings(body)
    assert status == 400
    error = json.loads(answer)["error"]
    # The same command on the SCPI port queues the same entry.
    scpi = server.scpi_query(command + ";:SYST:ERR?")
    assert scpi == f'{error["code"]},"{error["message"]}"'
    assert len(server.settings_sent()) == before


@pytest.mark.parametrize("body,code", [
    ("not json", -102),
    ('["frequency", 1]', -102),
    ('{"bogus": 1}', -113),
    ('{"frequency": {"value": 1}}', -104),
    ('{"frequency": "1;*RST"}', -101),         # no second command smuggled in
    ('{"gain": "1\\nRF:PATH 1"}', -101),
    ('{"attenuation": 3}', -104),
])
def test_malformed_request_is_refused_before_anything_is_sent(server, body, code):
    before = len(server.commands())
    status, _, answer = server.put_settings(body)
    assert status == 400
    assert json.loads(answer)["error"]["code"] == code
    assert len(server.commands()) == before


@pytest.mark.parametrize("body,key,expected", [
    ('{"frequency": "2.4GHZ"}', "frequency", 2400000000),
    ('{"gain": -3.5}', "gain", -3.5),
    ('{"amplifier": true}', "amplifier", True),
    ('{"attenuation": [3, 4]}', "attenuation", [3, 4]),
    ('{"lo_output": "OFF"}', "lo_output", False),
    ('{"rf_filter": "MAX"}', "rf_filter", 255),
])
def test_accepted_setting_shows_the_instruments_answer(server, body, key, expected):
    status, _, answer = server.put_settings(body)
    assert status == 200, answer
    assert json.loads(answer)["answers"][key] == expected


def test_above_rated_frequency_is_set_with_the_warning(server):
    status, _, answer = server.put_settings('{"frequency": 6050000000}')
    body = json.loads(answer)
    assert status == 200
    assert body["warnings"][0]["code"] == 100
    assert body["settings"]["frequency"] == 6050000000


# ---- documents ----

def test_identification_names_every_served_instrument(server):
    status, headers, body = server.request("GET", "/lxi/identification")
    assert status == 200 and "xml" in headers["Content-Type"]
    root = ElementTree.fromstring(body)
    assert root.tag == LXI + "LXIDevice"
    uris = [e.text for e in root.find(LXI + "ConnectedDevices")]
    assert uris == [f"{server.origin}/instruments/10000001",
                    f"{server.origin}/instruments/10000002"]
    addresses = [e.text for e in root.iter(LXI + "InstrumentAddressString")]
    assert addresses == [f"TCPIP::127.0.0.1::{server.scpi[s]}::SOCKET"
                         for s in ("10000001", "10000002")]


def test_instrument_list_and_state(server):
    status, _, body = server.request("GET", "/api/instruments")
    listing = json.loads(body)
    assert status == 200
    assert [(i["serial"], i["state"]) for i in listing["instruments"]] == [
        ("10000001", "open"), ("10000002", "open")]
    status, _, body = server.request("GET", "/api/instruments/10000009")
    assert status == 404


def test_events_stream_temperature_and_settings(server):
    connection_events = []
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
    connection.request("GET", "/api/instruments/10000002/events")
    response = connection.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type").startswith("text/event-stream")
    server.request("PUT", "/api/instruments/10000002/settings", '{"gain": 7.25}',
                   {"Origin": server.origin})
    name = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = response.fp.readline().decode().rstrip("\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            connection_events.append((name, json.loads(line[6:])))
            if any(n == "settings" and d.get("gain") == 7.25 for n, d in connection_events) and \
                    sum(n == "temperature" for n, _ in connection_events) >= 2:
                break
    connection.close()
    names = [n for n, _ in connection_events]
    assert names[:1] == ["settings"]
    assert "status" in names
    assert sum(n == "temperature" for n in names) >= 2
    assert any(n == "settings" and d.get("gain") == 7.25 for n, d in connection_events)


def test_eeprom_download_is_the_instruments_user_eeprom(server):
    status, _, part = server.request("GET", "/api/instruments/10000001/eeprom?address=16&count=32")
    assert status == 200 and len(part) == 32
    scpi = server.scpi_query("MEM:USER:DATA? 16,32")
    assert scpi.encode("latin-1") == b"#232" + part
    status, headers, _ = server.request("GET", "/api/instruments/10000001/eeprom?address=x")
    assert status == 400


# ---- escaping, tokens, start ----

def test_serials_are_escaped_in_the_pages():
    hostile = "<b>x'\"&"
    running = WebServer(serials=("10000001",),
                        extra_server=["--serve", f"{hostile}@0", "--serve", "10000001@0"])
    try:
        assert running.port
        _, _, page = running.request("GET", "/")
        assert hostile.encode() not in page
        assert b"&lt;b&gt;x&#39;&quot;&amp;" in page
        _, _, xml = running.request("GET", "/lxi/identification")
        ElementTree.fromstring(xml)  # still well-formed
    finally:
        running.stop()


def test_token_is_needed_when_given():
    with tempfile.NamedTemporaryFile("w", suffix=".token", delete=False) as token_file:
        token_file.write("s3cret-token-0123456789\n")
    running = WebServer(extra_server=["--http-token-file", token_file.name])
    try:
        assert running.port
        assert running.request("GET", "/api/instruments")[0] == 401
        wrong = {"Authorization": "Bearer s3cret-token-0123456788"}
        assert running.request("GET", "/api/instruments", headers=wrong)[0] == 401
        right = {"Authorization": "Bearer s3cret-token-0123456789"}
        assert running.request("GET", "/api/instruments", headers=right)[0] == 200
        status, headers, _ = running.request("GET", "/?token=s3cret-token-0123456789")
        assert status == 303
        cookie = headers["Set-Cookie"].split(";")[0]
        assert "HttpOnly" in headers["Set-Cookie"]
        assert running.request("GET", "/", headers={"Cookie": cookie})[0] == 200
        # The token never reaches the log.
        assert "s3cret" not in running.stop()
    finally:
        running.stop()
        os.unlink(token_file.name)


@pytest.mark.parametrize("arguments,message", [
    (["--http", "0.0.0.0:0"], "needs --http-token-file"),
    (["--http", "[::]:0"], "needs --http-token-file"),
    (["--http", "nonsense:x"], "--http needs [ADDRESS:]PORT"),
    (["--http-token-file", "/nonexistent"], "--http-token-file needs --http"),
])
def test_start_refuses_an_open_address_without_token(arguments, message):
    result = subprocess.run([os.environ["KQ6082_SIM"], "--serial", "10000001", "--",
                             os.environ["KQ6082_SCPID"], "--first-port", "0", *arguments],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert message in result.stderr
