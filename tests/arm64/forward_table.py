#!/usr/bin/env python3
"""The forwarder's end-to-end table against the ARM64 programs, under the arm64 wine.

    tests/arm64/forward_table.py BUILD_DIR [WORK_DIR]

BUILD_DIR is the ARM64 build (build/windows-arm64): its forwarders
(forwarder/kiv-forward.exe, kiv-forward-gui.exe) and its test programs
(tests/arm64/kiv-arm64-probe.exe, kiv-arm64-runner.exe). The driver lays out
one kiv Home per case on the host, writes every case into one plan, runs the
plan in one session of the arm64 wine (scripts/arm64-wine runs the runner,
which starts each case and records its status and its output and error
bytes), and checks each result here: the exact diagnostic lines of the
refusals, the line as typed by the three splitters (the C runtime's,
CommandLineToArgvW and cmd.exe's echo), exit codes above 255, the depth
guard, the Job ending the tree when the forwarder is killed, and the
windowed forwarder's lines on a given standard error. Prints one line per
case, what the table cannot show there and why, and "N passed, N failed".
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))

CANNOT_INITIALIZE = "Cannot initialize portable command"
INVALID_NAME = "Invalid command entry name"
REGISTRY_INVALID = "Command registry is missing or invalid"
NOT_INSTALLED = "Command is disabled or no longer installed"
ESCAPES = "Command target escapes kiv Home"
MISSING = "Command program is missing or inaccessible"
BAD_PREFIX = "Invalid command argument prefix"
FILE_NOT_FOUND = "(Windows error 2: File not found.)"

# What the table cannot show under the arm64 wine, with the reason; the x64
# suite shows each of them under the x64 wine.
NOT_SHOWN = [
    ("Ctrl+C, Ctrl+Break and console close events",
     "the runner's children have no console of their own to send the events to under this wine"),
    ("the windowed forwarder's message box and session-end window",
     "the arm64 root has no display (no X server inside it)"),
    ("failures of the Job, the console handler, the wait and the Job's release, and running out of memory",
     "the system grants them here; no run can provoke them from outside"),
    ("starts through an 8.3 short name or a \\\\?\\ path",
     "the wine drive that holds the test Homes has no short names"),
]


def wine_path(host):
    return "Z:" + os.path.abspath(host).replace("/", "\\")


def json_string(text):
    out = '"'
    for c in text:
        out += "\\" + c if c in '"\\' else c
    return out + '"'


def entry(name, target, args=None):
    text = json_string(name) + ':{"target":' + json_string(target)
    if args is not None:
        text += ',"args":[' + ",".join(json_string(a) for a in args) + "]"
    return text + "}"


def commands(members):
    return '{"commands":{' + members + "}}"


def registry_for(target, args=None):
    return commands(entry("tool", target, args))


def diagnostic(message, detail="", cause=""):
    text = "kiv: " + message + (": " + detail if detail else "") + "\n"
    return text + ("kiv: Cause: " + cause + "\n" if cause else "")


def cut_line(line):
    """A diagnostic line cut as the forwarder cuts it: at most 2047 bytes,
    the line feed first to go, never in the middle of a UTF-8 character."""
    data = line.encode("utf-8")
    if len(data) <= 2047:
        return data
    cut = 2047
    while cut > 0 and (data[cut] & 0xC0) == 0x80:
        cut -= 1
    return data[:cut]


def hex_units(text):
    """A text's UTF-16 units in hex; unpaired surrogates stand as themselves."""
    units = []
    for c in text:
        o = ord(c)
        if o > 0xFFFF:
            o -= 0x10000
            units += [0xD800 + (o >> 10), 0xDC00 + (o & 0x3FF)]
        else:
            units.append(o)
    return "".join("%04x" % u for u in units)


def from_hex_units(text):
    if text == "-":
        return ""
    return "".join(chr(int(text[i:i + 4], 16)) for i in range(0, len(text), 4))


def rest_of(line):
    """The line after its first word, by the C runtimes' rule for argv[0]."""
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        if not quoted and c in " \t":
            return line[i:]
    return ""


