#!/usr/bin/env python3
"""One korven rewrite of a module among many files in one folder, against
the same rewrite of the same module alone in its folder, interleaved: an
archive keeps thousands of modules side by side, and a run on one of them
should cost what it costs alone. KORVEN_BENCH_CROWD (default 20,000) is the
number of other files. Goal: at most 1.1 times the lone run."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

CROWD = int(os.environ.get("KORVEN_BENCH_CROWD", "20000"))
RUNS = 41
GOAL = "at most 1.1"


def main():
    korven, make_fixture = common.build()
    print(f"a rewrite among {CROWD:,} files against the same rewrite alone (medians; ratios of {RUNS} rounds taken pair by pair)")
    with common.scratch() as tmp:
        alone = os.path.join(tmp, "alone")
        crowded = os.path.join(tmp, "crowded")
        os.mkdir(alone)
        os.mkdir(crowded)
        for i in range(CROWD):
            with open(os.path.join(crowded, f"song{i:06d}.xm"), "wb"):
                pass
        for kind in ("xm", "it"):
            pristine = os.path.join(tmp, f"pristine.{kind}")
            common.make_fixture(make_fixture, kind, pristine, 100_000)
            cases = {}
            for name, folder in (("crowded", crowded), ("alone", alone)):
                module = os.path.join(folder, f"module.{kind}")

                def restore(module=module):
                    if os.path.exists(module):
                        os.remove(module)
                    os.link(pristine, module)
                cases[name] = ([korven, module], restore, None)
            result = common.paired(cases, RUNS)
            common.compare(f"{kind.upper()} rewrite, {common.size_text(os.path.getsize(pristine))}, among {CROWD:,} files",
                           result["crowded"][0], result["alone"][0], "alone", goal=GOAL,
                           note=common.statuses_note(result["crowded"][1], result["alone"][1]))

if __name__ == "__main__":
    main()
