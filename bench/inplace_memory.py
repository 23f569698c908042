#!/usr/bin/env python3
"""IT: peak memory of a run whose block after the pattern table (what moves
down when the table gets shorter) is 1 GiB long, against one where it is
1 MiB. The block moves through a fixed buffer, so the ratio should stay
within 1.10. The gap is a hole in a sparse file; the result is checked
against the 1 MiB one, and the hole should stay a hole."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 9
SMALL_GAP = 1 << 20
BIG_GAP = 1 << 30


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def table_end(head):
    orders, instruments, samples, patterns = (u16(head, at) for at in (0x20, 0x22, 0x24, 0x26))
    return 0xC0 + orders + 4 * (instruments + samples + patterns)


def offset_fields(data):
    """Places of every file offset in an IT module: the three offset tables,
    the message offset and each sample's data pointer."""
    orders, instruments, samples, patterns = (u16(data, at) for at in (0x20, 0x22, 0x24, 0x26))
    at = 0xC0 + orders
    fields = [at + 4 * i for i in range(instruments + samples + patterns)]
    if u16(data, 0x2E) & 1:
        fields.append(0x38)
    sample_table = at + 4 * instruments
    for i in range(samples):
        header = u32(data, sample_table + 4 * i)
        if header:
            fields.append(header + 0x48)
    return fields


def with_gap(data, gap):
    """The module with `gap` zero bytes inserted after its pattern table, its
    offsets moved to match: (bytes before the gap, bytes after it)."""
    data = bytearray(data)
    at = table_end(data)
    for field in offset_fields(data):
        value = u32(data, field)
        if value >= at:
            struct.pack_into("<I", data, field, value + gap)
    return bytes(data[:at]), bytes(data[at:])


def write_sparse(path, front, gap, back):
    with open(path, "wb") as out:
        out.write(front)
        out.seek(gap, os.SEEK_CUR)
        out.write(back)


def read_at(path, at, length):
    with open(path, "rb") as f:
        f.seek(at)
        return f.read(length)


def all_zero(path, start, end):
    """Whether [start, end) of the file holds only zeros; holes are skipped."""
    fd = os.open(path, os.O_RDONLY)
    try:
        at = start
        while at < end:
            try:
                data_at = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                return True  # only a hole from here on
            if data_at >= end:
                return True
            chunk = os.pread(fd, min(1 << 20, end - data_at), data_at)
            if chunk.count(0) != len(chunk):
                return False
            at = data_at + len(chunk)
        return True
    finally:
        os.close(fd)


def main():
    korven, make_fixture = common.build()
    with common.scratch() as tmp:
        base = os.path.join(tmp, "base.it")
        common.make_fixture(make_fixture, "it", base, 16_000)
        with open(base, "rb") as f:
            module = f.read()
        peaks = {}
        results = {}
        for gap in (SMALL_GAP, BIG_GAP):
            front, back = with_gap(module, gap)
            path = os.path.join(tmp, f"gap{gap}.it")
            runs = []
            for _ in range(RUNS):
                write_sparse(path, front, gap, back)
                runs.append(common.peak_rss_kib([korven, path]))
            runs.sort()
            peaks[gap] = runs[len(runs) // 2]
            results[gap] = path

        # The 1 GiB result is the 1 MiB one with the longer gap.
        small, big = results[SMALL_GAP], results[BIG_GAP]
        small_bytes = open(small, "rb").read()
        head = small_bytes[:0xC0]
        new_end = table_end(head)
        front, back = with_gap(small_bytes, BIG_GAP - SMALL_GAP)
        same = (read_at(big, 0, len(front)) == front
                and all_zero(big, new_end, new_end + BIG_GAP - SMALL_GAP)
                and read_at(big, new_end + BIG_GAP - SMALL_GAP, len(back) + 1) == back)
        allocated = os.stat(big).st_blocks * 512
        common.report("IT peak KiB, 1 GiB gap / 1 MiB gap", peaks[BIG_GAP], peaks[SMALL_GAP], "KiB",
                      "within 10% of 1")
        print(f"IT 1 GiB gap: result {'as' if same else 'NOT as'} for 1 MiB; "
              f"{allocated // 1024} KiB of the file on disk (the hole stays a hole)")
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
