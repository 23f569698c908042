#!/usr/bin/env python3
"""korven --shrink on IT and S3M modules of our own, from 100 KB to 1 GB,
against the least work of such a rewrite: a one-process atomic copy of the
module's first N bytes, N the size of the shrunk result
(bench/atomic_copy.c: a new file beside the module, the copy, a flush, the
rename, a flush of the folder), rounds alternating, each line the median
of the ratios taken round by round and their spread. Then korven's peak
memory on the 1 GB module against the 1 MB one. Goals: at most 1.1 times
the copy at every size; memory the same within 10%."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

# The first sample's length, for modules of about 100 KB to 1 GB, and the
# runs for each.
SIZES = ((100_000, 31), (1_000_000, 31), (10_000_000, 15), (100_000_000, 9), (1_000_000_000, 7))
GOAL = "at most 1.1"


def relink(module, keep):
    """Both sides rename a new file over the module and never write the
    module itself, so a hard link puts the original back at no cost."""
    def restore():
        if os.path.exists(module):
            os.remove(module)
        os.link(keep, module)
    return restore


def shrunk_size(korven, module, keep):
    relink(module, keep)()
    common.run([korven, "--shrink", module])
    size = os.path.getsize(module)
    relink(module, keep)()
    return size


def main():
    korven, make_fixture = common.build()
    print("korven --shrink against a one-process atomic copy of the result's bytes (medians; ratios of rounds "
          "taken pair by pair)")
    with common.scratch() as tmp:
        for kind in ("it", "s3m"):
            memory = {}
            for sample_bytes, runs in SIZES:
                module = os.path.join(tmp, f"made-{sample_bytes}.{kind}")
                keep = module + ".pristine"  # against_atomic_copy keeps a link of its own
                common.make_fixture(make_fixture, kind, module, sample_bytes)
                os.link(module, keep)
                size = shrunk_size(korven, module, keep)
                restore = relink(module, keep)
                label = f"{kind.upper()} shrink, {common.size_text(os.path.getsize(keep))}, {os.path.getsize(keep) - size} B cut"
                common.against_atomic_copy(label, [korven, "--shrink", module], module, runs, goal=GOAL)
                if sample_bytes in (1_000_000, 1_000_000_000):
                    memory[sample_bytes] = common.peak_rss_kib([korven, "--shrink", module], prepare=restore, runs=7)
                restore()
                os.remove(module)
                os.remove(keep)
            common.report(f"{kind.upper()} shrink peak memory, 1 GB against 1 MB", memory[1_000_000_000],
                          memory[1_000_000], "KiB", "the same within 10%")


if __name__ == "__main__":
    main()
