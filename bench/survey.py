#!/usr/bin/env python3
"""korven-survey against the least a survey has to do, on the corpus modules
copied into a tree of FILES files, a hundred to a folder (KORVEN_BENCH_FILES,
default 10,000; past 10,000 the copies are given more hard links rather than
more disk).

Reading, warm and cold, at -j1 and at -j(processors):
- `korven-survey --json -jN TREE` against bench/least_read.c with the same
  -jN: N threads that open each file and read only what the decision needs
  (the first 1084 bytes, the order list and tables, the sample and
  instrument headers, each pattern whole: players derive the channel count
  and their guesses from every stored pattern);
- and against reading every byte with a parallel cat,
  `find TREE -type f -print0 | xargs -0 -n100 -PN cat`.
Cold: before every run (untimed) each file's cached pages are dropped with
posix_fadvise(POSIX_FADV_DONTNEED); with KORVEN_BENCH_DROP_CACHES=1 the whole
page cache is dropped instead (root only, and it slows everything else on the
machine). Goals: warm at most 1.5 times the least reading, cold at most 1.1.

Apply, on APPLY_FILES files: `korven-survey --apply --json TREE` against
korven run once per file, `find TREE -type f -print0 | xargs -0 -n1
-P(processors) korven`, each on a fresh copy of the tree (made and flushed
untimed). Goal: at most 1.

Rounds alternate; every program's input is /dev/null, its output (and the
survey's summary on standard error) /dev/null."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

FILES = int(os.environ.get("KORVEN_BENCH_FILES", "10000"))
COPIES = 10000  # distinct files at most; the rest are hard links to them
APPLY_FILES = int(os.environ.get("KORVEN_BENCH_APPLY_FILES", "2000"))
RUNS = 5
CAT = 'find "$1" -type f -print0 | xargs -0 -n100 -P"$2" cat'
PER_FILE = 'find "$1" -type f -print0 | xargs -0 -n1 -P"$2" "$3"'
QUIET = ["sh", "-c", 'exec "$@" 2>/dev/null', "sh"]


def make_tree(root, modules, files, copies):
    for i in range(files):
        folder = os.path.join(root, f"{i // 100:04d}")
        os.makedirs(folder, exist_ok=True)
        if i < copies:
            real = modules[i % len(modules)]
            shutil.copyfile(real, os.path.join(folder, f"{i:06d}-{os.path.basename(real)}"))
        else:
            first = i % copies
            name = os.path.basename(modules[first % len(modules)])
            os.link(os.path.join(root, f"{first // 100:04d}", f"{first:06d}-{name}"),
                    os.path.join(folder, f"{i:06d}-{name}"))
    subprocess.run(["sync", "-f", root], check=True)


def evicter(root):
    files = [os.path.join(d, f) for d, _, names in os.walk(root) for f in names]
    drop = os.environ.get("KORVEN_BENCH_DROP_CACHES") == "1"

    def evict():
        if drop:
            subprocess.run(["sync"], check=True)
            with open("/proc/sys/vm/drop_caches", "w") as caches:
                caches.write("3\n")
            return
        for path in files:
            fd = os.open(path, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
    return evict, ("the page cache dropped" if drop else "each file evicted with POSIX_FADV_DONTNEED")


def main():
    korven, _ = common.build()
    subprocess.run(["cmake", "--build", common.BUILD, "-j8", "--target", "korven-survey"],
                   check=True, stdout=subprocess.DEVNULL)
    survey = os.environ.get("KORVEN_BENCH_SURVEY", os.path.join(common.BUILD, "korven-survey"))
    least_read = common.helper("least_read", threads=True)
    modules = common.corpus_modules()
    if not modules:
        print("survey: no corpus modules, nothing to measure")
        return
    processors = len(os.sched_getaffinity(0))
    with common.scratch() as tmp:
        tree = os.path.join(tmp, "tree")
        make_tree(tree, modules, FILES, COPIES)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(tree) for f in names)
        evict, how = evicter(tree)
        print(f"survey: {FILES} files ({common.size_text(size)}, {min(FILES, COPIES)} distinct) copied from "
              f"{len(modules)} real modules, medians of {RUNS} rounds, ratios pair by pair; cold: {how}")
        for jobs in sorted({1, processors}):
            for state, prepare, goal in (("warm", None, "at most 1.5"), ("cold", evict, "at most 1.1")):
                result = common.paired({
                    "survey": (QUIET + [survey, "--json", f"-j{jobs}", tree], prepare, None),
                    "least": (QUIET + [least_read, "-j", str(jobs), tree], prepare, None),
                    "cat": (["sh", "-c", CAT, "sh", tree, str(jobs)], prepare, None),
                }, RUNS)
                note = common.statuses_note(*(status for _, status in result.values()))
                common.compare(f"survey -j{jobs} {state}", result["survey"][0], result["least"][0],
                               f"least reading -j{jobs}", goal=goal, note=note, ours_name="survey")
                common.compare(f"survey -j{jobs} {state}", result["survey"][0], result["cat"][0],
                               f"cat -n100 -P{jobs}", ours_name="survey")

        pristine = os.path.join(tmp, "pristine")
        work = os.path.join(tmp, "work")
        make_tree(pristine, modules, APPLY_FILES, APPLY_FILES)

        def fresh():
            shutil.rmtree(work, ignore_errors=True)
            subprocess.run(["cp", "-r", pristine, work], check=True)
            subprocess.run(["sync", "-f", work], check=True)

        applying = common.paired({
            "apply": (QUIET + [survey, "--apply", "--json", work], fresh, None),
            "korven": (["sh", "-c", PER_FILE, "sh", work, str(processors), korven], fresh, None),
        }, RUNS)
        shutil.rmtree(work, ignore_errors=True)
        common.compare(f"--apply, {APPLY_FILES} files", applying["apply"][0], applying["korven"][0],
                       f"korven per file -P{processors}", goal="at most 1", ours_name="survey",
                       note=common.statuses_note(applying["apply"][1], applying["korven"][1]))


if __name__ == "__main__":
    main()
