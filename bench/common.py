"""Shared by the benchmarks: a Release build of korven and the fixture tool."""
import os
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2),
                    "--target", "korven", "make_fixture"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "korven"), os.path.join(BUILD, "tests", "make_fixture")


def make_fixture(tool, kind, path, sample_bytes):
    subprocess.run([tool, kind, path, str(sample_bytes)], check=True)


def timed(command, runs, cwd=None):
    """Median wall time of a command over several runs, in seconds."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def peak_rss_kib(command, cwd=None):
    """Peak resident set of one run of a command, in KiB."""
    helper = os.path.join(BUILD, "peak_rss")
    source = os.path.join(ROOT, "bench", "peak_rss.c")
    if not os.path.exists(helper) or os.path.getmtime(helper) < os.path.getmtime(source):
        subprocess.run(["cc", "-O2", "-o", helper, source], check=True)
    out = subprocess.run([helper] + command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, check=True)
    return int(out.stdout.strip().splitlines()[-1])


def scratch():
    return tempfile.TemporaryDirectory(prefix="korven-bench-")
