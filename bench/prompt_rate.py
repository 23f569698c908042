#!/usr/bin/env python3
"""The closing prompt in a pseudo-terminal: CPU time it uses per second of
wall time while it animates (goal: under 1%) and the retrace rate its frames
keep (goal: 70 Hz within 1%)."""
import os
import pty
import re
import select
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SECONDS = 10.0
RETRACES_PER_FRAME = 4


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    korven, make_fixture = common.build()
    with common.scratch() as tmp:
        module = os.path.join(tmp, "song.it")
        common.make_fixture(make_fixture, "it", module, 64)
        pid, master = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            os.execv(korven, [korven, module])
        output = bytearray()
        frame = re.compile(rb"\x1b\[\d+;29H\x1b\[25;91m")
        first = last = None  # (time, frames so far, cpu seconds) at a frame's arrival
        deadline = time.monotonic() + SECONDS + 5
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            output += os.read(master, 65536)
            now = time.monotonic()
            frames = len(frame.findall(output))
            if frames == 0:
                continue
            last = (now, frames, cpu_seconds(pid))
            if first is None:
                first = last
            if now - first[0] >= SECONDS:
                break
        wall = last[0] - first[0]
        frames = last[1] - first[1]
        cpu = last[2] - first[2]
        os.write(master, b" ")
        time.sleep(1.0)
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
        rate = frames * RETRACES_PER_FRAME / wall
        print(f"prompt: {cpu / wall * 100:.3f}% CPU per wall second (goal: under 1%)")
        print(f"prompt: {frames} frames in {wall:.2f} s, {rate:.2f} retraces/s, ratio to 70 Hz "
              f"{rate / 70:.4f} (goal: within 1% of 1)")


if __name__ == "__main__":
    main()
