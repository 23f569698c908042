// The one way a format writes a new module in place of the old: the format
// describes the result as a plan, pieces of the module, literal bytes and
// zeros in file order, and the step does the rest. The result goes to an
// exclusive temporary file beside the module (the file the name finally
// leads to), is flushed, and is renamed over the module, whose folder is
// then flushed: the name holds the module as it was or the complete result,
// never anything in between. A result that is the module byte for byte is
// not written at all, and a dry run decides without writing.
//
// A handler that wants a failure to make the temporary file reported before
// its own report calls Prepare first; otherwise Commit prepares as needed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/replace.h"
#include "core/run.h"
#include "platform/files.h"

namespace korven::rewrite {

struct Piece {
    enum class Kind { Module, Bytes, Zeros };
    Kind kind = Kind::Module;
    std::uint64_t from = 0;           // Module: where the bytes lie in the module
    std::uint64_t length = 0;         // Module and Zeros: how many bytes
    std::vector<std::uint8_t> bytes;  // Bytes: the bytes themselves
};

// The result, front to back. Keep plans short: literal bytes are held in
// memory, ranges of the module are copied when the plan is written.
struct Plan {
    std::vector<Piece> pieces;
    std::uint64_t size = 0;  // of the result
};

// Appends `length` bytes of the module at `from`; a range that continues
// the piece before it joins that piece. Nothing for a length of 0.
void Keep(Plan& plan, std::uint64_t from, std::uint64_t length);
// Appends literal bytes.
void Put(Plan& plan, std::span<const std::uint8_t> bytes);
// Appends `length` zeros.
void Zeros(Plan& plan, std::uint64_t length);

// Whether the plan gives the module byte for byte (a range of the module
// counts only where it stays at its own place).
bool Unchanged(files::File& module, const Plan& plan);

// The temporary file's name for a module named `argument`: in its folder,
// the file name up to and including its first "." followed by `tag` and
// "_" ("SONG.IT" and "IT" give "SONG.IT_", "tunes/SONG" gives "tunes/IT_").
std::string TempName(const std::string& argument, std::string_view tag);

struct Rewrite {
    std::string tag;  // the format's part of the temporary name: "XM", "IT", "S3M"
    bool prepared = false;
    replace::Replacement replacement;  // the temporary file, once prepared outside a dry run
};

// Notes bytes of the module, as read, that the plan was made from: right
// before the rename they must still be there, or the run ends with the
// "it changed" refusal and the newer module stays. A range of the plan
// that lies inside them is written from them rather than read again.
void DependsOn(Rewrite& rewrite, std::uint64_t position, std::span<const std::uint8_t> bytes);
void DependsOn(Rewrite& rewrite, std::uint64_t position, std::vector<std::uint8_t>&& bytes);

// Makes the exclusive temporary file beside the module, after checking that
// the module is still the file the run locked (a refusal otherwise); a dry
// run only checks that it could. When no file can be made there: "Can't
// write temporary file " and the textual name, status 1. Call it only when
// the result will differ from the module.
void Prepare(Run& run, Rewrite& rewrite);

// Writes the plan's result in place of the module: prepares when not done
// yet, copies, flushes, renames over the module, flushes the folder. A
// failed rename: "Can't rename temporary file to " and the name as typed,
// status 1, the module untouched. A result equal to the module, or a dry
// run, writes nothing. Closes the module.
void Commit(Run& run, Rewrite& rewrite, const Plan& plan);

}  // namespace korven::rewrite
