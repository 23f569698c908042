// Crash states of a run: the file-system calls korven made, recorded by the
// preloaded record_calls library, replayed from the folder as it was, and
// every state a crash could have left on the disk rebuilt and checked.
//
// The disk model, kept simple and on the side of more states, not fewer:
// - A file's bytes and size are on the disk once an fsync or fdatasync of it
//   (or a syncfs or sync) returned, or the write itself was a synchronous
//   one (O_DSYNC, O_SYNC, RWF_DSYNC, RWF_SYNC). Until then every 4096-byte page that
//   calls changed may hold any version it had since that flush, each page
//   independently, and the size any size it had since then.
// - A call in progress may be torn at any 512-byte boundary inside the range
//   it writes: only the front part, or only the back part, on the disk.
// - A name operation (a file created under a name, rename, link, unlink) is
//   on the disk once an fsync of its folder (or a syncfs or sync) returned.
//   Those not yet flushed may have reached the disk in any order and any
//   subset, so a name may hold what it held at the last folder flush or what
//   any later operation put there. A file's own fsync does not flush its name.
// - Nothing is lost that was flushed, and metadata other than names and
//   sizes (modes, owners, attributes, times) is not looked at.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace crash {

using Bytes = std::vector<std::uint8_t>;

// One recorded call: its kind (open, write, truncate, fallocate, sync,
// syncfs, rename, link, unlink, close, unreadable), its fields, and the
// bytes a write put into the file.
struct Call {
    std::string kind;
    std::map<std::string, std::string> fields;
    Bytes data;

    std::string Text(const std::string& key) const;
    long long Number(const std::string& key) const;  // 0 when absent
    std::string Describe() const;                    // one line, for reports
};

// Reads a log written by record_calls; throws on a malformed one.
std::vector<Call> ReadLog(const std::string& path);

// A file of the folder before the run.
struct Original {
    std::string path;  // absolute, its folder resolved
    dev_t device = 0;
    ino_t inode = 0;
    Bytes bytes;
};
// The file at `path` as it is now.
Original OriginalAt(const std::string& path);

struct Limits {
    // Page-version combinations of one file at one moment up to this many are
    // all built; beyond it, each page version alone plus `samples` drawn
    // combinations.
    std::size_t exhaustive = 1024;
    std::size_t samples = 256;
    std::uint32_t seed = 0x4b4f5256;
};

struct Tally {
    std::uint64_t states = 0;
    std::uint64_t damaged = 0;
};

struct Report {
    std::size_t calls = 0;
    Tally afterCalls;  // each call complete, everything before it on the disk
    Tally names;       // other names the unflushed name operations may leave
    Tally torn;        // a write torn at a 512-byte boundary
    Tally pages;       // unflushed pages at other versions
    // The module's name after the last call holds the result, as replayed:
    // the record is complete.
    bool replayEndsAtResult = false;
    // After the last call, whatever the disk may hold at the name is the
    // result: the change is flushed, name and bytes.
    bool resultDurable = false;
    std::vector<std::string> examples;  // the first damaged states, described

    Tally Total() const;
    std::string Summary() const;
};

// Every crash state of `calls` from the folder `before`: does `module` hold
// `original` or `result`, byte for byte?
Report Check(const std::vector<Call>& calls, const std::vector<Original>& before, const std::string& module,
             const Bytes& original, const Bytes& result, const Limits& limits = {});

// Runs `args` (korven by default, or options.program) with the recorder
// preloaded; the calls it made come back in `calls`.
struct Recording {
    run::Result result;
    std::vector<Call> calls;
};
Recording Record(const std::vector<std::string>& args, run::Options options);

}  // namespace crash
