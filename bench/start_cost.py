#!/usr/bin/env python3
"""What a run on one small module costs against a static C program doing the
same reads and writes, run the same way (posix_spawn, input /dev/null,
output to a file), rounds alternating, the harness held on one processor so
that both sides start where it runs:

- a 20 KB IT changed in place against bench/least_work.c built statically
  (the header and tables read once and written back once);
- an 8 KB XM rewrite against bench/atomic_copy.c built statically (a new file,
  the result's bytes copied, flushed, renamed over the module, the folder
  flushed);
- and, to show the floor under both, bench/floor.c built statically (a
  process that starts and ends) against the static least-work program.

Each run starts from the module as it was. Goal: korven at most 1.3 times
the static program. KORVEN_BENCH_KORVEN names another korven to measure
(an older build, other flags), as in every benchmark here."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 401
GOAL = "at most 1.3"


def main():
    korven, make_fixture = common.build()
    least_work = common.helper("least_work", static=True)
    copy = common.helper("atomic_copy", static=True)
    floor = common.helper("floor", static=True)
    processors = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {processors[len(processors) // 2]})
    print(f"one small module: korven ({korven}) against static C programs doing the same reads and writes "
          f"(medians of {RUNS} rounds, ratios pair by pair)")
    with common.scratch() as tmp:
        module = os.path.join(tmp, "small.it")
        common.make_fixture(make_fixture, "it", module, 16_000)
        pristine = common.Pristine(module, module + ".pristine")
        result = common.paired({
            "korven": ([korven, module], pristine.restore, None),
            "least": ([least_work, module], pristine.restore, None),
            "floor": ([floor], None, None),
        }, RUNS, warmup=10)
        pristine.restore()
        size = common.size_text(os.path.getsize(module))
        common.compare(f"IT {size} in place", result["korven"][0], result["least"][0], "static least work",
                       unit="us", scale=1e6, goal=GOAL,
                       note=common.statuses_note(result["korven"][1], result["least"][1]))
        common.compare("process start alone", result["floor"][0], result["least"][0], "static least work",
                       unit="us", scale=1e6, ours_name="static floor")

        module = os.path.join(tmp, "small.xm")
        common.make_fixture(make_fixture, "xm", module, 64)
        keep = module + ".keep"
        os.link(module, keep)

        def restore():
            os.remove(module)
            os.link(keep, module)

        common.run([korven, module])
        size = os.path.getsize(module)
        restore()
        result = common.paired({
            "korven": ([korven, module], restore, None),
            "copy": ([copy, module, str(size)], restore, None),
        }, RUNS // 4, warmup=5)
        common.compare(f"XM {common.size_text(os.path.getsize(keep))} rewrite", result["korven"][0],
                       result["copy"][0], "static atomic copy", unit="us", scale=1e6, goal=GOAL,
                       note=common.statuses_note(result["korven"][1], result["copy"][1]))


if __name__ == "__main__":
    main()
