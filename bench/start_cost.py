#!/usr/bin/env python3
"""What a run on one small module costs against a static C program doing the
same reads and writes, run the same way (posix_spawn, input /dev/null,
output to a file), rounds alternating, the harness held on one processor so
that both sides start where it runs:

- a 20 KB IT, and an 8 KB XM: a run that changes the module in place
  against bench/least_work.c built statically (the header and tables read
  once and written back once); a run that writes a new file and renames it
  over the module against bench/atomic_copy.c built statically (a new file,
  the result's bytes copied, flushed, renamed over the module, the folder
  flushed). Which one korven does is seen from its first run.
- and, to show the floor under both, bench/floor.c built statically (a
  process that starts and ends).

Each run starts from the module as it was. Goal: korven at most 1.3 times
the static program. KORVEN_BENCH_KORVEN names another korven to measure
(an older build, other flags), as in every benchmark here."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = int(os.environ.get("KORVEN_BENCH_RUNS", "401"))
GOAL = "at most 1.3"


def measure(korven, module, runs):
    floor = common.helper("floor", static=True)
    pristine = common.Pristine(module, module + ".pristine")
    before = os.stat(module).st_ino
    common.run([korven, module])
    replaced = os.stat(module).st_ino != before
    size = os.path.getsize(module)
    pristine.restore()
    if replaced:
        keep = module + ".keep"
        os.link(module, keep)

        def restore():
            os.remove(module)
            os.link(keep, module)
        reference, name = [common.helper("atomic_copy", static=True), module, str(size)], "static atomic copy"
        what = "rewrite"
    else:
        restore = pristine.restore
        reference, name = [common.helper("least_work", static=True), module], "static least work"
        what = "in place"
    result = common.paired({
        "korven": ([korven, module], restore, None),
        "reference": (reference, restore, None),
        "floor": ([floor], None, None),
    }, runs, warmup=10)
    restore()
    label = f"{os.path.splitext(module)[1][1:].upper()} {common.size_text(os.path.getsize(module))} {what}"
    common.compare(label, result["korven"][0], result["reference"][0], name, unit="us", scale=1e6, goal=GOAL,
                   note=common.statuses_note(result["korven"][1], result["reference"][1]))
    common.compare("  a process start alone", result["floor"][0], result["reference"][0], name, unit="us",
                   scale=1e6, ours_name="static floor")


def main():
    korven, make_fixture = common.build()
    processors = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {processors[len(processors) // 2]})
    print(f"one small module: korven ({korven}) against static C programs doing the same reads and writes "
          f"(medians of {RUNS} rounds, fewer for XM; ratios pair by pair)")
    with common.scratch() as tmp:
        for kind, sample_bytes, runs in (("it", 16_000, RUNS), ("xm", 64, RUNS // 4)):
            module = os.path.join(tmp, f"small.{kind}")
            common.make_fixture(make_fixture, kind, module, sample_bytes)
            measure(korven, module, runs)


if __name__ == "__main__":
    main()
