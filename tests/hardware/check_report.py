"""Checks a hardware test report: what a lab user attaches to a bug report must hold the
versions, the doctor's findings and every test's result, and agree with the run's outcome.

Usage: check_report.py REPORT [EXPECTED_TEST_COUNT]"""
import json
import sys

report = json.load(open(sys.argv[1]))
problems = []
for key in ("serial", "started", "finished", "versions", "doctor", "results", "passed"):
    if key not in report:
        problems.append(f"no '{key}'")
versions = report.get("versions", {})
for key in ("library", "tool", "libusb", "kernel"):
    if not versions.get(key):
        problems.append(f"no version of {key}")
if not isinstance(report.get("doctor", {}).get("checks"), list):
    problems.append("the doctor's JSON is missing")
results = report.get("results", [])
if len(sys.argv) > 2 and len(results) != int(sys.argv[2]):
    problems.append(f"{len(results)} results, expected {sys.argv[2]}")
outcomes = {r["test"]: r["result"] for r in results}
if any(result == "failed" for result in outcomes.values()) == report.get("passed"):
    problems.append(f"'passed' is {report.get('passed')} with results {outcomes}")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
