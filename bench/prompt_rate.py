#!/usr/bin/env python3
"""The closing prompt in a pseudo-terminal, after a run on a small module.
While it animates (SECONDS, 10 unless given): korven's wake-ups (voluntary
context switches) against the frames it draws, the bytes it writes per frame
against what writing only the changed cells takes, the retrace rate its
frames keep, and its CPU time. Then a key press, several times at random
points of a frame: the time to the first change it makes on screen, against
a program that answers a key at once. Goals: one wake-up per frame, only the
changed cells written, 70 Hz within 1%, under 1% CPU, a key under 5 ms."""
import fcntl
import os
import pty
import random
import re
import select
import signal
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
KEY_TRIALS = 9
RETRACE_HZ = 70.0
RETRACES_PER_FRAME = 4
PROMPT = "Press a key to continue"
HIGHLIGHT = 97  # the bright white letter that bounces along the prompt
ROWS, COLUMNS = 25, 80
SEQUENCE = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")


class Screen:
    """Just enough of a terminal for what korven writes: cursor moves, erases,
    colours and UTF-8 text; a cell is (character, foreground, background)."""

    def __init__(self):
        self.cells = [[(" ", 39, 49)] * COLUMNS for _ in range(ROWS)]
        self.row = self.column = 0
        self.pen = (39, 49)
        self.pending = b""

    def feed(self, data):
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data):
            byte = data[i]
            if byte == 0x1B:
                match = SEQUENCE.match(data, i)
                if match is None:
                    if len(data) - i < 16:
                        self.pending = data[i:]
                        return
                    i += 1
                    continue
                self.control(match.group(1).decode(), match.group(2).decode())
                i = match.end()
            elif byte == 0x0D:
                self.column, i = 0, i + 1
            elif byte == 0x0A:
                self.line_feed()
                i += 1
            elif byte == 0x08:
                self.column, i = max(0, self.column - 1), i + 1
            elif byte < 0x20:
                i += 1
            else:
                length = 1 if byte < 0x80 else 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
                if i + length > len(data):
                    self.pending = data[i:]
                    return
                self.put(data[i:i + length].decode("utf-8", "replace"))
                i += length

    def line_feed(self):
        if self.row == ROWS - 1:
            self.cells = self.cells[1:] + [[(" ", 39, 49)] * COLUMNS]
        else:
            self.row += 1

    def put(self, character):
        if self.column >= COLUMNS:
            self.column = 0
            self.line_feed()
        self.cells[self.row][self.column] = (character, *self.pen)
        self.column += 1

    def control(self, parameters, final):
        private = parameters.startswith("?")
        numbers = [int(p) if p else 0 for p in parameters.lstrip("?").split(";")] if parameters else []
        first = numbers[0] if numbers else 0
        if private:
            return
        if final in "Hf":
            row = numbers[0] if numbers and numbers[0] else 1
            column = numbers[1] if len(numbers) > 1 and numbers[1] else 1
            self.row, self.column = min(row, ROWS) - 1, min(column, COLUMNS) - 1
        elif final == "J" and first == 2:
            self.cells = [[(" ", *self.pen)] * COLUMNS for _ in range(ROWS)]
        elif final == "K":
            line = self.cells[self.row]
            start, end = {0: (self.column, COLUMNS), 1: (0, self.column + 1)}.get(first, (0, COLUMNS))
            line[start:end] = [(" ", *self.pen)] * (end - start)
        elif final == "m":
            foreground, background = self.pen
            for number in numbers or [0]:
                if number == 0:
                    foreground, background = 39, 49
                elif 30 <= number <= 39 or 90 <= number <= 97:
                    foreground = number
                elif 40 <= number <= 49 or 100 <= number <= 107:
                    background = number
            self.pen = (foreground, background)
        elif final in "ABCDG":
            step = max(first, 1)
            if final == "A":
                self.row = max(0, self.row - step)
            elif final == "B":
                self.row = min(ROWS - 1, self.row + step)
            elif final == "C":
                self.column = min(COLUMNS - 1, self.column + step)
            elif final == "D":
                self.column = max(0, self.column - step)
            else:
                self.column = min(step, COLUMNS) - 1

    def snapshot(self):
        return [list(line) for line in self.cells], self.pen, (self.row, self.column)


def changed_cells_bytes(before, after):
    """(cells changed, bytes it takes to write only them): a cursor move to
    each run of changed cells that the cursor is not already at, a colour
    change where a cell's colours differ from the last written, the
    character."""
    cells, pen, cursor = before[0], before[1], before[2]
    changed = total = 0
    for row in range(ROWS):
        for column in range(COLUMNS):
            new = after[0][row][column]
            if cells[row][column] == new:
                continue
            changed += 1
            if cursor != (row, column):
                total += len(f"\x1b[{row + 1};{column + 1}H")
            wanted = [str(new[1])] if new[1] != pen[0] else []
            wanted += [str(new[2])] if new[2] != pen[1] else []
            if wanted:
                total += len("\x1b[" + ";".join(wanted) + "m")
            pen = (new[1], new[2])
            total += len(new[0].encode())
            cursor = (row, column + 1)
    return changed, total


