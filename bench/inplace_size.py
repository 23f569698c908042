#!/usr/bin/env python3
"""IT and S3M: run time on a 100 MB module (large sample data) against a
20 KB one with the same tables. The in-place handlers read only the header
and the tables, so the ratio should stay near 1."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 15


def main():
    korven, make_fixture = common.build()
    with common.scratch() as tmp:
        for kind in ("it", "s3m"):
            small = os.path.join(tmp, "small." + kind)
            big = os.path.join(tmp, "big." + kind)
            common.make_fixture(make_fixture, kind, small, 16_000)
            common.make_fixture(make_fixture, kind, big, 100_000_000)
            # The first run compacts; later runs read the same tables again.
            t_small = common.timed([korven, small], RUNS)
            t_big = common.timed([korven, big], RUNS)
            print(f"{kind}: {os.path.getsize(small)} bytes {t_small * 1000:.2f} ms, "
                  f"{os.path.getsize(big)} bytes {t_big * 1000:.2f} ms, ratio {t_big / t_small:.2f} (goal: near 1)")


if __name__ == "__main__":
    main()
