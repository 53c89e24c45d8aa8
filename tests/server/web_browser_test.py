"""The web front panel in a real browser: headless Chromium driven by
Selenium, against kq6082-scpid --http under kq6082-sim, whose instrument
warms and cools (and changes its status byte) by a --profile.

Chromium reaches only loopback: every other name resolves to nothing, except
attacker.example, which stands for a DNS-rebinding site's name for
127.0.0.1.

Run by ctest (label browser) with KQ6082_SIM and KQ6082_SCPID set; with
KQ6082_WEB_SCREENSHOT=FILE it also saves a screenshot of the instrument page.
"""
import http.server
import json
import os
import tempfile
import threading
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from web_server import WebServer

PROFILE = """# 30 to 40 degrees C and back every 6 s; status bit 0 on while warm
0 30.0 0
3 40.0 1
6 30.0 0
"""


@pytest.fixture(scope="module")
def server():
    with tempfile.NamedTemporaryFile("w", suffix=".profile", delete=False) as profile:
        profile.write(PROFILE)
    running = WebServer(extra_sim=["--profile", profile.name])
    assert running.port, "kq6082-scpid did not start its web front panel"
    yield running
    running.stop()
    os.unlink(profile.name)


@pytest.fixture(scope="module")
def browser():
    profile_dir = tempfile.TemporaryDirectory()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--disable-default-apps", "--window-size=1280,1700",
                     f"--user-data-dir={profile_dir.name}",
                     "--host-resolver-rules=MAP attacker.example 127.0.0.1, "
                     "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()
    profile_dir.cleanup()


def wait(driver, condition, timeout=20):
    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda d: condition())


def errors_in_console(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def open_instrument_page(server, browser):
    browser.get(f"{server.origin}/instruments/10000001")
    wait(browser, lambda: browser.find_element(By.ID, "state").text == "open")
    wait(browser, lambda: int(browser.find_element(By.ID, "temperature-chart")
                              .get_attribute("data-points") or 0) >= 1)


def temperatures(browser):
    return browser.execute_script(
        "return Chart.getChart('temperature-chart').data.datasets[0].data.map(p => p.y);")


def test_pages_load_without_console_errors(server, browser):
    browser.get_log("browser")  # what came before
    browser.get(server.origin + "/")
    assert "10000001" in browser.find_element(By.ID, "instruments").text
    resource = browser.find_element(By.CSS_SELECTOR, "code.resource").text
    assert resource == f"TCPIP::127.0.0.1::{server.scpi['10000001']}::SOCKET"
    open_instrument_page(server, browser)
    time.sleep(1.5)  # a few live updates
    assert errors_in_console(browser) == []
    if os.environ.get("KQ6082_WEB_SCREENSHOT"):
        time.sleep(8)
        browser.save_screenshot(os.environ["KQ6082_WEB_SCREENSHOT"])


def test_plot_gains_points_as_the_temperature_changes(server, browser):
    open_instrument_page(server, browser)
    first = temperatures(browser)
    wait(browser, lambda: len(temperatures(browser)) >= len(first) + 3)
    seen = temperatures(browser)
    # The profile moves at least 3 degrees C a second: the new points differ.
    assert len(set(round(t, 1) for t in seen[len(first) - 1:])) >= 2, seen
    # The status timeline follows the status byte: bit 0 has been both off and on.
    bit0 = browser.execute_script(
        "return Chart.getChart('status-chart').data.datasets[0].data.map(p => p.y);")
    wait(browser, lambda: {0, 1} <= set(browser.execute_script(
        "return Chart.getChart('status-chart').data.datasets[0].data.map(p => p.y);")), 10)
    assert bit0 is not None


def set_from_form(browser, key, value, unit=None):
    field = browser.find_element(By.ID, "input-" + key)
    field.clear()
    field.send_keys(value)
    if unit:
        Select(browser.find_element(By.ID, "unit-" + key)).select_by_value(unit)
    result = browser.find_element(By.ID, "result-" + key)
    browser.execute_script("arguments[0].textContent = ''", result)
    field.submit()
    wait(browser, lambda: result.text not in ("", "…"))
    return result


def test_frequency_from_the_form_reaches_the_instrument(server, browser):
    open_instrument_page(server, browser)
    result = set_from_form(browser, "frequency", "2.4", "GHZ")
    assert result.text == "Set: 2400000000 Hz"
    assert "ok" in result.get_attribute("class")
    sent = server.settings_sent()[-1]
    assert sent[:6] == bytes([0x10]) + (2400000000).to_bytes(5, "big")
    wait(browser, lambda: browser.find_element(By.ID, "current-frequency").text == "2400000000 Hz")


@pytest.mark.parametrize("key,value,unit,error", [
    ("frequency", "-1", "MHZ", '-222, "Data out of range;'),
    ("gain", "400", None, '-222, "Data out of range;'),
    ("frequency", "1;*RST", "HZ", '-101, "Invalid character"'),
])
def test_out_of_range_value_shows_the_error_and_sends_nothing(server, browser, key, value,
                                                              unit, error):
    open_instrument_page(server, browser)
    before = len(server.settings_sent())
    result = set_from_form(browser, key, value, unit)
    assert result.text.startswith(error), result.text
    assert "error" in result.get_attribute("class")
    time.sleep(0.3)
    assert len(server.settings_sent()) == before


class AttackerPage(http.server.BaseHTTPRequestHandler):
    """Another site: its page posts a form to the instrument's settings."""
    target = ""

    def do_GET(self):
        page = f"""<!DOCTYPE html><html><body>
<form id="f" method="POST" enctype="text/plain" action="{self.target}">
<input name='{{"frequency":1e9,"x":"' value='"}}'></form>
<script src="/go.js"></script></body></html>"""
        body = (page if self.path == "/" else
                "document.getElementById('f').submit();").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if self.path == "/" else "text/javascript")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


def test_cross_origin_post_is_refused(server, browser):
    AttackerPage.target = f"{server.origin}/api/instruments/10000001/settings"
    attacker = http.server.HTTPServer(("127.0.0.1", 0), AttackerPage)
    thread = threading.Thread(target=attacker.serve_forever, daemon=True)
    thread.start()
    try:
        before = len(server.settings_sent())
        browser.get(f"http://127.0.0.1:{attacker.server_address[1]}/")
        wait(browser, lambda: browser.current_url.startswith(server.origin))
        wait(browser, lambda: "-203" in browser.page_source)
        assert "cross-site request refused" in browser.page_source
        time.sleep(0.3)
        assert len(server.settings_sent()) == before
    finally:
        attacker.shutdown()
        attacker.server_close()


def test_foreign_host_name_is_refused(server, browser):
    # A DNS-rebinding page: its own name, resolving to 127.0.0.1.
    browser.get(f"http://attacker.example:{server.port}/api/instruments")
    body = browser.find_element(By.TAG_NAME, "body").text
    assert "does not answer to that host name" in body
    assert "10000001" not in body
    browser.get(f"http://attacker.example:{server.port}/instruments/10000001")
    assert "does not answer to that host name" in browser.find_element(By.TAG_NAME, "body").text
