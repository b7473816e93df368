#!/usr/bin/python3
"""The body of bench/scan-throughput.sh (its header says what it measures)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402

TARGETS = (
    # (what, key, operator, limit): checked on the usr corpus
    ("clamscan / q8scan, wall time", "clam_ratio", ">=", 20.0),
    ("q8scan / one-pattern grep, wall time", "grep_ratio", "<=", 1.5),
    ("q8scan CPU / q8scan helpers off CPU", "cpu_ratio", "<=", 1.2),
    ("q8scan start-up with the compiled data, s", "startup", "<=", 0.15),
    ("q8scan peak memory, MB", "rss_mb", "<=", 120.0),
)
# With BENCH_BEFORE: checked on every corpus measured.
BEFORE_TARGET = ("q8scan / the build before, wall time", "before_ratio", "<=", 1.1)


def fail(message, status=2):
    print("scan-throughput: " + message, file=sys.stderr)
    sys.exit(status)


def load_line():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    pressure = ""
    try:
        with open("/proc/pressure/cpu") as f:
            some = f.readline().split()
        pressure = ", CPU pressure (some, 60 s) %s%%" % some[2].split("=")[1]
    except OSError:
        pass
    return "load average %s %s %s%s" % (one, five, fifteen, pressure)


class Tool:
    """One measured command and what it must find."""

    def __init__(self, name, argv, ok_status, parse, expected):
        self.name = name
        self.argv = argv
        self.ok_status = ok_status
        self.parse = parse          # output text -> {path: name or None}
        self.expected = expected    # {path: name or None}
        self.wall, self.cpu, self.rss = [], [], []


def parse_q8scan(text):
    found, path = {}, None
    for line in text.splitlines():
        if line.startswith("Infected Virus Path: "):
            path = line[len("Infected Virus Path: "):]
            found[path] = "?"
        elif line.startswith("Scan Result - Virus Name  : ") and path is not None:
            found[path] = line.split("] ", 1)[1] if "] " in line else "?"
            path = None
    return found


def parse_clamscan(text):
    found = {}
    for line in text.splitlines():
        if not line.endswith(" FOUND"):
            continue
        path, name = line[:-len(" FOUND")].rsplit(": ", 1)
        if name.endswith(".UNOFFICIAL"):
            name = name[:-len(".UNOFFICIAL")]
        found[path] = name
    return found


def parse_grep(text):
    return {line: None for line in text.splitlines() if line}


def read_tree(tree):
    """Every file of tree read once, so that every tool reads it from the page cache."""
    for root, _, names in os.walk(tree):
        for n in names:
            with open(os.path.join(root, n), "rb") as f:
                while f.read(1 << 20):
                    pass


def check(expected, found):
    """The differences between what a tool reported (found) and the planted set
    (expected: path to name, or None when the tool reports no name), as lines."""
    problems = []
    for path, name in sorted(expected.items()):
        if path not in found:
            problems.append("missed      %s (%s)" % (path, name or "planted"))
        elif name is not None and found[path] != name:
            problems.append("wrong name  %s: %s, planted %s" % (path, found[path], name))
    for path in sorted(set(found) - set(expected)):
        problems.append("false alarm %s (%s)" % (path, found[path] or "reported"))
    return problems


def run(tool, cpus, work, label):
    """One run: its wall, CPU and peak memory; exits when its findings are not the planted set."""
    out_path = os.path.join(work, "out-" + tool.name)
    time_path = os.path.join(work, "time-" + tool.name)
    with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
        status = subprocess.call(["/usr/bin/time", "-f", "%e %U %S %M", "-o", time_path,
                                  "taskset", "-c", cpus] + tool.argv, stdout=out, stderr=err)
    with open(time_path) as f:
        fields = f.read().split()[-4:]
    if status not in tool.ok_status:
        with open(out_path + ".err", errors="replace") as f:
            fail("%s exited with %d (%s): %s" % (tool.name, status, label, f.read()[-2000:]))
    with open(out_path, errors="surrogateescape") as f:
        found = tool.parse(f.read())
    problems = check(tool.expected, found)
    if problems:
        print("\nFAILED: %s (%s) did not find exactly the planted set: %d difference(s)"
              % (tool.name, label, len(problems)))
        for p in problems[:20]:
            print("  " + p)
        if len(problems) > 20:
            print("  (%d more)" % (len(problems) - 20))
        sys.exit(1)
    wall, user, system, rss_kb = float(fields[0]), float(fields[1]), float(fields[2]), int(fields[3])
    return wall, user + system, rss_kb / 1024


def engine_dir(build, work, name, data, helpers):
    """An install tree holding the build's engine with the given signature data."""
    inst = os.path.join(work, "inst-" + name)
    oxa = os.path.join(inst, "system", "oxa")
    shutil.rmtree(inst, ignore_errors=True)
    os.makedirs(oxa)
    src = os.path.join(build, "system", "oxa")
    for f in ("oxa_mmgr.so", "moduler.scd", "optionx.scd", "oxa_mmgr.cfg"):
        shutil.copy(os.path.join(src, f), oxa)
    if not helpers:
        # A plain-text engine configuration with the read-ahead helpers off.
        with open(os.path.join(oxa, "oxa_mmgr.cfg"), "w") as f:
            f.write("read_ahead_threads = 0\n")
    shutil.copy(data, os.path.join(oxa, "oxa_sig.dat"))
    for f in os.listdir(oxa):
        os.chmod(os.path.join(oxa, f), 0o755 if f.endswith(".so") else 0o644)
    conf = os.path.join(work, "install-%s.conf" % name)
    with open(conf, "w") as f:
        f.write("InstallPath=%s\n" % inst)
    return conf, oxa


