"""A C++ program opening an instrument the Python package holds gets
errc::busy, and sends nothing: no reset, no claim of the interface.

Usage: held_by_python_test.py KQ6082_SIM PROBE_PROGRAM (with PYTHONPATH
naming the package and KQ6082_LIBRARY the library)."""

import os
import subprocess
import sys
import tempfile

SNIPPET = """
import subprocess, sys, kq6082
with kq6082.open("10000001"):
    probe = subprocess.run([sys.argv[1], "10000001"], capture_output=True, text=True)
print(probe.stdout, end="")
"""


def main() -> int:
    simulator, probe = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as locks:
        env = dict(os.environ, KQ6082_LOCK_DIR=locks)
        done = subprocess.run([simulator, "--trace", "--serial", "10000001", "--", sys.executable,
                               "-c", SNIPPET, probe], capture_output=True, text=True, env=env,
                              timeout=120)
    print(done.stdout + done.stderr)
    lines = done.stdout.splitlines()
    trace = [line.split()[3] for line in done.stderr.splitlines()
             if line.startswith("kq6082-sim: [10000001] ")]
    # The package's own open and close: one reset, one claim, one release.
    checks = {
        "the C++ program was told busy": lines[:1] == ["busy"],
        "its message names the holder": len(lines) > 1 and "in use by process" in lines[1],
        "one reset (the package's)": trace.count("RESET") == 1,
        "one claim (the package's)": trace.count("CLAIM_INTERFACE") == 1,
    }
    for name, ok in checks.items():
        print(("ok   " if ok else "FAIL ") + name)
    return 0 if done.returncode == 0 and all(checks.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
