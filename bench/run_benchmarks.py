#!/usr/bin/env python3
"""Runs every benchmark of bench/ against its peer and prints one table.

Each row is measured as interleaved pairs: one run of our program, then one
of its peer, again and again, so that the load of a shared machine falls on
both. A pair gives one ratio; the row shows the median ratio and the spread
(lowest to highest). Each round starts a benchmark program once and runs all
of that program's rows in it, so the program's set-up (large input files, a
web server) is paid once a round; the largest generated inputs are kept in a
directory of the runner's (KDL_BENCH_INPUT_DIR) and made only in the first.

    bench/run_benchmarks.py BUILD_DIR RESULTS_FILE [--quick] [--pairs N]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Row:
    """One line of the table: our benchmark against the peer's."""

    area: str
    program: str  # a program in BUILD_DIR/bench, or "" when not measured yet
    # The benchmark's name and arguments (and "/threads:N" where it runs several), without
    # the iteration, time and repetition settings, which the programs choose.
    ours: str
    peer: str
    unit: str
    # Turns real seconds per iteration into the figure shown in `unit`.
    figure: Callable[[float], float]
    goal: str  # "<= 1.10" or ">= 1.0"
    # True when a higher figure is better (throughput): the ratio is then ours / peer in
    # throughput, which is peer / ours in time.
    higher_is_better: bool = False
    extra_args: list = field(default_factory=list)
    quick_args: list = field(default_factory=list)
    why_not_measured: str = ""


def ms(s):
    return s * 1e3


def us(s):
    return s * 1e6


def ns(s):
    return s * 1e9


def mb_per_s(nbytes):
    return lambda s: nbytes / s / 1e6


def mevents_per_s(events):
    return lambda s: events / s / 1e6


ROWS = [
    Row("page through the engine (50-field form)", "page_flow_bench", "BM_PageThroughEngine",
        "BM_ScreenProgramDirectly", "ms/page", ms, "<= 1.10"),
    Row("engine exchange (put then get)", "exchange_bench", "BM_EngineExchange",
        "BM_BareSocketExchange", "us", us, "<= 1.30"),
    Row("protocol item, 16 MiB (put)", "request_size_bench", "BM_EnginePutValue/16777216",
        "BM_BarePutValue/16777216", "ms", ms, "<= 2"),
    Row("root exchange p99, 200 slow connections of another user / quiet", "engine_load_bench",
        "BM_RootExchangeP99Attacked", "BM_RootExchangeP99Quiet", "ms", ms, "<= 2"),
    # 200 clients, 10 put-then-get exchanges each, per run.
    Row("200 clients putting, checkpoint on / off", "engine_load_bench",
        "BM_Put200Checkpoint", "BM_Put200NoCheckpoint", "exchanges/s", lambda s: 2000 / s,
        ">= 0.8", higher_is_better=True),
    Row("fast-trace event, 1 thread, burst, 16 B", "tracing_bench",
        "BM_EventBurst/16/threads:1",
        "BM_ClockGettime/threads:1", "ns", ns, "<= 1.5"),
    # Both run 2^20 events a thread into the files, 8 threads against 1: the figures are
    # 8 * 2^20 events over each one's time, so the peer's is 8 times one thread's rate.
    Row("fast-trace, 8 threads, sustained / linear", "tracing_bench",
        "BM_EventsToFile/threads:8", "BM_EventsToFile/threads:1", "Mevents/s",
        mevents_per_s(8 << 20), ">= 0.9", higher_is_better=True),
    Row("byte-locator 1 GiB, 4 KiB pages", "hostutils_bench",
        "BM_ByteLocator_4KiBPieces", "BM_Grep_4KiBPieces",
        "ms", ms, "<= 0.5"),
    Row("byte-locator 1 GiB, 2 MiB pages", "hostutils_bench",
        "BM_ByteLocator_2MiBPieces",
        "BM_Grep_2MiBPieces", "ms", ms, "<= 0.5"),
    Row("s-record-writer 64 MiB", "hostutils_bench", "BM_SRecordWriter",
        "BM_Objcopy", "ms", ms, "<= 0.2"),
    Row("mark-filter 512 MiB", "targetutils_bench",
        "BM_Extract/mark_filter", "BM_Extract/cat",
        "ms", ms, "<= 1.5"),
    Row("MD5 8 KiB", "accounts_bench", "BM_Md5_Ours/8192",
        "BM_Md5_OpenSSL/8192", "MB/s", mb_per_s(8192), ">= 1.0",
        higher_is_better=True),
    Row("web-cli 100 MiB", "webcli_bench", "BM_WebCli_BigFile",
        "BM_Curl_BigFile", "ms", ms, "<= 0.9"),
    Row("web-cli 1,000 small files", "webcli_bench",
        "BM_WebCli_SmallFiles", "BM_Curl_SmallFiles",
        "ms/file", None, "<= 1.0"),
    Row("web-cli 1 GiB", "webcli_bench", "BM_WebCli_1GiBFile",
        "BM_Curl_1GiBFile", "ms", ms, "<= 1.0"),
    Row("browser page through lighttpd, gateway, engine", "installer_bench.sh", "engine",
        "direct", "ms/page", ms, "<= 1.2"),
    Row("page parse+fill+rebuild, 1.1 MB form", "forms_bench", "BM_OurFullCycle",
        "BM_Libxml2Parse", "ms", ms, "<= 0.4"),
]

