// One line of the survey for one module: what korven would do with it (and,
// with --apply, what was done), and the three ways of writing it out: a
// table row, JSON, tab-separated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korven::survey {

enum class Status { Remove, Nothing, Refused, CutShort, Failed };
// "remove", "nothing", "refused", "cut short", "failed".
std::string_view StatusName(Status status);

// What --apply did with a module whose status is remove. Skipped: what
// has the module's name now is not the file surveyed (another file, a
// symbolic link, no regular file), and nothing was opened for writing.
enum class Applied { None, Changed, Unchanged, Failed, Skipped };
// "", "changed", "unchanged", "failed", "skipped".
std::string_view AppliedName(Applied applied);

struct Record {
    std::string path;     // as the walk found it: any bytes
    std::string format;   // "it", "s3m", "xm"; empty when the file could not be read
    std::string title;    // as the report shows it (UTF-8), trailing blanks dropped
    std::string tracker;  // as the report shows it
    bool counted = false; // the counts below are known: the handler came to its decision
    unsigned orders = 0;
    unsigned patternsStored = 0;
    unsigned patternsUsed = 0;
    unsigned patternsRemoved = 0;
    unsigned entriesRenumbered = 0;
    std::uint64_t bytesSaved = 0;     // how much smaller the file gets in the chosen mode
    std::uint64_t bytesOrphaned = 0;  // what stays in the file, owned by nothing
    bool writable = true; // korven could open it for writing
    unsigned patternsKept = 0;  // unused patterns left stored for what players derive from them
    std::string keptReason;     // why, else empty
    bool cutsWithheld = false;  // --shrink left data it could not be sure nothing reads
    Status status = Status::Failed;
    std::string reason;   // the refusal's or failure's text, else empty
    Applied applied = Applied::None;
    std::string applyReason;
};

// Bytes of a module's text field as the report shows them: each byte as
// its code page 437 glyph, trailing blanks (0, space, 255) left out.
std::string Shown(std::string_view field);

bool IsUtf8(std::string_view bytes);
// A JSON string literal, quotes included. Valid UTF-8 passes through, with
// quote, backslash and control characters escaped; each byte that is not
// part of valid UTF-8 becomes \udcXX, XX the byte in hex (the "surrogate
// escape" of Python's os.fsdecode), so every byte sequence survives.
std::string JsonString(std::string_view bytes);
std::string Hex(std::string_view bytes);

// One JSON object on one line, line end included. A path that is not valid
// UTF-8 also gets "path_bytes", its bytes in hex. `withApply` adds
// "applied" and "apply_reason".
std::string JsonLine(const Record& record, bool withApply);

// Tab-separated: a header line, then one line per record. Backslash, tab,
// line feed and carriage return in a field are written \\, \t, \n, \r;
// other bytes as they are.
std::string TsvHeader(bool withApply);
std::string TsvLine(const Record& record, bool withApply);

// For a terminal: control bytes and bytes that are not valid UTF-8 as \n,
// \t or \xNN, everything else as it is.
std::string Printable(std::string_view bytes);
std::string TableHeader();
std::string TableLine(const Record& record);

// A record as bytes and back, for the pipe from a worker and the list of
// modules that --apply keeps on disk.
std::string Pack(const Record& record);
bool Unpack(std::string_view bytes, Record& record);

// Fields of fixed width, little-endian, and strings with their length.
struct Packer {
    std::string bytes;
    void Put(std::uint64_t value);
    void Put(std::string_view text);
};
struct Unpacker {
    std::string_view bytes;
    bool ok = true;
    std::uint64_t Number();
    std::string Text();
};

}  // namespace korven::survey
