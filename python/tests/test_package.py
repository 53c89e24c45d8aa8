"""What the installed package carries."""

from __future__ import annotations

import ast
import os
import pydoc
import re
import site
import subprocess
import sys
import tomllib
from importlib import resources
from pathlib import Path

import pytest
from older_library import use_older_library

import kq6082
from kq6082 import _arguments, _library, _usb, errors, sweep


def test_typing_marker_is_shipped():
    assert resources.files("kq6082").joinpath("py.typed").is_file()


def test_package_and_library_versions_agree():
    # One project, one version: the library, its CMake package and pkg-config
    # file, and this package.
    assert kq6082.__version__ == kq6082.library_version()


def test_an_older_library_has_no_version_to_tell():
    try:
        use_older_library()
        assert kq6082.library_version() is None
    finally:
        _library.use(None)


REPOSITORY = Path(__file__).resolve().parents[2]


def header_constants() -> dict[str, int | float]:
    """The numeric #defines of the library's header."""
    text = (REPOSITORY / "include" / "kq6082.h").read_text()
    values: dict[str, int | float] = {}
    for name, value in re.findall(r"^#define (KQ6082_\w+) (.+?)\s*(?:/\*.*)?$", text, re.M):
        value = re.sub(r"UINT64_C\((\w+)\)", r"\1", value).strip("()")
        value = re.sub(r"^(0x[0-9A-Fa-f]+|\d+)[uU]$", r"\1", value)  # 0x277Cu
        if shift := re.fullmatch(r"1u << (\d+)", value):  # (1u << 3)
            value = str(1 << int(shift[1]))
        try:
            values[name] = ast.literal_eval(value)
        except (ValueError, SyntaxError):
            pass
    return values


def test_limits_are_the_headers():
    header = header_constants()
    package = {
        "KQ6082_USER_EEPROM_SIZE": _arguments.USER_EEPROM_SIZE,
        "KQ6082_CAL_EEPROM_SIZE": _arguments.CAL_EEPROM_SIZE,
        "KQ6082_FREQUENCY_RATED_HZ": _arguments.FREQUENCY_RATED_HZ,
        "KQ6082_FREQUENCY_MAX_HZ": _arguments.FREQUENCY_MAX_HZ,
        "KQ6082_RF_GAIN_MIN_DB": _arguments.RF_GAIN_MIN_DB,
        "KQ6082_RF_GAIN_MAX_DB": _arguments.RF_GAIN_MAX_DB,
        "KQ6082_EEPROM_USER": _arguments.EEPROM_USER,
        "KQ6082_EEPROM_CAL": _arguments.EEPROM_CAL,
        "KQ6082_TIMEOUT_MIN_MS": _arguments.TIMEOUT_MIN_MS,
        "KQ6082_TIMEOUT_MAX_MS": _arguments.TIMEOUT_MAX_MS,
        "KQ6082_ERR_USB": errors.KQ6082_ERR_USB,
        "KQ6082_ERR_TRANSFER": errors.KQ6082_ERR_TRANSFER,
        "KQ6082_ERR_POINTER": errors.KQ6082_ERR_POINTER,
        "KQ6082_ERR_EEPROM_ADDRESS": errors.KQ6082_ERR_EEPROM_ADDRESS,
        "KQ6082_ERR_FREQUENCY_RANGE": errors.KQ6082_ERR_FREQUENCY_RANGE,
        "KQ6082_ERR_REGISTER": errors.KQ6082_ERR_REGISTER,
        "KQ6082_ERR_SHORT_REPLY": errors.KQ6082_ERR_SHORT_REPLY,
        "KQ6082_ERR_ARGUMENT": errors.KQ6082_ERR_ARGUMENT,
        "KQ6082_ERR_CANCELLED": errors.KQ6082_ERR_CANCELLED,
        "KQ6082_USB_VENDOR_ID": _usb.VENDOR_ID,
        "KQ6082_USB_PRODUCT_ID": _usb.PRODUCT_ID,
        "KQ6082_SERIAL_MATCH_CHARS": _usb.SERIAL_MATCH_CHARS,
        "KQ6082_SWEEP_FREQUENCY": sweep.SWEEP_FREQUENCY,
        "KQ6082_SWEEP_RF_GAIN": sweep.SWEEP_RF_GAIN,
        "KQ6082_SWEEP_RF_ATTENUATION": sweep.SWEEP_RF_ATTENUATION,
        "KQ6082_SWEEP_RF_PATH": sweep.SWEEP_RF_PATH,
        "KQ6082_SWEEP_RF_AMPLIFIER": sweep.SWEEP_RF_AMPLIFIER,
        "KQ6082_SWEEP_RF_FILTER": sweep.SWEEP_RF_FILTER,
    }
    assert {name: header.get(name) for name in package} == package