def median(values):
    return statistics.median(values)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    cpus = os.environ.get("BENCH_CPUS", "0-3")
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    corpora = os.environ.get("BENCH_CORPORA", "synthetic usr " + " ".join(
        "archives-" + kind for kind, _ in corpus.ARCHIVE_SETS)).split()
    q8_data = os.environ.get("BENCH_Q8_DATA")
    before = os.environ.get("BENCH_BEFORE")
    if runs < 3:
        fail("BENCH_RUNS must be at least 3")
    q8scan = os.path.join(build, "bin", "q8scan")
    if not os.access(q8scan, os.X_OK):
        fail("missing %s (build first)" % q8scan)
    for tool in ("taskset", "clamscan", "grep"):
        if shutil.which(tool) is None:
            fail("missing %s" % tool)
    if not os.access("/usr/bin/time", os.X_OK):
        fail("missing /usr/bin/time (Debian package time)")
    if q8_data and not os.path.isfile(q8_data):
        fail("BENCH_Q8_DATA: no such file %s" % q8_data)
    if before:
        before = os.path.abspath(before)
        if not os.access(os.path.join(before, "bin", "q8scan"), os.X_OK):
            fail("BENCH_BEFORE: missing %s/bin/q8scan (build it first)" % before)

    keep = os.environ.get("BENCH_DIR")
    work = os.path.abspath(keep) if keep else tempfile.mkdtemp(prefix="q8-scan-bench.")
    os.makedirs(work, exist_ok=True)
    try:
        status = measure(build, work, q8scan, cpus, runs, corpora, q8_data, before)
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


