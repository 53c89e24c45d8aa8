"""The dissector's own copy of the instrument's facts (a Lua script cannot
include the C header) against include/kq6082.h: the USB vendor and product
IDs, and for every register its name, operand width and reply width, with
no register more or less.

Usage: dissector_table_test.py SOURCE_DIR"""
import re
import sys
from pathlib import Path


def header_facts(text):
    defines = {name: int(value, 16) for name, value in
               re.findall(r"^#define ((?:REG|KQ6082_USB)_\w+) (0x[0-9A-Fa-f]+)u?\b", text, re.M)}
    table = text[text.index("#define KQ6082_REGISTER_TABLE(X)"):]
    table = table[:table.index("\n\n")]
    rows = re.findall(r"X\((REG_\w+), KQ6082_REG_(WRITE|READ), (\d+), (\d+)\)", table)
    if len(rows) != table.count("X(REG_"):
        raise SystemExit("a row of KQ6082_REGISTER_TABLE does not parse")
    registers = {defines[name]: (name, int(operand), int(reply) if kind == "READ" else None)
                 for name, kind, operand, reply in rows}
    return defines["KQ6082_USB_VENDOR_ID"], defines["KQ6082_USB_PRODUCT_ID"], registers


def dissector_facts(text):
    vendor = int(re.search(r"^local VENDOR_ID = (0x\w+)", text, re.M).group(1), 16)
    product = int(re.search(r"^local PRODUCT_ID = (0x\w+)", text, re.M).group(1), 16)
    registers = {}
    for number, body in re.findall(r"^\s*\[(0x\w+)\] = \{(.*)\},?\s*$", text, re.M):
        name = re.search(r'name = "([^"]+)"', body).group(1)
        width = int(re.search(r"width = (\d+)", body).group(1))
        reply = re.search(r"reply = (\d+)", body)
        registers[int(number, 16)] = (name, width, int(reply.group(1)) if reply else None)
    return vendor, product, registers


def main():
    source = Path(sys.argv[1])
    header = header_facts((source / "include" / "kq6082.h").read_text())
    lua = dissector_facts((source / "wireshark" / "kq6082.lua").read_text())
    failures = []
    if header[:2] != lua[:2]:
        failures.append(f"USB identity: header {header[0]:04x}:{header[1]:04x}, "
                        f"dissector {lua[0]:04x}:{lua[1]:04x}")
    for number in sorted(set(header[2]) | set(lua[2])):
        want, have = header[2].get(number), lua[2].get(number)
        # The header's names for the registers without an operation are its own;
        # the dissector calls them "register 0xNN".
        if want and have and want[0].startswith("REG_UNNAMED_"):
            want = (have[0],) + want[1:]
        if want != have:
            failures.append(f"register 0x{number:02x}: header {want}, dissector {have}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
