// Replacing a file through a temporary file beside it, in the folder the
// run opened: the new content is written to the temporary file, which then
// takes the file's place in one rename, so the name never lacks a complete
// file. The temporary file is made new, for this run alone, and has no name
// at all while it is written where the file system allows it; otherwise it
// is removed on every way out until the rename has happened. Nothing else
// that has a name there is touched, except temporary files of runs that
// were killed, which no run holds any more.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

namespace korven::replace {

// Bytes of the original that the new content was made from.
struct Expected {
    std::uint64_t position = 0;
    std::vector<std::uint8_t> bytes;
};

struct Replacement {
    files::File temp;                       // where the new content goes
    const files::Folder* folder = nullptr;  // where both files are
    std::string target;                     // the name it takes there when done
    std::string tempName;                   // the textual temporary name, which its names start with
    bool unnamed = false;                   // named only right before the rename
    std::vector<Expected> dependsOn;        // checked again right before the rename
    // Memory the check before the rename may read into: the writer's own
    // buffer, done with by then, whose pages its writes already touched.
    std::span<std::uint8_t> room;
};

// Creates the temporary file that is to replace `target` in `folder`: a
// file without a name, or where the folder cannot make one, a new name
// beside it, `tempName` followed by a short suffix (the end of a long
// `tempName` gives way to it; one too long to be a name fails). Temporary files of that
// name that no run holds (left by a run that was killed) are removed first.
// False when no file can be created there (nothing is created or changed
// then).
bool Begin(Replacement& replacement, const files::Folder& folder, const std::string& target,
           const std::string& tempName);
// The name a finished unnamed temporary file for `target` takes for the
// moment before its rename, where nothing else has it: the same for every
// run on `target`.
std::string LinkName(const std::string& tempName, const std::string& target);

// Whether Begin could create a temporary file in `folder` for `tempName`,
// for a run that decides without writing; nothing is created.
bool CouldBegin(const files::Folder& folder, const std::string& tempName);

// Notes bytes of the original, as read, that the new content depends on.
void DependsOn(Replacement& replacement, std::uint64_t position, std::span<const std::uint8_t> bytes);
// The same for bytes the caller has no more use for, taken over as they are.
void DependsOn(Replacement& replacement, std::uint64_t position, std::vector<std::uint8_t>&& bytes);

// True while `target` in `folder` itself (not a link there) is the file
// `original` has open, in the state `found` describes (size, modification
// and change times), and the original still holds `expected`, read a
// piece at a time into `room` (a buffer of its own where it is empty).
bool Holds(const files::Folder& folder, const std::string& target, files::File& original,
           const files::Identity& found, std::span<const Expected> expected = {},
           std::span<std::uint8_t> room = {});

// Gives the temporary file the original's owner, group, permissions and
// extended attributes and flushes it to the disk. If the target still is
// the file that was read (`found`, and the bytes it depends on), renames
// the temporary file over it and flushes the folder; if another program
// has changed or replaced it meanwhile, ends with a refusal and leaves the
// newer file. False when the rename fails; the temporary file is then
// removed.
bool Commit(Replacement& replacement, files::File& original, const files::Identity& found);

}  // namespace korven::replace