def measure(build, work, q8scan, cpus, runs, corpora, q8_data, before=None):
    print("scan throughput: q8scan (stand-in engine) against clamscan and grep -F; every command pinned to "
          "processors %s; %d counted runs each after one warm-up round, tools interleaved in a rotating order"
          % (cpus, runs))
    print("machine: %d processors; at the start: %s" % (os.cpu_count(), load_line()))
    for name in corpora:
        corpus.build(work, name)
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    summary = {}
    for name in corpora:
        base = os.path.join(work, name)
        with open(os.path.join(base, "info.txt")) as f:
            files, folders, single, size = (int(x) for x in f.read().split())
        tree, sig = os.path.join(base, "tree"), os.path.join(base, "sig")
        expected = {}
        with open(os.path.join(base, "expected.tsv")) as f:
            for line in f:
                path, signame, kind = line.rstrip("\n").split("\t")
                expected[path] = (signame, kind)
        data = q8_data or os.path.join(sig, "oxa_sig.dat")
        confs, first = {}, {}
        variants = [("helpers", True, build), ("1t", False, build)]
        if before:
            variants.append(("before", True, before))
        for variant, helpers, which in variants:
            conf, oxa = engine_dir(which, work, "%s-%s" % (name, variant), data, helpers)
            confs[variant] = conf
        # The engine keeps the compiled form of a data file only once the file
        # has not changed for 2 s (a write in the same timestamp tick could
        # otherwise go unseen): the first start comes after that.
        time.sleep(2.5)
        for variant, _, which in variants:
            rusage_path = os.path.join(work, "first-%s-%s" % (name, variant))
            subprocess.check_call(["/usr/bin/time", "-f", "%e %M", "-o", rusage_path, "taskset", "-c", cpus,
                                   os.path.join(which, "bin", "q8scan"), "-s", "-f", confs[variant], empty],
                                  stdout=subprocess.DEVNULL)
            with open(rusage_path) as f:
                first[variant] = f.read().split()[-2:]
            image = os.path.join(work, "inst-%s-%s" % (name, variant), "system", "oxa", "oxa_sig.dat.cache")
            if not os.path.isfile(image):
                fail("q8scan left no compiled signature data in %s" % image)
        q8_expected = {p: n for p, (n, _) in expected.items()}
        clam_expected = {p: n.replace("-", ".") for p, (n, _) in expected.items()}
        grep_expected = {p: None for p, (_, k) in expected.items() if k == "eicar"}
        clamtmp = os.path.join(work, "clamtmp-" + name)
        os.makedirs(clamtmp, exist_ok=True)
        # The archives corpus is q8scan's alone (clamscan and grep name the
        # archive where q8scan names the member; clamscan would take hours).
        q8_only = name.startswith("archives")
        tools = [
            Tool("q8scan", [q8scan, "-s", "-f", confs["helpers"], tree], {0}, parse_q8scan, q8_expected),
            Tool("q8scan-helpers-off", [q8scan, "-s", "-f", confs["1t"], tree], {0}, parse_q8scan, q8_expected),
            # clamscan exits 1 when it found something (it always should here).
            # HTML is read as it is: clamscan's HTML normaliser would match the
            # byte signatures against the normalised text alone and miss
            # patterns planted in an HTML file.
            Tool("clamscan", ["clamscan", "-r", "--no-summary", "--infected", "--scan-html=no", "--tempdir=" + clamtmp,
                              "-d", os.path.join(sig, "bench.ndb"), "-d", os.path.join(sig, "bench.hdb"), tree],
                 {1}, parse_clamscan, clam_expected),
            Tool("grep-one-pattern", ["grep", "-rlF", "-f", os.path.join(sig, "eicar.txt"), tree], {0}, parse_grep,
                 grep_expected),
            Tool("q8scan-start-up", [q8scan, "-s", "-f", confs["helpers"], empty], {0}, parse_q8scan, {}),
        ]
        if q8_only:
            tools = tools[:2]
        if before:
            # The build before, with the same signatures and helpers, in the
            # same rotation: its ratio is the change's cost.
            tools.append(Tool("q8scan-before", [os.path.join(before, "bin", "q8scan"), "-s", "-f", confs["before"], tree],
                              {0}, parse_q8scan, q8_expected))
        read_tree(tree)
        print("\ncorpus %s: %d files in %d folders (%d holding one file), %.0f MB; %d planted detections "
              "(%d of them the EICAR string%s)"
              % (name, files, folders, single, size / 1e6, len(expected), len(grep_expected),
                 ", members of archives" if q8_only else ", found by the one-pattern grep"))
        print("  q8scan's first start, which compiles: %s s, %d MB" % (first["helpers"][0], int(first["helpers"][1]) // 1024))
        ratios = {"clam_ratio": [], "grep_ratio": [], "cpu_ratio": [], "before_ratio": [], "before_cpu_ratio": []}
        for r in range(-1, runs):
            k = (r + 1) % len(tools)
            order = tools[k:] + tools[:k]
            this = {}
            for tool in order:
                label = "warm-up" if r < 0 else "run %d" % (r + 1)
                wall, cpu, rss = run(tool, cpus, work, label)
                this[tool.name] = (wall, cpu)
                if r >= 0:
                    tool.wall.append(wall)
                    tool.cpu.append(cpu)
                    tool.rss.append(rss)
            if r >= 0:
                q8 = this["q8scan"]
                if not q8_only:
                    ratios["clam_ratio"].append(this["clamscan"][0] / q8[0])
                    ratios["grep_ratio"].append(q8[0] / this["grep-one-pattern"][0])
                ratios["cpu_ratio"].append(q8[1] / this["q8scan-helpers-off"][1])
                if before:
                    ratios["before_ratio"].append(q8[0] / this["q8scan-before"][0])
                    ratios["before_cpu_ratio"].append(q8[1] / this["q8scan-before"][1])
        print("  %-22s %9s %9s %9s %9s   %s" % ("tool", "wall s", "MB/s", "CPU s", "peak MB", "found"))
        for tool in tools:
            w = median(tool.wall)
            rate = "%9.0f" % (size / w / 1e6) if tool.name != "q8scan-start-up" else "%9s" % "-"
            print("  %-22s %9.3f %s %9.3f %9.1f   %s" % (tool.name, w, rate, median(tool.cpu), max(tool.rss),
                                                     "%d of %d, no other file" % (len(tool.expected), len(tool.expected))))
        figures = {k: median(v) for k, v in ratios.items() if v}
        figures["rss_mb"] = max(tools[0].rss + tools[1].rss)
        if q8_only:
            print("  medians of the ratios of each round: q8scan CPU / helpers off %.2f" % figures["cpu_ratio"])
        else:
            figures["startup"] = median(tools[4].wall)
            print("  medians of the ratios of each round: clamscan / q8scan %.1f, q8scan / grep %.2f, "
                  "q8scan CPU / helpers off %.2f" % (figures["clam_ratio"], figures["grep_ratio"], figures["cpu_ratio"]))
        if before:
            print("  q8scan / the build before: wall %.3f, CPU %.3f (medians of each round's ratio; rounds: %s)"
                  % (figures["before_ratio"], figures["before_cpu_ratio"],
                     " ".join("%.3f" % r for r in ratios["before_ratio"])))
        summary[name] = figures
    print("\nat the end: %s" % load_line())
    status = 0
    if before:
        what, key, op, limit = BEFORE_TARGET
        print("\ntarget against the build before (%s), every corpus:" % before)
        for name, figures in summary.items():
            value = figures[key]
            ok = value <= limit
            if not ok:
                status = 1
            print("  %-46s %9.3f  (target %s %g)  %s" % ("%s, %s" % (what, name), value, op, limit,
                                                          "met" if ok else "MISSED"))
    if "usr" not in summary:
        print("(targets apply to the usr corpus, not measured)")
        return status
    print("\ntargets, usr corpus (100,000 byte patterns + 100,000 MD5 signatures):")
    for what, key, op, limit in TARGETS:
        value = summary["usr"][key]
        ok = value >= limit if op == ">=" else value <= limit
        if not ok:
            status = 1
        print("  %-46s %9.3f  (target %s %g)  %s" % (what, value, op, limit, "met" if ok else "MISSED"))
    return status


if __name__ == "__main__":
    main()
