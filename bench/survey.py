#!/usr/bin/env python3
"""korven-survey over the corpus modules copied to FILES files in one tree,
a hundred to a folder.

Survey: `korven-survey --json TREE` against reading every byte of the same
files once, `find TREE -type f -print0 | xargs -0 -P$(nproc) cat`. Goal:
the survey takes less time (ratio below 1).

Apply: `korven-survey --apply --json TREE` against korven run once per
file, `find TREE -type f -print0 | xargs -0 -n1 -P$(nproc) korven`, each on
a fresh copy of the tree (made and flushed untimed). Goal: at least as fast
(ratio at most 1).

Runs are interleaved; every program's input is /dev/null and its output
goes to /dev/null. The report's "korven" column is the survey's."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

FILES = 2000
RUNS = 5
CAT = 'find "$1" -type f -print0 | xargs -0 -P"$2" cat'
KORVEN = 'find "$1" -type f -print0 | xargs -0 -n1 -P"$2" "$3"'
# The summary on standard error goes to /dev/null as well.
QUIET = ["sh", "-c", 'exec "$@" 2>/dev/null', "sh"]


def main():
    korven, _ = common.build()
    subprocess.run(["cmake", "--build", common.BUILD, "-j2", "--target", "korven-survey"],
                   check=True, stdout=subprocess.DEVNULL)
    survey = os.path.join(common.BUILD, "korven-survey")
    modules = common.corpus_modules()
    if not modules:
        print("survey: no corpus modules, nothing to measure")
        return
    jobs = str(len(os.sched_getaffinity(0)))
    with common.scratch() as tmp:
        pristine = os.path.join(tmp, "pristine")
        work = os.path.join(tmp, "work")
        for i in range(FILES):
            real = modules[i % len(modules)]
            folder = os.path.join(pristine, f"{i // 100:02d}")
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(real, os.path.join(folder, f"{i:04d}-{os.path.basename(real)}"))
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(pristine) for f in names)
        print(f"survey: {FILES} files ({common.size_text(size)}) copied from {len(modules)} real modules, "
              f"{jobs} jobs, medians of {RUNS} interleaved runs")

        reading = common.interleaved({
            "survey": (QUIET + [survey, "--json", pristine], None, None),
            "cat": (["sh", "-c", CAT, "sh", pristine, jobs], None, None),
        }, RUNS)
        common.report("survey against cat of every byte", reading["survey"][0] * 1000, reading["cat"][0] * 1000,
                      "ms", "below 1", common.statuses_note(reading["survey"][1], reading["cat"][1]))

        def fresh():
            shutil.rmtree(work, ignore_errors=True)
            subprocess.run(["cp", "-r", pristine, work], check=True)
            subprocess.run(["sync", "-f", work], check=True)

        applying = common.interleaved({
            "apply": (QUIET + [survey, "--apply", "--json", work], fresh, None),
            "korven": (["sh", "-c", KORVEN, "sh", work, jobs, korven], fresh, None),
        }, RUNS)
        shutil.rmtree(work, ignore_errors=True)
        common.report("--apply against korven per file", applying["apply"][0] * 1000, applying["korven"][0] * 1000,
                      "ms", "at most 1", common.statuses_note(applying["apply"][1], applying["korven"][1]))


if __name__ == "__main__":
    main()
