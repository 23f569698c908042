#!/usr/bin/env python3
"""XM rewrite: korven against a durable copy of the same module (`cp`, then
fsync of the copy and of its folder, as korven flushes both), interleaved,
on 1 MB and 50 MB modules. Twice: with the kernel's copy between files, and
without it (bench/no_copy_range.c preloaded into both sides, so each goes
through its own buffer; this coreutils cp reads and writes 128 KiB at a time
either way). Then korven's peak memory on the 50 MB module against the 1 MB
one. Goals: time at most 1.5 times the copy with the kernel's copy and the
same as the copy without it; memory the same within 10%."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 9
SIZES = (1_000_000, 50_000_000)
COPY_AND_FLUSH = 'cp --reflink=never "$1" "$2" && exec sync "$2" "${2%/*}"'


def relink(module, keep):
    """korven renames its copy over the module and never writes the module
    itself, so a hard link puts the original back at no cost."""
    def restore():
        if os.path.exists(module):
            os.remove(module)
        os.link(keep, module)
    return restore


def removed(path):
    def remove():
        if os.path.exists(path):
            os.remove(path)
    return remove


def main():
    korven, make_fixture = common.build()
    shim = common.helper("no_copy_range", shared=True)
    print(f"XM rewrite against cp + fsync (medians of {RUNS} interleaved runs)")
    with common.scratch() as tmp:
        log = os.path.join(tmp, "refused.log")
        plain = dict(os.environ)
        preloaded = dict(os.environ, LD_PRELOAD=shim, NO_COPY_RANGE_LOG=log)
        modules = {}
        for sample_bytes in SIZES:
            module = os.path.join(tmp, f"made-{sample_bytes}.xm")
            common.make_fixture(make_fixture, "xm", module, sample_bytes)
            os.link(module, module + ".keep")
            modules[sample_bytes] = module
        copy = os.path.join(tmp, "copy", "module.xm")
        os.mkdir(os.path.dirname(copy))

        for mode, env, goal in (("kernel copy", plain, "at most 1.5"), ("no kernel copy", preloaded, "at most 1")):
            for sample_bytes, module in modules.items():
                cases = {
                    "korven": ([korven, module], relink(module, module + ".keep"), env),
                    "cp": (["sh", "-c", COPY_AND_FLUSH, "sh", module, copy], removed(copy), env),
                }
                result = common.interleaved(cases, RUNS)
                common.report(f"XM {common.size_text(os.path.getsize(module + '.keep'))}, {mode}",
                              result["korven"][0] * 1000, result["cp"][0] * 1000, "ms", goal,
                              common.statuses_note(result["korven"][1], result["cp"][1]))
        if not os.path.exists(log):
            print("warning: the preload took no effect; the runs without a kernel copy used it anyway")

        for mode, env in (("kernel copy", plain), ("no kernel copy", preloaded)):
            peak = {}
            for sample_bytes, module in modules.items():
                relink(module, module + ".keep")()
                peak[sample_bytes] = common.peak_rss_kib([korven, module], env=env)
            small, big = (common.size_text(size) for size in SIZES)
            common.report(f"peak KiB {big} / {small}, {mode}", peak[SIZES[1]], peak[SIZES[0]], "KiB",
                          "within 10% of 1")


if __name__ == "__main__":
    main()
