#!/usr/bin/env python3
"""IT and S3M in place: one korven run against the least work such a run
must do (bench/least_work.c: read the header and tables once, write them
back once), interleaved, on 20 KB, 1 MB and 100 MB modules of our own and on
the corpus's real ones. Each run starts from the module as it was: the
bytes a run changed are put back (and flushed) before the next, untimed.
Goal: at most 1.3 times the least work in every case."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 31
# The first sample's length, for modules of about 20 KB, 1 MB and 100 MB, and
# the runs for each.
SIZES = ((16_000, RUNS), (1_000_000, RUNS), (100_000_000, 7))
GOAL = "at most 1.3"


def measure(label, module, korven, least_work, runs):
    pristine = common.Pristine(module, module + ".pristine")
    cases = {
        "korven": ([korven, module], pristine.restore, None),
        "least": ([least_work, module], pristine.restore, None),
    }
    result = common.interleaved(cases, runs)
    pristine.restore()
    size = common.size_text(os.path.getsize(module))
    common.report(f"{label}, {size}, one run", result["korven"][0] * 1000, result["least"][0] * 1000, "ms",
                  GOAL, common.statuses_note(result["korven"][1], result["least"][1]))


def main():
    korven, make_fixture = common.build()
    least_work = common.helper("least_work")
    print(f"korven in place against least work (medians of {RUNS} interleaved runs; fewer on 100 MB)")
    with common.scratch() as tmp:
        for kind in ("it", "s3m"):
            for sample_bytes, runs in SIZES:
                module = os.path.join(tmp, f"made-{sample_bytes}.{kind}")
                common.make_fixture(make_fixture, kind, module, sample_bytes)
                measure(kind.upper(), module, korven, least_work, runs)
                os.remove(module)
        for real in common.corpus_modules((".it", ".s3m")):
            module = os.path.join(tmp, os.path.basename(real))
            common.copy_durably(real, module)
            measure(f"real {os.path.basename(real).split('--')[-1]}", module, korven, least_work, RUNS)
            os.remove(module)


if __name__ == "__main__":
    main()
