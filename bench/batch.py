#!/usr/bin/env python3
"""A batch over real modules: the corpus copied over and over into one
folder of FILES modules, then `find -print0 | xargs -0 -n1 -P$(nproc) korven`
against `cp` of each file beside itself through the same find and xargs,
interleaved, each on a fresh copy of the folder (made and flushed untimed).
korven runs with its input from /dev/null and its output to /dev/null.
Goal: korven at least as many files a second as cp."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

FILES = 2000
RUNS = 5
# Only the modules: korven's temporary files and cp's copies stay out.
FIND = r'find "$1" -type f \( -name "*.it" -o -name "*.s3m" -o -name "*.xm" \) -print0'
KORVEN = FIND + ' | xargs -0 -n1 -P"$2" "$3"'
COPY = FIND + ' | xargs -0 -P"$2" -I{} cp {} {}.copy'


def main():
    korven, _ = common.build()
    modules = common.corpus_modules()
    if not modules:
        print("batch: no corpus modules, nothing to measure")
        return
    jobs = str(len(os.sched_getaffinity(0)))
    with common.scratch() as tmp:
        pristine = os.path.join(tmp, "pristine")
        work = os.path.join(tmp, "work")
        os.mkdir(pristine)
        for i in range(FILES):
            real = modules[i % len(modules)]
            shutil.copyfile(real, os.path.join(pristine, f"{i:04d}-{os.path.basename(real)}"))
        size = sum(os.path.getsize(os.path.join(pristine, name)) for name in os.listdir(pristine))

        def fresh():
            shutil.rmtree(work, ignore_errors=True)
            subprocess.run(["cp", "-r", pristine, work], check=True)
            subprocess.run(["sync", "-f", work], check=True)

        cases = {
            "korven": (["sh", "-c", KORVEN, "sh", work, jobs, korven], fresh, None),
            "cp": (["sh", "-c", COPY, "sh", work, jobs], fresh, None),
        }
        result = common.interleaved(cases, RUNS)
        shutil.rmtree(work, ignore_errors=True)
    kinds = {kind: sum(m.lower().endswith(kind) for m in modules) for kind in common.MODULE_KINDS}
    mix = ", ".join(f"{count} {kind[1:].upper()}" for kind, count in kinds.items())
    print(f"batch: {FILES} files ({common.size_text(size)}) copied from {len(modules)} real modules ({mix}), "
          f"-P{jobs}, medians of {RUNS} interleaved runs")
    t_korven, t_copy = result["korven"][0], result["cp"][0]
    common.report("batch, wall time", t_korven * 1000, t_copy * 1000, "ms", "at most 1",
                  common.statuses_note(result["korven"][1], result["cp"][1]))
    common.report("batch, files per second", FILES / t_korven, FILES / t_copy, "files/s", "at least 1")


if __name__ == "__main__":
    main()