def test_star_import_leaves_the_builtin_open_alone():
    scope: dict[str, object] = {}
    exec("from kq6082 import *", scope)
    assert "open" not in scope and "scan" in scope and "Instrument" in scope
    assert all(hasattr(kq6082, name) for name in kq6082.__all__)
    assert callable(kq6082.open)


def test_metadata_names_the_licence():
    project = tomllib.loads((REPOSITORY / "python" / "pyproject.toml").read_text())["project"]
    assert project["license"] == {"text": "MIT"}
    assert "License :: OSI Approved :: MIT License" in project["classifiers"]


def test_the_package_passes_mypy_strict():
    # The package's own code, as a user's `mypy --strict` sees it (py.typed).
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, "-p", "kq6082"],
                          capture_output=True, text=True, timeout=300,
                          cwd=Path(kq6082.__file__).resolve().parents[1])
    assert done.returncode == 0, done.stdout + done.stderr


USER_SCRIPT = """
import numpy
import kq6082

k = kq6082.open("10000001")
reveal_type(k)
k.set_frequency(numpy.int64(2_400_000_000))
k.set_frequency(2.4e9)
k.set_rf_gain(numpy.float32(-3.25))
k.set_rf_filter(numpy.uint8(3))
k.set_dc_offset_dac(numpy.int16(1), numpy.uint16(0xABCD))
data: bytes = k.read_user_eeprom(numpy.int64(0), 4)
with kq6082.open() as only:
    reveal_type(only.serial)
steps = k.run_sweep([{"frequency": 2_400_000_000, "gain": 10}], dwell=0.001, repeat=2,
                    on_step=lambda step: step.late_ns < 1_000_000)
reveal_type(steps)
for step in k.sweep(frequencies=numpy.linspace(1e9, 2e9, 11), gains=10):
    print(step.pass_, step.point, step.time)
"""


def test_a_users_script_type_checks_under_mypy_strict(tmp_path):
    # What a user's own `mypy --strict` says about code that calls the
    # package: open() is exported (though kept out of `import *`), and the
    # NumPy numbers the setters take at run time type-check too.
    script = tmp_path / "user_script.py"
    script.write_text(USER_SCRIPT)
    # An installed copy is found in site-packages, which mypy refuses to see
    # on MYPYPATH; the source tree's copy is pointed to.
    env = dict(os.environ)
    package_parent = Path(kq6082.__file__).resolve().parents[1]
    if package_parent not in {Path(p).resolve() for p in site.getsitepackages()}:
        env["MYPYPATH"] = str(package_parent)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, str(script)],
                          capture_output=True, text=True, timeout=300, env=env)
    notes = [line for line in done.stdout.splitlines() if "Revealed type" in line]
    assert done.returncode == 0, done.stdout + done.stderr
    assert notes[0].endswith('Revealed type is "kq6082.instrument.Instrument"')
    assert notes[1].endswith('Revealed type is "builtins.str"')
    assert notes[2].endswith('Revealed type is "builtins.list[kq6082.sweep.SweepStep]"')


def test_help_shows_how_to_open_and_no_constructor():
    text = pydoc.render_doc(kq6082.Instrument, renderer=pydoc.plaintext)
    assert "kq6082.open(serial)" in text
    assert "__init__" not in text and "Instrument(" not in text.replace("class Instrument(", "")
    with pytest.raises(TypeError, match=r"kq6082\.open"):
        kq6082.Instrument()


def test_register_widths_are_the_headers():
    # KQ6082_REGISTER_TABLE: "X(REG_NAME, KQ6082_REG_WRITE, operand, reply)"
    # per register, the names defined above it.
    text = (REPOSITORY / "include" / "kq6082.h").read_text()
    numbers = {name: int(number, 16) for name, number in
               re.findall(r"^#define (REG_\w+) (0x[0-9A-F]{2})\b", text, re.M)}
    table = text[text.index("#define KQ6082_REGISTER_TABLE(X)"):]
    table = table[:table.index("\n\n")]
    rows = re.findall(r"X\((REG_\w+), KQ6082_REG_(WRITE|READ), (\d), (\d)\)", table)
    assert len(rows) == table.count("X(REG_"), "a row of the table does not parse"
    writes = {numbers[name]: int(operand) for name, kind, operand, _ in rows if kind == "WRITE"}
    reads = {numbers[name]: int(operand) for name, kind, operand, _ in rows if kind == "READ"}
    assert writes == _arguments.WRITE_REGISTER_BYTES
    assert reads == _arguments.READ_ARGUMENT_BYTES