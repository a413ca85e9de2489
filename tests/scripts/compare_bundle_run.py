#!/usr/bin/env python3
"""The test bundle's run against CTest's run of the same build, stage by stage.

    compare_bundle_run.py LEFT_OUT_TXT RESULTS_DIR STAGE=JUNIT_XML...

RESULTS_DIR is the bundle runner's results folder (STAGE.txt: outcome, time
and name of each test); JUNIT_XML is CTest's --output-junit of that stage.
The tests that the bundle leaves out (LEFT_OUT_TXT: not Windows programs)
are not counted on CTest's side. Each stage must count as many passed and
as many skipped tests in both runs; the tests whose outcome differs are
named. Exits 1 when a stage differs or a test failed in the bundle.
"""

import sys
import xml.etree.ElementTree as ET

CTEST = {"run": "passed", "fail": "failed", "notrun": "skipped"}


def ctest_outcomes(path, left_out):
    outcomes = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        name = case.get("name")
        if name in left_out:
            continue
        outcomes[name] = CTEST.get(case.get("status"), case.get("status"))
    return outcomes


def bundle_outcomes(path):
    outcomes = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            status, _seconds, name = line.rstrip("\n").split("\t", 2)
            outcomes[name] = status
    return outcomes


def count(outcomes, status):
    return sum(1 for s in outcomes.values() if s == status)


def main():
    left_out = set(open(sys.argv[1], encoding="utf-8").read().split())
    results = sys.argv[2]
    same = True
    for pair in sys.argv[3:]:
        stage, junit = pair.split("=", 1)
        ctest = ctest_outcomes(junit, left_out)
        bundle = bundle_outcomes(f"{results}/{stage}.txt")
        line = []
        for status in ("passed", "failed", "skipped"):
            line.append(f"{status} {count(bundle, status)}/{count(ctest, status)}")
        agree = all(count(bundle, s) == count(ctest, s) for s in ("passed", "skipped")) and not count(bundle, "failed")
        print(f"{stage}: bundle/ctest {', '.join(line)} -- {'same' if agree else 'DIFFERENT'}")
        for name in sorted(set(ctest) | set(bundle)):
            if ctest.get(name) != bundle.get(name):
                print(f"  {name}: ctest {ctest.get(name, 'absent')}, bundle {bundle.get(name, 'absent')}")
        same = same and agree
    sys.exit(0 if same else 1)


main()