# How many files the small-files row fetches with each tool (full / quick).
SMALL_FILES = {False: 1000, True: 100}


def goal_met(ratio, goal):
    op, limit = goal.split()
    return ratio <= float(limit) if op == "<=" else ratio >= float(limit)


SETTINGS = re.compile(r"/(iterations|min_time|repeats|min_warmup_time):[^/]*|/(real|manual)_time")


def short_name(name):
    """A run name without its iteration, time and repetition settings."""
    return SETTINGS.sub("", name)


def seconds_by_name(report):
    """Real seconds per iteration of each benchmark in a Google Benchmark JSON
    report: the median of the repetitions where there are any."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    result = {}
    for b in report.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = short_name(b.get("run_name", b["name"]))
        seconds = b["real_time"] * scale[b["time_unit"]]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                result[name] = seconds
        elif name not in result or b.get("repetitions", 1) <= 1:
            result.setdefault(name, seconds)
    return result


# Large generated inputs are made once and kept here for every round (the
# programs that make them look at KDL_BENCH_INPUT_DIR); removed at the end.
INPUT_DIR = None


def program_env(quick):
    env = dict(os.environ, KDL_BENCH_QUICK="1" if quick else "0")
    if INPUT_DIR:
        env["KDL_BENCH_INPUT_DIR"] = INPUT_DIR
    return env


def run_program(build, program, rows, quick, log):
    """One round of a Google Benchmark program: every row's ours, then peer."""
    names = [n for r in rows for n in (r.ours, r.peer)]
    pattern = "^(" + "|".join(re.escape(n.split("/threads:")[0]) for n in names) + ")(/|$)"
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = [os.path.join(build, "bench", program), "--benchmark_filter=" + pattern,
                "--benchmark_out=" + out.name, "--benchmark_out_format=json"]
        if program == "webcli_bench":
            args.append("--small_files=%d" % SMALL_FILES[quick])
        done = subprocess.run(args, stdout=log, stderr=subprocess.STDOUT, cwd=build,
                              env=program_env(quick))
        try:
            with open(out.name) as f:
                report = json.load(f)
        except (OSError, ValueError):
            report = {}
    if done.returncode != 0:
        print("  %s exited with status %d (see %s)" % (program, done.returncode, log.name),
              file=sys.stderr)
    return seconds_by_name(report)


def run_installer(build, quick, log):
    """One round of the installer benchmark: seconds per page, engine and direct."""
    with tempfile.NamedTemporaryFile(mode="r") as rounds:
        env = dict(os.environ, KDL_BENCH_ROUNDS_OUT=rounds.name)
        seconds = "1" if quick else "3"
        done = subprocess.run([os.path.join(ROOT, "bench", "installer_bench.sh"), build, seconds,
                               "1"], stdout=log, stderr=subprocess.STDOUT, env=env)
        line = rounds.read().split()
    if done.returncode != 0 or len(line) < 2:
        return {}
    engine_rps, direct_rps = float(line[0]), float(line[1])
    return {"engine": 1 / engine_rps, "direct": 1 / direct_rps}


