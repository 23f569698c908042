"""Shared by the benchmarks: a Release build of korven, the fixture tool, the
small C helpers, interleaved timing and the lines that report a ratio."""
import os
import shutil
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.abspath(os.path.dirname(__file__)))
BENCH = os.path.join(ROOT, "bench")
BUILD = os.path.join(ROOT, "build", "bench")  # its own: scripts/run builds build/release without the tools
CORPUS_CACHE = os.path.join(ROOT, "build", "test", "corpus-cache")
MODULE_KINDS = (".it", ".s3m", ".xm")


def build():
    """Paths of the Release korven and of make_fixture, built if stale."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DKORVEN_TESTS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j8", "--target", "korven", "make_fixture"],
                   check=True, stdout=subprocess.DEVNULL)
    # KORVEN_BENCH_KORVEN: another korven to measure (an older build, other flags).
    korven = os.environ.get("KORVEN_BENCH_KORVEN", os.path.join(BUILD, "korven"))
    return korven, os.path.join(BUILD, "tests", "make_fixture")


def helper(name, shared=False, static=False, threads=False):
    """bench/NAME.c compiled with cc -O2: as a preload library if shared, linked
    statically if static (in a file of its own), with threads if threads."""
    source = os.path.join(BENCH, name + ".c")
    target = os.path.join(BUILD, "bench", name + (".so" if shared else "-static" if static else ""))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        extra = ["-shared", "-fPIC"] if shared else ["-static"] if static else []
        if threads:
            extra.append("-pthread")
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", *extra, "-o", target, source], check=True)
    return target


def make_fixture(tool, kind, path, sample_bytes, patterns=None, samples=None):
    extra = [str(patterns), str(samples)] if patterns is not None else []
    subprocess.run([tool, kind, path, str(sample_bytes), *extra], check=True)


def run(argv, env=None, stdout=os.devnull):
    """One run with stdin from /dev/null and stdout to a file (never a
    terminal): (wall seconds, exit status, rusage)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    program = shutil.which(argv[0]) if os.sep not in argv[0] else argv[0]
    start = time.perf_counter()
    pid = os.posix_spawn(program, argv, os.environ if env is None else env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    return elapsed, os.waitstatus_to_exitcode(status), usage


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def interleaved(cases, runs, warmup=1):
    """Runs the cases in turn, round after round (every other round in the
    opposite order), each after its own preparation, which is not timed.
    cases: {name: (argv, prepare or None, env or None)}.
    Returns {name: (median seconds, set of exit statuses)}."""
    return {name: (median(times), statuses) for name, (times, statuses) in paired(cases, runs, warmup).items()}


def paired(cases, runs, warmup=1):
    """As interleaved, but every run's time, round by round:
    {name: ([seconds of each counted round], set of exit statuses)}."""
    times = {name: [] for name in cases}
    statuses = {name: set() for name in cases}
    order = list(cases)
    for round_ in range(warmup + runs):
        for name in (order if round_ % 2 == 0 else reversed(order)):
            argv, prepare, env = cases[name]
            if prepare is not None:
                prepare()
            elapsed, status, _ = run(argv, env=env)
            statuses[name].add(status)
            if round_ >= warmup:
                times[name].append(elapsed)
    return {name: (times[name], statuses[name]) for name in cases}


def quartiles(values):
    values = sorted(values)
    def at(fraction):
        place = fraction * (len(values) - 1)
        low = int(place)
        high = min(low + 1, len(values) - 1)
        return values[low] + (values[high] - values[low]) * (place - low)
    return at(0.25), at(0.75)


def compare(measure, ours, reference, reference_name, unit="ms", scale=1000, goal=None, note="", ours_name="korven"):
    """One line from two lists of times taken round by round: each side's
    median, the median of the ratios of the pairs, and their spread (the
    middle half, then the least and the largest). Returns the median ratio."""
    ratios = [a / b if b else float("inf") for a, b in zip(ours, reference)]
    low, high = quartiles(ratios)
    ratio = median(ratios)
    line = (f"{measure:<44} {ours_name} {median(ours) * scale:9.2f} {unit}  {reference_name} "
            f"{median(reference) * scale:9.2f} {unit}  ratio {ratio:5.2f} "
            f"(middle half {low:.2f}-{high:.2f}, all {min(ratios):.2f}-{max(ratios):.2f})")
    if goal:
        line += f"  (goal: {goal})"
    if note:
        line += f"  [{note}]"
    print(line, flush=True)
    return ratio


class NotARewrite(Exception):
    """A command given to against_atomic_copy changed the module in place."""


def against_atomic_copy(measure, command, module, runs, goal="at most 1.1", env=None):
    """Times a korven command that rewrites `module` (a replacement renamed
    over it: the XM rewrite, the shrink, the MOD rewrite) against the
    one-process atomic copy of the same bytes, bench/atomic_copy.c: a new
    file beside the module, as many bytes copied into it as korven's result
    has, flushed, renamed over the module, the folder flushed. Rounds
    alternate; before each run the module is put back by a hard link kept
    beside it (both sides replace the name and never write the file it
    held). Prints one line and returns the median ratio."""
    copy = helper("atomic_copy")
    keep = module + ".keep"
    if not os.path.exists(keep):
        os.link(module, keep)
    original = os.stat(keep).st_ino

    def restore():
        if os.path.lexists(module):
            os.remove(module)
        os.link(keep, module)

    restore()
    _, status, _ = run(command, env=env)
    if os.stat(module).st_ino == original:
        os.remove(keep)
        raise NotARewrite(f"{measure}: {' '.join(os.path.basename(word) for word in command)} kept the module's "
                          f"file (status {status}); the atomic copy is the reference for rewrites only")
    size = os.path.getsize(module)
    restore()
    result = paired({
        "korven": (command, restore, env),
        "copy": ([copy, module, str(size)], restore, None),
    }, runs)
    restore()
    os.remove(keep)
    skew = (os.path.getsize(module) - size) % 4096
    return compare(measure, result["korven"][0], result["copy"][0], "atomic copy", goal=goal,
                   note=", ".join(filter(None, [f"result {size_text(size)}, offsets differ by {skew} mod 4096",
                                                statuses_note(result["korven"][1], result["copy"][1])])))


def report(measure, korven, reference, unit, goal=None, note=""):
    """One line: the measure, korven's median, the reference's and their ratio."""
    ratio = korven / reference if reference else float("inf")
    line = f"{measure:<40} korven {korven:9.2f} {unit:<7} reference {reference:9.2f} {unit:<7} ratio {ratio:5.2f}"
    if goal:
        line += f"  (goal: {goal})"
    if note:
        line += f"  [{note}]"
    print(line, flush=True)
    return ratio


def statuses_note(*status_sets):
    odd = sorted(set().union(*status_sets) - {0})
    return f"exit status {', '.join(map(str, odd))}" if odd else ""


class Pristine:
    """Puts a module back as it was before a run changed it: only the
    blocks that differ are written back (a whole copy when the size
    changed or the file was replaced), then flushed, so no write-back of
    ours falls inside a timed run."""

    BLOCK = 1 << 20

    def __init__(self, path, keep):
        self.path, self.keep = path, keep
        shutil.copyfile(path, keep)
        self.inode = os.stat(path).st_ino

    def restore(self):
        here = os.stat(self.path) if os.path.exists(self.path) else None
        if here is None or here.st_ino != self.inode or here.st_size != os.path.getsize(self.keep):
            copy_durably(self.keep, self.path)
            self.inode = os.stat(self.path).st_ino
            return
        with open(self.keep, "rb") as good, open(self.path, "r+b") as now:
            changed = False
            offset = 0
            while True:
                want = good.read(self.BLOCK)
                if not want:
                    break
                if now.read(len(want)) != want:
                    os.pwrite(now.fileno(), want, offset)
                    changed = True
                offset += len(want)
            if changed:
                os.fsync(now.fileno())


def copy_durably(source, target):
    """A fresh copy of source at target, on the disk before it returns."""
    temporary = target + ".restore"
    shutil.copyfile(source, temporary)
    with open(temporary, "rb") as copy:
        os.fsync(copy.fileno())
    os.replace(temporary, target)
    sync_folder(target)


def sync_folder(path):
    folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def corpus_modules(kinds=MODULE_KINDS):
    """Real modules from the corpus cache (fetched into it when missing),
    sorted by name; empty when the archive cannot be reached."""
    folder = os.path.join(CORPUS_CACHE, "modules")
    if not os.path.exists(os.path.join(CORPUS_CACHE, "complete")):
        fetched = subprocess.run([os.path.join(ROOT, "tests", "corpus", "fetch"), CORPUS_CACHE],
                                 stdout=subprocess.DEVNULL)
        if fetched.returncode != 0:
            print(f"corpus: not available (tests/corpus/fetch exit {fetched.returncode})")
            return []
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.lower().endswith(tuple(kinds)))


def peak_rss_kib(command, env=None, prepare=None, runs=1):
    """Peak resident set of a command, in KiB: the median of `runs` runs,
    each after `prepare` (the same binary's peak moves by a few hundred KiB
    from run to run with the pages of its own code it happens to map)."""
    peaks = []
    for _ in range(runs):
        if prepare is not None:
            prepare()
        out = subprocess.run([helper("peak_rss")] + command, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, check=True, env=env)
        peaks.append(int(out.stdout.strip().splitlines()[-1]))
    return median(peaks)


def scratch():
    return tempfile.TemporaryDirectory(prefix="korven-bench-")


def size_text(size):
    for unit, scale in (("MB", 1_000_000), ("KB", 1_000)):
        if size >= scale:
            return f"{size / scale:.0f} {unit}" if size >= 10 * scale else f"{size / scale:.1f} {unit}"
    return f"{size} B"