class Table:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.forwarder = os.path.join(build, "forwarder", "kiv-forward.exe")
        self.windowed = os.path.join(build, "forwarder", "kiv-forward-gui.exe")
        self.probe = os.path.join(build, "tests", "arm64", "kiv-arm64-probe.exe")
        self.runner = os.path.join(build, "tests", "arm64", "kiv-arm64-runner.exe")
        self.report = os.path.join(build, "tests", "arm64", "kiv-arm64-report.exe")
        self.cases = []

    def home(self, label, registry, programs=("tools/p.exe",), exe="tool.exe", forwarder=None,
             forwarder_dir="data/cli-tools/forwarders"):
        root = os.path.join(self.work, label)
        shutil.rmtree(root, ignore_errors=True)
        path = os.path.join(root, forwarder_dir, exe)
        os.makedirs(os.path.dirname(path))
        shutil.copyfile(forwarder or self.forwarder, path)
        if registry is not None:
            with open(os.path.join(root, os.path.dirname(forwarder_dir), "state.json"), "wb") as f:
                f.write(registry.encode("utf-8") if isinstance(registry, str) else registry)
        for program in programs:
            target = os.path.join(root, program)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(self.probe, target)
        return root, path

    def add(self, label, program, tail="", check=None, depth=None, stderr=True, kill=None, first="tool"):
        self.cases.append(dict(label=label, program=program, line=first + tail, depth=depth, stderr=stderr,
                               kill=kill, check=check))

    def refusal(self, label, registry, expected, **home):
        _, forwarder = self.home(label, registry, **home)
        self.add(label, forwarder, check=lambda r, e=expected: expect_refusal(r, e))

    def plan(self):
        lines = []
        for c in self.cases:
            lines += ["case " + c["label"], "program " + wine_path(c["program"]), "line " + hex_units(c["line"])]
            if c["depth"] is not None:
                lines.append("depth " + c["depth"])
            if not c["stderr"]:
                lines.append("stderr none")
            if c["kill"]:
                lines.append("kill " + wine_path(c["kill"]))
            lines.append("run")
        return "\n".join(lines) + "\n"


def expect_refusal(result, expected):
    problems = []
    if result["err"] != (expected if isinstance(expected, bytes) else expected.encode("utf-8")):
        problems.append("error %r, expected %r" % (result["err"], expected))
    if result["status"] != 126:
        problems.append("status %d, expected 126" % result["status"])
    if result["out"]:
        problems.append("output %r, expected none" % result["out"])
    return problems


def seen(out):
    """What the probe showed: its line, its words by both splitters, its depth."""
    shown = {"line": None, "crt": None, "shell": None, "depth": None}
    for line in out.decode("ascii", "replace").splitlines():
        words = line.split(" ")
        if words[0] == "line":
            shown["line"] = from_hex_units(words[1])
        elif words[0] in ("crt", "shell"):
            shown[words[0]] = [from_hex_units(w) for w in words[2:]]
        elif words[0] == "depth":
            shown["depth"] = words[1]
    return shown


def expect_run(result, status=0, depth=None, line_rest=None, words=None, alone=None):
    problems = []
    if result["err"]:
        problems.append("error %r" % result["err"])
    if result["status"] != status:
        problems.append("status %d, expected %d" % (result["status"], status))
    s = seen(result["out"])
    if s["line"] is None:
        return problems + ["the probe did not run: %r" % result["out"]]
    if depth is not None and s["depth"] != depth:
        problems.append("depth %s, expected %s" % (s["depth"], depth))
    if line_rest is not None and rest_of(s["line"]) != from_hex_units(hex_units(line_rest)):
        problems.append("line %r, expected the rest %r" % (s["line"], line_rest))
    if words is not None:
        for splitter in ("crt", "shell"):
            if s[splitter] is None or s[splitter][1:] != words[splitter]:
                problems.append("%s words %r, expected %r" % (splitter, s[splitter], words[splitter]))
    return problems


