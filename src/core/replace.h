// Replacing a file through a temporary file beside it: the new content is
// written to the temporary file, which then takes the file's place in one
// rename, so the name never lacks a complete file. The temporary file is
// made new, for this run alone, and removed on every way out until the
// rename has happened; nothing else that has a name there is touched.
#pragma once

#include <string>

#include "platform/files.h"

namespace korven::replace {

struct Replacement {
    files::File temp;     // where the new content goes
    std::string target;   // the name it takes when done
};

// Creates the temporary file that is to replace `target`: `tempName` when
// nothing has that name, otherwise a new name beside it, `tempName`
// followed by a short suffix. False when no file can be created there
// (nothing is created or changed then).
bool Begin(Replacement& replacement, const std::string& target, const std::string& tempName);
// Whether Begin could create a temporary file beside `tempName`, for a run
// that decides without writing; nothing is created.
bool CouldBegin(const std::string& tempName);

// True while `target` itself (not a link there) is the file `found`
// describes, unchanged in size and modification time.
bool Holds(const std::string& target, const files::Identity& found);

// Gives the temporary file the original's owner, group, permissions and
// extended attributes and flushes it to the disk. If the target still is
// the file that was read (`found`), renames the temporary file over it and
// flushes the folder; if another program has changed or replaced it
// meanwhile, ends with a refusal and leaves the newer file. False when the
// rename fails; the temporary file is then removed.
bool Commit(Replacement& replacement, files::File& original, const files::Identity& found);

}  // namespace korven::replace
