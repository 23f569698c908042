#!/usr/bin/env python3
"""A survey's memory against the size of the collection: the peak resident
set of `korven-survey --json -j1` over 1,000 modules against the same over
1,000,000 (KORVEN_BENCH_MODULES, default 1000000), so that one worker sees
every module. The tree is hard links, a thousand to a folder, to our own IT,
S3M and XM modules and to the corpus's real ones in turn, so it costs
folder entries, not module bytes.

The survey and each of its workers are watched through /proc while they run
(their VmHWM, read every 20 ms; a peak is never lower later, so the last
reading before a process ends is its peak up to the last 20 ms); the line
for the workers is the largest worker's peak, and the main process gets a
line of its own. Goal: the worker's peak the same within 1 MB."""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

LARGE = int(os.environ.get("KORVEN_BENCH_MODULES", "1000000"))
SMALL = 1000
PER_FOLDER = 1000


def make_tree(root, sources, count):
    for i in range(count):
        folder = os.path.join(root, f"{i // PER_FOLDER:04d}")
        if i % PER_FOLDER == 0:
            os.makedirs(folder)
        source = sources[i % len(sources)]
        os.link(source, os.path.join(folder, f"{i:07d}{os.path.splitext(source)[1]}"))


def high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(word) for word in listing.read().split()]
    except OSError:
        return []


def watched_peaks(command):
    """Runs the command; (main process's peak, largest child's peak) in KiB."""
    with open(os.devnull, "w") as null:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=null, stderr=null)
    peaks = {}
    while process.poll() is None:
        for pid in [process.pid] + children(process.pid):
            peak = high_water_kib(pid)
            if peak is not None:
                peaks[pid] = max(peaks.get(pid, 0), peak)
        time.sleep(0.02)
    main = peaks.pop(process.pid, 0)
    return main, max(peaks.values(), default=0), process.returncode


def main():
    _, make_fixture = common.build()
    subprocess.run(["cmake", "--build", common.BUILD, "-j8", "--target", "korven-survey"],
                   check=True, stdout=subprocess.DEVNULL)
    survey = os.environ.get("KORVEN_BENCH_SURVEY", os.path.join(common.BUILD, "korven-survey"))
    with common.scratch() as tmp:
        print(f"survey memory: -j1 over {SMALL} and over {LARGE} modules (hard links); "
              f"free: {common.size_text(shutil.disk_usage(tmp).free)}")
        sources = []
        for kind in ("it", "s3m", "xm"):
            path = os.path.join(tmp, f"made.{kind}")
            common.make_fixture(make_fixture, kind, path, 5000)
            sources.append(path)
        # ext4 gives a file at most 65,000 links.
        real = common.corpus_modules()
        sources += real
        if LARGE / len(sources) > 60000:
            sys.exit(f"survey memory: {LARGE} links need more than {len(sources)} modules")
        peaks = {}
        for count in (SMALL, LARGE):
            tree = os.path.join(tmp, f"tree-{count}")
            started = time.perf_counter()
            make_tree(tree, sources, count)
            made = time.perf_counter() - started
            started = time.perf_counter()
            peaks[count] = watched_peaks([survey, "--json", "-j1", tree])
            took = time.perf_counter() - started
            print(f"  {count} modules: tree made in {made:.1f} s, surveyed in {took:.1f} s, "
                  f"main {peaks[count][0]} KiB, worker {peaks[count][1]} KiB, exit status {peaks[count][2]}",
                  flush=True)
            shutil.rmtree(tree)
        for index, name in ((1, "worker"), (0, "main process")):
            large, small = peaks[LARGE][index], peaks[SMALL][index]
            goal = "  (goal: the same within 1024 KiB)" if index == 1 else ""
            print(f"{name + ' peak':<20} after {LARGE} modules {large:8d} KiB, after {SMALL} modules "
                  f"{small:8d} KiB: difference {large - small:8d} KiB, ratio {large / small:6.2f}{goal}")

if __name__ == "__main__":
    main()