# The tails of the line-as-typed cases: what the user typed after the name.
TAILS = [
    ("Nothing", ""),
    ("PlainWords", " a b c"),
    ("DoubledQuotesInsideQuotes", ' "a""b" c'),
    ("QuotesInsideWords", ' a"b c"d'),
    ("BackslashesBeforeQuotes", ' a\\"b "c\\\\" d\\\\\\"e f\\\\'),
    ("RunsOfBlanks", "   x \t\t y  \t"),
    ("AQuoteLeftOpen", ' "open x'),
    ("UnpairedSurrogates", " half\ud800 \udc00low"),
    ("PercentAndCaret", " %PATH% ^&a^b !x!"),
    ("BeyondAscii", " \u00e9t\u00e9 \U0001F600"),
]
PREFIX = ["-p", "two words", ""]


def build_table(t):
    stem64 = "a" * 64
    # Naming.
    _, fwd = t.home("UpperCaseFileName", commands(entry("git", "tools/p.exe")), exe="Git.EXE")
    t.add("UpperCaseFileName", fwd, first="Git", check=lambda r: expect_run(r))
    _, fwd = t.home("StemOf64Bytes", commands(entry(stem64, "tools/p.exe")), exe=stem64 + ".exe")
    t.add("StemOf64Bytes", fwd, first=stem64, check=lambda r: expect_run(r))
    t.refusal("StemOf65Bytes", commands(entry(stem64 + "a", "tools/p.exe")), diagnostic(INVALID_NAME),
              exe=stem64 + "a.exe")
    t.refusal("LeadingFullStop", commands(entry(".hidden", "tools/p.exe")), diagnostic(INVALID_NAME), exe=".hidden.exe")
    t.refusal("NonAscii", commands(entry("caf\u00e9", "tools/p.exe")), diagnostic(INVALID_NAME), exe="caf\u00e9.exe")

    # The registry.
    t.refusal("RegistryMissing", None, diagnostic(REGISTRY_INVALID, "", "failed to open the file " + FILE_NOT_FOUND))
    one_mib = registry_for("tools/p.exe")
    _, fwd = t.home("RegistryOfExactlyOneMiB", one_mib + " " * (1048576 - len(one_mib)))
    t.add("RegistryOfExactlyOneMiB", fwd, check=lambda r: expect_run(r))
    t.refusal("RegistryOneByteOverOneMiB", one_mib + " " * (1048577 - len(one_mib)),
              diagnostic(REGISTRY_INVALID, "", "the file exceeds the configured read limit"))
    t.refusal("RegistryNotJson", '{"commands": {"tool": ', diagnostic(REGISTRY_INVALID, "", "expected JSON value"))
    t.refusal("RegistryWithAComment", '{"commands": {} /* x */}',
              diagnostic(REGISTRY_INVALID, "", "expected comma or end of mapping"))
    t.refusal("RegistryWithATrailingComma", '{"commands": {},}',
              diagnostic(REGISTRY_INVALID, "", "trailing comma is disabled"))
    # Numbers no step reads, but which must fit.
    _, fwd = t.home("FloatsThatFit",
                    '{"version": 1.5, "max": 1.7976931348623157e308, "tiny": 4e-400, "commands": {' +
                    entry("tool", "tools/p.exe") + "}}")
    t.add("FloatsThatFit", fwd, check=lambda r: expect_run(r))
    t.refusal("FloatTooLarge", '{"version": 1.7976931348623159e308, "commands": {}}',
              diagnostic(REGISTRY_INVALID, "", "number does not fit double"))
    t.refusal("IntegerTooLarge", '{"version": 18446744073709551616, "commands": {}}',
              diagnostic(REGISTRY_INVALID, "", "integer does not fit int64 or uint64"))
    t.refusal("CommandsAsArray", '{"commands":[]}', diagnostic(REGISTRY_INVALID))
    members = ",".join(entry("cmd%d" % i, "tools/other.exe") for i in range(1, 1025))
    t.refusal("CommandsWith1025Members", commands(members + "," + entry("tool", "tools/p.exe")),
              diagnostic(REGISTRY_INVALID))
    t.refusal("EntryMissing", commands(entry("other", "tools/p.exe")), diagnostic(NOT_INSTALLED, "tool"))
    t.refusal("TargetNumber", commands('"tool":{"target":42}'), diagnostic(NOT_INSTALLED, "tool"))

    # The target's text, then its physical path.
    for label, text in [("DotDotLeavesHome", "../x.exe"), ("AbsoluteDrive", "C:\\x.exe"), ("DeviceName", "NUL"),
                        ("Stream", "tools/p.exe:payload"), ("ForwardersPrefix", "data/cli-tools/forwarders/tool.exe")]:
        t.refusal(label, registry_for(text), diagnostic(ESCAPES, "tool"))
    for label, text in [("HomeItself", "."), ("BinWithBackslashes", "data\\cli-tools\\bin\\p.exe"),
                        ("ForwarderItselfWithDotSlash", "./data/cli-tools/forwarders/tool.exe")]:
        t.refusal(label, registry_for(text), diagnostic(ESCAPES, text), programs=("data/cli-tools/bin/p.exe",))
    t.refusal("ProgramMissing", registry_for("tools/none.exe"),
              diagnostic(MISSING, "tools/none.exe", "failed to open the path for resolution " + FILE_NOT_FOUND))
    root, fwd = t.home("LinkToFileOutside", registry_for("tools/out.exe"), programs=())
    os.makedirs(os.path.join(root, "tools"))
    os.symlink(t.probe, os.path.join(root, "tools", "out.exe"))
    t.add("LinkToFileOutside", fwd, check=lambda r: expect_refusal(r, diagnostic(ESCAPES, "tools/out.exe")))
    shallow = os.path.join("/tmp", "kiv-arm64-shallow-%d" % os.getpid())
    shutil.rmtree(shallow, ignore_errors=True)
    os.makedirs(shallow)
    shutil.copyfile(t.forwarder, os.path.join(shallow, "tool.exe"))
    t.add("TooCloseToTheRoot", os.path.join(shallow, "tool.exe"),
          check=lambda r: expect_refusal(r, diagnostic(CANNOT_INITIALIZE)))

    # The 2047-byte cut: a missing program whose name runs past the line's
    # end, shifted so that the cut meets each byte of a 3-byte character.
    for lead in range(3):
        target = "tools/" + "a" * lead + "/".join(["\u20ac" * 80] * 10) + ".exe"
        label = "LongLineCut%d" % lead
        _, fwd = t.home(label, registry_for(target))
        first = cut_line(diagnostic(MISSING, target))

        def check(r, first=first):
            problems = []
            if not r["err"].startswith(first) or not r["err"][len(first):].startswith(b"kiv: Cause: "):
                problems.append("error %r, expected the cut line %r and a Cause line" % (r["err"][:80], first[-20:]))
            if len(first) > 2047 or first.endswith(b"\n"):
                problems.append("the expected line is not cut")
            return problems + ([] if r["status"] == 126 else ["status %d" % r["status"]])

        t.add(label, fwd, check=check)

    # Prefix arguments and the line as typed.
    t.refusal("PrefixOf65", registry_for("tools/p.exe", ["p"] * 65), diagnostic(BAD_PREFIX, "tools/p.exe"))
    root, plain = t.home("LineAsTyped", registry_for("tools/p.exe"))
    _, prefixed = t.home("LineAsTypedWithPrefix", registry_for("tools/p.exe", PREFIX))
    probe = os.path.join(root, "tools", "p.exe")
    for label, tail in TAILS:
        # The probe run alone, with the same tail, gives the words to expect.
        t.add("Alone" + label, probe, tail, first='"' + wine_path(probe) + '"', check=lambda r: [])
        t.add("Forwarded" + label, plain, tail, check=("same-as-alone", "Alone" + label, [], tail))
        t.add("Prefixed" + label, prefixed, tail, check=("same-as-alone", "Alone" + label, PREFIX, tail))
    fits = " " + "x" * 32000
    t.add("LineTooLong", plain, fits + "y" * 800,
          check=lambda r: expect_refusal(r, diagnostic("Command line is too long", "tools/p.exe",
                                                       "process command line is longer than the 32767 units "
                                                       "Windows takes")))
    cmd_root, cmd_fwd = t.home("CmdEcho", commands(entry("cmd", "tools/cmd.exe")), programs=(), exe="cmd.exe")
    os.makedirs(os.path.join(cmd_root, "tools"))
    shutil.copyfile(os.path.join(os.environ["KIV_ARM64_PREFIX"], "drive_c/windows/system32/cmd.exe"),
                    os.path.join(cmd_root, "tools", "cmd.exe"))
    for i, tail in enumerate([' /c echo a"b c"d', ' /c echo "x  y"   z', " /c echo \ta\t\tb  "]):
        t.add("CmdAlone%d" % i, os.path.join(cmd_root, "tools", "cmd.exe"), tail, first="cmd", check=lambda r: [])
        t.add("CmdForwarded%d" % i, cmd_fwd, tail, first="cmd", check=("same-bytes", "CmdAlone%d" % i))

    # A batch target gets the words split from the line, checked and quoted.
    root, batch = t.home("Batch", registry_for("tools/run.cmd"), programs=())
    os.makedirs(os.path.join(root, "tools"))
    with open(os.path.join(root, "tools", "run.cmd"), "wb") as f:
        f.write(b'@echo off\r\necho 1=[%1]\r\necho 2=[%2]\r\necho 3=[%3]\r\nexit /b 7\r\n')

    def batch_words(r):
        problems = [] if r["status"] == 7 else ["status %d, expected 7 (%r)" % (r["status"], r["err"])]
        for want in (b"1=[plain]", b'2=["two words"]', b'3=["x&echo INJECTED"]'):
            if want not in r["out"]:
                problems.append("output %r lacks %r" % (r["out"], want))
        return problems

    t.add("BatchWords", batch, ' plain "two words" "x&echo INJECTED"', check=batch_words)
    t.add("BatchRefusesPercent", batch, " %PATH%",
          check=lambda r: expect_refusal(r, diagnostic("Cannot start command program", "tools/run.cmd",
                                                       "batch program arguments cannot be passed safely")))
    t.add("BatchRefusesUnpairedSurrogate", batch, " fine half\ud800",
          check=lambda r: expect_refusal(r, diagnostic("Invalid Unicode argument or out of memory", "tools/run.cmd")))
    t.add("BatchTakes1024Words", batch, " a" * 1024, check=lambda r: [] if r["status"] == 7 else [str(r)[:200]])
    t.add("BatchRefuses1025Words", batch, " a" * 1025,
          check=lambda r: expect_refusal(r, diagnostic("Too many command arguments")))

    # Exit codes, all 32 bits.
    for code in (300, 0xC0000005, 0xFFFFFFFF):
        t.add("ExitCode%d" % code, plain, " --exit %d" % code, check=lambda r, c=code: expect_run(r, status=c))

    # The depth guard.
    for value, child in (("", "1"), ("0", "1"), ("3", "4"), ("03", "4")):
        t.add("Depth" + (value or "Empty"), plain, depth=value, check=lambda r, c=child: expect_run(r, depth=c))
    for value in ("4", "x", "123", "-1"):
        t.add("DepthRefused" + value, plain, depth=value,
              check=lambda r: expect_refusal(r, diagnostic("Recursive command forwarding refused", "tools/p.exe")))

    # The Job ends the tree when the forwarder is killed.
    pid_file = os.path.join(t.work, "killed.pid")
    if os.path.exists(pid_file):
        os.remove(pid_file)
    t.add("KilledForwarderEndsTheTree", plain, ' --pid "%s"' % wine_path(pid_file), kill=pid_file,
          check=lambda r: [] if r["gone"] == "yes" else ["the program outlived the forwarder: %s" % r["gone"]])

    # The diagnostic line's own formatting where invalid UTF-8 meets the
    # 2047-byte cut, which no registry can bring to a run (its texts are
    # valid UTF-8): the bytes of tests/forwarder/report_win_test.cpp.
    pad = b"a" * 2037
    details = [b"\x80" * 3000, pad + b"\xF0\x9F\x98\x80b", pad + b"\xFF\x80bbbb", pad + b"b\xE2bbbb"]
    expected = "".join((b"kiv: m: " + d)[:n].hex() + "\n" for d, n in zip(details, (2047, 2045, 2045, 2046)))
    t.add("ReportCutsInvalidUtf8", t.report, "",
          check=lambda r: [] if r["out"].decode("ascii", "replace") == expected else
          ["lines %r, expected %r" % (r["out"][:120], expected[:120])])

    # The windowed forwarder: a run, and its lines on a given standard error.
    _, gui = t.home("Windowed", registry_for("tools/p.exe"), forwarder=t.windowed)
    t.add("WindowedRuns", gui, " a --exit 300", check=lambda r: expect_run(r, status=300))
    _, gui_missing = t.home("WindowedRegistryMissing", None, forwarder=t.windowed)
    t.add("WindowedRegistryMissing", gui_missing,
          check=lambda r: expect_refusal(r, diagnostic(REGISTRY_INVALID, "", "failed to open the file " + FILE_NOT_FOUND)))


