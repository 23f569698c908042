#!/usr/bin/env python3
"""korven-survey over the corpus modules copied to FILES files in one tree.

Survey: `korven-survey --json TREE` against reading every byte of the same
files once, `find TREE -type f -print0 | xargs -0 -P$(nproc) cat`. Goal:
the survey takes less time (ratio below 1).

Apply: `korven-survey --apply --json TREE` against korven run once per
file, `find TREE -type f -print0 | xargs -0 -n1 -P$(nproc) korven`, each
on a fresh copy of the tree (made and flushed untimed). Goal: at least as
fast (ratio at most 1).

Runs are interleaved, round after round; every program's input is
/dev/null and its output goes to /dev/null. Prints the medians and ratios."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
CORPUS_CACHE = os.path.join(ROOT, "build", "test", "corpus-cache")
FILES = 2000
RUNS = 5
CAT = 'find "$1" -type f -print0 | xargs -0 -P"$2" cat'
KORVEN = 'find "$1" -type f -print0 | xargs -0 -n1 -P"$2" "$3"'


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "korven", "korven-survey"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "korven"), os.path.join(BUILD, "korven-survey")


def corpus_modules():
    if not os.path.exists(os.path.join(CORPUS_CACHE, "complete")):
        fetched = subprocess.run([os.path.join(ROOT, "tests", "corpus", "fetch"), CORPUS_CACHE],
                                 stdout=subprocess.DEVNULL)
        if fetched.returncode != 0:
            return []
    folder = os.path.join(CORPUS_CACHE, "modules")
    return sorted(os.path.join(folder, name) for name in os.listdir(folder))


def timed(argv):
    """Wall seconds and exit status of one run, input and output /dev/null."""
    with open(os.devnull, "rb") as null_in, open(os.devnull, "wb") as null_out:
        start = time.perf_counter()
        status = subprocess.run(argv, stdin=null_in, stdout=null_out, stderr=null_out).returncode
        return time.perf_counter() - start, status


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def interleaved(cases, runs):
    """cases: {name: (argv, prepare or None)}; one warm-up round, then runs
    rounds, every other one in the opposite order. {name: (median, statuses)}."""
    times = {name: [] for name in cases}
    statuses = {name: set() for name in cases}
    order = list(cases)
    for round_ in range(runs + 1):
        for name in (order if round_ % 2 == 0 else list(reversed(order))):
            argv, prepare = cases[name]
            if prepare is not None:
                prepare()
            elapsed, status = timed(argv)
            statuses[name].add(status)
            if round_ > 0:
                times[name].append(elapsed)
    return {name: (median(times[name]), statuses[name]) for name in cases}


def report(measure, survey, reference, goal, statuses):
    ratio = survey / reference if reference else float("inf")
    odd = sorted(set().union(*statuses) - {0})
    note = f"  [exit status {', '.join(map(str, odd))}]" if odd else ""
    print(f"{measure:<34} survey {survey * 1000:9.1f} ms  reference {reference * 1000:9.1f} ms  "
          f"ratio {ratio:5.2f}  (goal: {goal}){note}", flush=True)


def main():
    korven, survey = build()
    modules = corpus_modules()
    if not modules:
        print("survey: no corpus modules (tests/corpus/fetch could not reach the archive), nothing to measure")
        return
    jobs = str(len(os.sched_getaffinity(0)))
    with tempfile.TemporaryDirectory(prefix="korven-bench-") as tmp:
        pristine = os.path.join(tmp, "pristine")
        work = os.path.join(tmp, "work")
        for i in range(FILES):
            real = modules[i % len(modules)]
            # A hundred files to a folder, so the walk has folders to enter.
            folder = os.path.join(pristine, f"{i // 100:02d}")
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(real, os.path.join(folder, f"{i:04d}-{os.path.basename(real)}"))
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(pristine) for f in names)
        print(f"survey: {FILES} files ({size / 1e6:.1f} MB) copied from {len(modules)} corpus modules, "
              f"{jobs} jobs, medians of {RUNS} interleaved runs")

        reading = interleaved({
            "survey": ([survey, "--json", pristine], None),
            "cat": (["sh", "-c", CAT, "sh", pristine, jobs], None),
        }, RUNS)
        report("survey vs reading every byte", reading["survey"][0], reading["cat"][0], "below 1",
               (reading["survey"][1], reading["cat"][1]))

        def fresh():
            shutil.rmtree(work, ignore_errors=True)
            subprocess.run(["cp", "-r", pristine, work], check=True)
            subprocess.run(["sync", "-f", work], check=True)

        applying = interleaved({
            "apply": ([survey, "--apply", "--json", work], fresh),
            "korven": (["sh", "-c", KORVEN, "sh", work, jobs, korven], fresh),
        }, RUNS)
        shutil.rmtree(work, ignore_errors=True)
        report("--apply vs korven per file", applying["apply"][0], applying["korven"][0], "at most 1",
               (applying["apply"][1], applying["korven"][1]))


if __name__ == "__main__":
    main()
