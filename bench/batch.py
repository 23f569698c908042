#!/usr/bin/env python3
"""A batch over real modules: the corpus copied over and over into one
folder of FILES modules, then `find -print0 | xargs -0 -n1 -P$(nproc) korven`
against the process-start floor, bench/floor.c built statically (a process
that starts and ends and does nothing else), run per file through the same
find and xargs; rounds alternate, each on a fresh copy of the folder (made and
flushed untimed). Every program's input is /dev/null and its output goes to
/dev/null. The ratio says what korven's work and start cost over the least a
batch of one process per file can take."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

FILES = 2000
RUNS = 7
# Only the modules: korven's temporary files stay out.
FIND = r'find "$1" -type f \( -name "*.it" -o -name "*.s3m" -o -name "*.xm" \) -print0'
PER_FILE = FIND + ' | xargs -0 -n1 -P"$2" "$3"'


def main():
    korven, _ = common.build()
    floor = common.helper("floor", static=True)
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

        result = common.paired({
            "korven": (["sh", "-c", PER_FILE, "sh", work, jobs, korven], fresh, None),
            "floor": (["sh", "-c", PER_FILE, "sh", work, jobs, floor], fresh, None),
        }, RUNS)
        shutil.rmtree(work, ignore_errors=True)
    kinds = {kind: sum(m.lower().endswith(kind) for m in modules) for kind in common.MODULE_KINDS}
    mix = ", ".join(f"{count} {kind[1:].upper()}" for kind, count in kinds.items())
    print(f"batch: {FILES} files ({common.size_text(size)}) copied from {len(modules)} real modules ({mix}), "
          f"-P{jobs}, medians of {RUNS} rounds, ratios pair by pair")
    t_korven, t_floor = result["korven"][0], result["floor"][0]
    common.compare("batch, wall time", t_korven, t_floor, "static floor per file",
                   note=common.statuses_note(result["korven"][1], result["floor"][1]))
    print(f"{'batch, files per second':<44} korven {FILES / common.median(t_korven):9.0f}  "
          f"static floor per file {FILES / common.median(t_floor):9.0f}")


if __name__ == "__main__":
    main()