def parse_results(text):
    results, current = {}, None
    for line in text.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(" ")
        if key == "case":
            current = {"label": value}
        elif key == "status":
            current["status"] = int(value)
        elif key in ("out", "err"):
            current[key] = b"" if value == "-" else bytes.fromhex(value)
        elif key == "gone":
            current["gone"] = value
        elif key == "end":
            results[current["label"]] = current
    return results


def check_case(case, results):
    r = results.get(case["label"])
    if r is None:
        return ["no result"]
    check = case["check"]
    if callable(check):
        return check(r)
    alone = results.get(check[1])
    if alone is None:
        return ["no result for " + check[1]]
    if check[0] == "same-bytes":
        return [] if (r["out"], r["err"], r["status"]) == (alone["out"], alone["err"], alone["status"]) else \
            ["output %r, alone %r" % (r["out"], alone["out"])]
    _, _, prefix, tail = check
    s = seen(alone["out"])
    if s["crt"] is None or s["shell"] is None:
        return ["the probe alone showed %r" % alone["out"]]
    words = {k: prefix + s[k][1:] for k in ("crt", "shell")}
    prefix_text = "".join(" " + ('"%s"' % p if (not p or " " in p) else p) for p in prefix)
    return expect_run(r, line_rest=prefix_text + tail, words=words)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    work = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "tests", "arm64", "table"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    table = Table(build, work)
    build_table(table)
    plan = os.path.join(work, "plan.txt")
    with open(plan, "w", encoding="utf-8") as f:
        f.write(table.plan())
    # Wine's output to a file: its server and services, which outlive the
    # run, would hold a pipe open.
    log = os.path.join(work, "wine.log")
    with open(log, "wb") as out:
        run = subprocess.run([os.path.join(TREE, "scripts", "arm64-wine"), table.runner, wine_path(plan)],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=3600)
    if run.returncode != 0 or not os.path.exists(plan + ".out"):
        with open(log, "rb") as f:
            sys.stdout.write(f.read().decode("utf-8", "replace"))
        print("forward_table: the runner failed (status %d)" % run.returncode)
        return 1
    with open(plan + ".out", "rb") as f:
        results = parse_results(f.read())
    passed = failed = 0
    for case in table.cases:
        problems = check_case(case, results)
        if problems:
            failed += 1
            print("FAILED %s: %s" % (case["label"], "; ".join(problems)))
        else:
            passed += 1
            print("ok     %s" % case["label"])
    print("\nNot shown under the arm64 wine:")
    for what, why in NOT_SHOWN:
        print("  %s: %s" % (what, why))
    print("\n%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
