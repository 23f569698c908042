#!/usr/bin/env python3
"""XM: a 50 MB module (large samples) rewritten by korven, against cp of the
same file plus fsync; goal at most 1.5 times. Peak memory for a 1 MB and a
50 MB module; goal the same within 10%."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 7


def main():
    korven, make_fixture = common.build()
    with common.scratch() as tmp:
        big = os.path.join(tmp, "big.xm")
        small = os.path.join(tmp, "small.xm")
        common.make_fixture(make_fixture, "xm", big, 50_000_000)
        common.make_fixture(make_fixture, "xm", small, 1_000_000)
        copy = os.path.join(tmp, "copy.xm")
        copy_and_sync = ["sh", "-c", f'cp "{big}" "{copy}" && sync "{copy}"']
        t_korven = common.timed([korven, big], RUNS)
        t_copy = common.timed(copy_and_sync, RUNS)
        print(f"rewrite of {os.path.getsize(big)} bytes: korven {t_korven * 1000:.1f} ms, "
              f"cp + fsync {t_copy * 1000:.1f} ms, ratio {t_korven / t_copy:.2f} (goal: at most 1.5)")
        rss_small = common.peak_rss_kib([korven, small])
        rss_big = common.peak_rss_kib([korven, big])
        print(f"peak memory: 1 MB module {rss_small} KiB, 50 MB module {rss_big} KiB, "
              f"ratio {rss_big / rss_small:.2f} (goal: within 10% of 1)")
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
