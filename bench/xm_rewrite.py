#!/usr/bin/env python3
"""Rewrites: the XM and MOD rewrites against the one-process atomic copy of the same bytes
(bench/atomic_copy.c: a new file beside the module, the result's size copied
into it, flushed, renamed over the module, the folder flushed), rounds
alternating, on modules of our own from 1 KB to 1 GB (MOD as far as the
format goes, about 200 KB); the IT and S3M
--shrink on 1 MB modules the same way once it writes a new file (until then
the line says it is left out). Then korven's peak memory on the largest
module against the 1 MB one.

Goals: every size at most 1.1 times the copy; memory the same within 10%.
KORVEN_BENCH_LARGEST (bytes, default 1 GB) caps the sizes, for a small disk."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

# (first sample's length, patterns, samples, rounds): modules of about 1 KB,
# 10 KB, 100 KB, 1 MB, 10 MB, 100 MB and 1 GB.
SIZES = ((64, 2, 1, 101), (64, 40, 4, 101), (100_000, 40, 4, 101), (1_000_000, 40, 4, 61),
         (10_000_000, 40, 4, 21), (100_000_000, 40, 4, 9), (1_000_000_000, 40, 4, 5))


def main():
    korven, make_fixture = common.build()
    largest = int(os.environ.get("KORVEN_BENCH_LARGEST", "1100000000"))
    print("XM rewrite against the one-process atomic copy of the same bytes "
          "(medians; ratios of rounds taken pair by pair)")
    with common.scratch() as tmp:
        free = shutil.disk_usage(tmp).free
        modules = {}
        for sample_bytes, patterns, samples, runs in SIZES:
            # The module, korven's result and the copy's are on the disk at once.
            if sample_bytes > largest or 3 * sample_bytes > free:
                print(f"XM with a {common.size_text(sample_bytes)} sample: left out (KORVEN_BENCH_LARGEST or disk)")
                continue
            module = os.path.join(tmp, f"made-{sample_bytes}-{patterns}.xm")
            common.make_fixture(make_fixture, "xm", module, sample_bytes, patterns, samples)
            common.against_atomic_copy(f"XM {common.size_text(os.path.getsize(module))}", [korven, module], module,
                                       runs)
            modules[sample_bytes] = module
        # The MOD rewrite, as large as the format goes: a sample holds at most
        # 128 KiB and a song 128 patterns.
        for sample_bytes, patterns, samples, runs in ((64, 2, 1, 101), (64, 40, 4, 101), (100_000, 40, 4, 101),
                                                      (120_000, 120, 31, 61)):
            module = os.path.join(tmp, f"made-{sample_bytes}-{patterns}.mod")
            common.make_fixture(make_fixture, "mod", module, sample_bytes, patterns, samples)
            common.against_atomic_copy(f"MOD {common.size_text(os.path.getsize(module))}", [korven, module], module,
                                       runs)
            os.remove(module)
            if os.path.exists(module + ".keep"):
                os.remove(module + ".keep")
        # The other rewrites, through the same comparison, as korven gains them.
        for kind, option in (("it", "--shrink"), ("s3m", "--shrink")):
            module = os.path.join(tmp, f"made-1000000.{kind}")
            common.make_fixture(make_fixture, kind, module, 1_000_000)
            try:
                common.against_atomic_copy(f"{kind.upper()} {option} {common.size_text(os.path.getsize(module))}",
                                           [korven, option, module], module, 31)
            except common.NotARewrite as why:
                print(f"left out: {why}")
            os.remove(module)
        small, big = 1_000_000, max(modules)
        if small in modules and big != small:
            keep = {size: modules[size] + ".pristine" for size in (small, big)}
            peak = {}
            for size in (small, big):
                os.link(modules[size], keep[size])

                def restore(size=size):
                    if os.path.exists(modules[size]):
                        os.remove(modules[size])
                    os.link(keep[size], modules[size])
                peak[size] = common.peak_rss_kib([korven, modules[size]], prepare=restore, runs=7)
            common.report(f"peak KiB {common.size_text(os.path.getsize(keep[big]))} / "
                          f"{common.size_text(os.path.getsize(keep[small]))}", peak[big], peak[small], "KiB",
                          "within 10% of 1")


if __name__ == "__main__":
    main()