def measure(build, quick, pairs, log):
    """Ours and peer seconds of every measured row, `pairs` rounds each."""
    samples = {id(r): [] for r in ROWS}
    programs = []
    for r in ROWS:
        if r.program and r.program not in programs:
            programs.append(r.program)
    for round_no in range(pairs):
        for program in programs:
            rows = [r for r in ROWS if r.program == program]
            started = time.monotonic()
            if program.endswith(".sh"):
                found = run_installer(build, quick, log)
            elif os.access(os.path.join(build, "bench", program), os.X_OK):
                found = run_program(build, program, rows, quick, log)
            else:
                found = {}
            for r in rows:
                if r.ours in found and r.peer in found:
                    samples[id(r)].append((found[r.ours], found[r.peer]))
            print("  round %d/%d: %s (%.0f s)" % (round_no + 1, pairs, program,
                                                 time.monotonic() - started), file=sys.stderr)
    return samples


def row_result(r, pairs_measured, quick):
    figure = r.figure
    if figure is None:  # per file of the small-files row
        n = SMALL_FILES[quick]
        figure = lambda s: s * 1e3 / n  # noqa: E731
    result = {"area": r.area, "ours": None, "peer": None, "unit": r.unit, "ratio": None,
              "goal": r.goal, "met": None}
    if not pairs_measured:
        result["note"] = r.why_not_measured or "not measured (benchmark missing or failed)"
        return result
    ratios = [(p / o if r.higher_is_better else o / p) for o, p in pairs_measured]
    result.update(
        ours=round(figure(statistics.median(o for o, _ in pairs_measured)), 4),
        peer=round(figure(statistics.median(p for _, p in pairs_measured)), 4),
        ratio=round(statistics.median(ratios), 3),
        spread=[round(min(ratios), 3), round(max(ratios), 3)],
        pairs=len(ratios))
    result["met"] = goal_met(result["ratio"], r.goal)
    return result


def print_table(results):
    head = ("area", "ours", "peer", "unit", "ratio", "spread", "goal", "met")
    lines = []
    for x in results:
        if x["ratio"] is None:
            lines.append((x["area"], "-", "-", x["unit"], "-", x["note"], x["goal"], "not measured"))
        else:
            lines.append((x["area"], "%.4g" % x["ours"], "%.4g" % x["peer"], x["unit"],
                          "%.3f" % x["ratio"], "%.2f-%.2f" % tuple(x["spread"]), x["goal"],
                          "yes" if x["met"] else "NO"))
    widths = [max(len(str(line[i])) for line in [head] + lines) for i in range(len(head))]
    for line in [head] + lines:
        print("  ".join(str(c).ljust(w) if i == 0 or i == 5 else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(line, widths))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("results")
    parser.add_argument("--quick", action="store_true", help="fewer, shorter runs (minutes)")
    parser.add_argument("--pairs", type=int, default=None, help="pairs per row (at least 5)")
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    pairs = max(5, options.pairs or (5 if options.quick else 7))
    log_path = os.path.join(options.build, "bench-log.txt")
    global INPUT_DIR
    with tempfile.TemporaryDirectory(prefix="kdl-bench-inputs-") as INPUT_DIR, \
            open(log_path, "w") as log:
        samples = measure(options.build, options.quick, pairs, log)
    results = [row_result(r, samples[id(r)], options.quick) for r in ROWS]
    print_table(results)
    os.makedirs(os.path.dirname(os.path.abspath(options.results)), exist_ok=True)
    with open(options.results, "w") as f:
        for x in results:
            f.write(json.dumps(x) + "\n")
    print("\n%d-pair medians; rows as JSON lines in %s; the programs' output in %s" %
          (pairs, options.results, log_path))


if __name__ == "__main__":
    main()
