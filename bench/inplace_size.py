#!/usr/bin/env python3
"""IT and S3M in place: one korven run against the least work such a run
must do now that the result reaches the disk through a temporary file
(bench/atomic_copy.c: a one-process atomic copy of the module, a new file
beside it, flushed, renamed over it, the folder flushed), interleaved, on
20 KB, 1 MB and 100 MB modules of our own and on the corpus's real ones.
Each run starts from the module as it was (a hard link puts it back: both
sides rename a new file over it); each line gives the median of the ratios
taken round by round and their spread. Goal: at most 1.1 times the copy in
every case."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 31
# The first sample's length, for modules of about 20 KB, 1 MB and 100 MB, and
# the runs for each.
SIZES = ((16_000, RUNS), (1_000_000, RUNS), (100_000_000, 7))
GOAL = "at most 1.1"


def relink(module, keep):
    def restore():
        if os.path.exists(module):
            os.remove(module)
        os.link(keep, module)
    return restore


def measure(label, module, korven, copy, runs):
    """A run that replaces the module against the copy of as many bytes as
    its result has; one that finds nothing to change (it only reads)
    against the copy of the whole module, as an upper bound."""
    label = f"{label}, {common.size_text(os.path.getsize(module))}, one run"
    try:
        common.against_atomic_copy(label, [korven, module], module, runs, goal=GOAL)
        return
    except common.NotARewrite:
        pass
    keep = module + ".keep"
    os.link(module, keep)
    restore = relink(module, keep)
    result = common.paired({
        "korven": ([korven, module], restore, None),
        "copy": ([copy, module, str(os.path.getsize(keep))], restore, None),
    }, runs)
    restore()
    os.remove(keep)
    common.compare(label, result["korven"][0], result["copy"][0], "atomic copy", goal=GOAL,
                   note=", ".join(filter(None, ["nothing to change: korven only reads",
                                                common.statuses_note(result["korven"][1], result["copy"][1])])))


def main():
    korven, make_fixture = common.build()
    copy = common.helper("atomic_copy")
    print(f"korven in place against an atomic copy (medians of {RUNS} rounds, fewer on 100 MB; ratios of rounds "
          "taken pair by pair)")
    with common.scratch() as tmp:
        for kind in ("it", "s3m"):
            for sample_bytes, runs in SIZES:
                module = os.path.join(tmp, f"made-{sample_bytes}.{kind}")
                common.make_fixture(make_fixture, kind, module, sample_bytes)
                measure(kind.upper(), module, korven, copy, runs)
                os.remove(module)
        for real in common.corpus_modules((".it", ".s3m")):
            module = os.path.join(tmp, os.path.basename(real))
            common.copy_durably(real, module)
            measure(f"real {os.path.basename(real).split('--')[-1]}", module, korven, copy, RUNS)
            os.remove(module)


if __name__ == "__main__":
    main()