class Session:
    """A program in a pseudo-terminal of 80 by 25."""

    def __init__(self, argv):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
            os.environ["TERM"] = "xterm"
            os.execv(argv[0], argv)
        self.screen = Screen()
        self.total = 0

    def read(self, timeout):
        """Feeds what arrives within timeout to the screen; None at the end."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return None
        self.screen.feed(data)
        self.total += len(data)
        return data

    def status(self, field):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def finish(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.read(0.2) is not None:
            pass
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)


def prompt_span(screen):
    for row, line in enumerate(screen.cells):
        text = "".join(cell[0] for cell in line)
        column = text.find(PROMPT)
        if column >= 0:
            return row, column, column + len(PROMPT)
    return None


def highlight(screen, span):
    row, start, end = span
    return next((c for c in range(start, end) if screen.cells[row][c][1] == HIGHLIGHT), None)


def letters_left(screen, span):
    row, start, end = span
    return sum(screen.cells[row][c][0] != " " for c in range(start, end))


def wait_for_prompt(session, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if session.read(0.1) is None:
            break
        span = prompt_span(session.screen)
        if span is not None and highlight(session.screen, span) is not None:
            return span
    raise SystemExit("prompt_rate: the closing prompt did not appear")


def key_to_change(session, span):
    """Sends a key; milliseconds until the prompt starts to go."""
    letters = letters_left(session.screen, span)
    sent = time.perf_counter()
    os.write(session.master, b" ")
    while time.perf_counter() - sent < 5.0:
        if session.read(0.5) is None:
            break
        if letters_left(session.screen, span) < letters:
            return (time.perf_counter() - sent) * 1000
    raise SystemExit("prompt_rate: a key press changed nothing on screen")


def animation(korven, module):
    session = Session([korven, module])
    span = wait_for_prompt(session)
    frame = session.screen.snapshot()
    start = (time.monotonic(), session.total, session.status("voluntary_ctxt_switches"), session.cpu_seconds())
    last, frames, cells, least = start, 0, 0, 0
    where = highlight(session.screen, span)
    while last[0] - start[0] < SECONDS:
        if session.read(1.0) is None:
            raise SystemExit("prompt_rate: korven ended while the prompt was up")
        now = highlight(session.screen, span)
        if now is None or now == where:
            continue
        frames += max(1, abs(now - where))
        where = now
        after = session.screen.snapshot()
        changed, needed = changed_cells_bytes(frame, after)
        cells, least, frame = cells + changed, least + needed, after
        last = (time.monotonic(), session.total, session.status("voluntary_ctxt_switches"), session.cpu_seconds())
    latency = key_to_change(session, span)
    session.finish()
    wall = last[0] - start[0]
    return {"wall": wall, "frames": frames, "bytes": last[1] - start[1], "wakeups": last[2] - start[2],
            "cpu": last[3] - start[3], "cells": cells, "least": least, "latency": latency}


def key_trial(korven, module):
    session = Session([korven, module])
    span = wait_for_prompt(session)
    time.sleep(random.uniform(0, RETRACES_PER_FRAME / RETRACE_HZ))
    latency = key_to_change(session, span)
    session.finish()
    return latency


def immediate_answer():
    """The same key sent to a program that answers it at once."""
    answer = "import os; os.system('stty raw -echo'); os.write(1, b'r'); os.read(0, 1); os.write(1, b'x')"
    session = Session([sys.executable, "-c", answer])
    wait_for_byte(session, b"r")
    time.sleep(0.05)  # let it block on the read
    sent = time.perf_counter()
    os.write(session.master, b" ")
    wait_for_byte(session, b"x")
    elapsed = (time.perf_counter() - sent) * 1000
    session.finish()
    return elapsed


def wait_for_byte(session, wanted, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        data = session.read(0.5)
        if data is None:
            break
        if wanted in data:
            return
    raise SystemExit(f"prompt_rate: {wanted!r} never came")


def main():
    korven, make_fixture = common.build()
    with common.scratch() as tmp:
        module = os.path.join(tmp, "song.it")
        common.make_fixture(make_fixture, "it", module, 64)
        pristine = common.Pristine(module, module + ".pristine")
        run = animation(korven, module)
        latencies, answers = [run["latency"]], []
        for _ in range(KEY_TRIALS - 1):
            pristine.restore()
            latencies.append(key_trial(korven, module))
            answers.append(immediate_answer())
    wall, frames = run["wall"], run["frames"]
    print(f"closing prompt: {frames} frames in {wall:.2f} s; key presses: {len(latencies)}, medians")
    common.report("wake-ups per second / frames drawn", run["wakeups"] / wall, frames / wall, "per s",
                  "1 wake-up per frame")
    common.report("bytes per frame / changed cells only", run["bytes"] / frames, run["least"] / frames, "bytes",
                  "1", f"{run['cells'] / frames:.1f} cells change per frame")
    common.report("key to first change / at once", common.median(latencies), common.median(answers), "ms",
                  "korven under 5 ms")
    rate = frames * RETRACES_PER_FRAME / wall
    common.report("retraces per second / 70 Hz", rate, RETRACE_HZ, "Hz", "within 1% of 1")
    common.report("CPU per wall second / 1%", run["cpu"] / wall * 100, 1.0, "%", "under 1")


if __name__ == "__main__":
    main()
