#!/usr/bin/env python3
"""The test bundle's list (tests.json) from the build's own CTest list.

    make_list.py SHOW_ONLY_JSON BUILD_DIR EMULATOR TIMEOUT OUT_JSON LEFT_OUT_TXT [STAGE=LABELS=PROGRAMS]...

SHOW_ONLY_JSON is `ctest --show-only=json-v1` of the Windows build. Every
test whose command runs a Windows program of the build through EMULATOR
goes into OUT_JSON with its arguments and the properties that the runner
(run-tests.exe) honours, paths relative to the build directory; the others
(tests of the host's scripts) are named in LEFT_OUT_TXT. A property the
runner does not know stops the packing, so that no test runs in the bundle
otherwise than under CTest. TIMEOUT is the test preset's time limit, which
CTest gives a test without one of its own.
"""

import json
import os
import sys

# CTest properties and what the runner calls them; the value's form.
KNOWN = {
    "LABELS": ("labels", "list"),
    "RESOURCE_LOCK": ("locks", "list"),
    "RUN_SERIAL": ("serial", "bool"),
    "TIMEOUT": ("timeout", "number"),
    "SKIP_REGULAR_EXPRESSION": ("skip", "list"),
    "PASS_REGULAR_EXPRESSION": ("pass", "list"),
    "FAIL_REGULAR_EXPRESSION": ("fail", "list"),
    "SKIP_RETURN_CODE": ("skip_code", "number"),
    "WILL_FAIL": ("will_fail", "bool"),
    "ENVIRONMENT": ("environment", "list"),
    "WORKING_DIRECTORY": ("directory", "path"),
}
# Properties that change nothing in a run of its own: CTest's scheduling
# hints.
IGNORED = {"COST", "PROCESSORS"}


def fail(message):
    sys.exit("make_list.py: " + message)


def as_list(value):
    return value if isinstance(value, list) else [value]


def truth(value):
    return str(value).upper() in ("1", "ON", "YES", "TRUE", "Y")


def relative(path, build, what):
    path = os.path.normpath(path)
    if os.path.commonpath([path, build]) != build:
        fail(f"{what}: {path} is outside the build directory")
    return os.path.relpath(path, build).replace(os.sep, "/")


def entry(test, build):
    command = test.get("command") or []
    name = test["name"]
    e = {"name": name, "program": relative(command[1], build, name), "args": command[2:]}
    for arg in e["args"]:
        if build in arg:
            fail(f"{name}: an argument names the build directory: {arg}")
    for prop in test.get("properties", []):
        key, value = prop["name"], prop["value"]
        if key in IGNORED:
            continue
        if key not in KNOWN:
            fail(f"{name}: the runner does not know the property {key}; teach tests/bundle/ about it")
        field, form = KNOWN[key]
        if form == "list":
            e[field] = [str(v) for v in as_list(value)]
        elif form == "bool":
            e[field] = truth(value)
        elif form == "number":
            e[field] = float(value) if "." in str(value) else int(value)
        else:
            e[field] = relative(value, build, name)
    for setting in e.get("environment", []):
        if build in setting:
            fail(f"{name}: its environment names the build directory: {setting}")
    return e


def main():
    if len(sys.argv) < 7:
        fail("usage: make_list.py SHOW_ONLY_JSON BUILD_DIR EMULATOR TIMEOUT OUT_JSON LEFT_OUT_TXT [STAGE=LABELS=PROGRAMS]...")
    show, build, emulator, timeout, out, left_out = sys.argv[1:7]
    build = os.path.normpath(os.path.abspath(build))
    emulator = os.path.normpath(os.path.abspath(emulator))
    with open(show, encoding="utf-8") as f:
        listing = json.load(f)
    tests, others = [], []
    for test in listing["tests"]:
        command = test.get("command") or []
        windows = (len(command) >= 2 and os.path.normpath(command[0]) == emulator
                   and command[1].lower().endswith(".exe"))
        if windows:
            tests.append(entry(test, build))
        else:
            others.append(test["name"])
    if not tests:
        fail("the build lists no Windows test")
    stages = []
    for stage in sys.argv[7:]:
        name, labels, programs = stage.split("=", 2)
        stages.append({"name": name, "labels": labels, "programs": programs})
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"timeout": int(timeout), "stages": stages, "tests": tests}, f, indent=1)
        f.write("\n")
    with open(left_out, "w", encoding="utf-8") as f:
        f.writelines(name + "\n" for name in others)
    print(f"{len(tests)} tests listed; left out (not a Windows program): {', '.join(others) or 'none'}")


main()
