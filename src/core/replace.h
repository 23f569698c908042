// Replacing a file through a temporary file beside it: the new content is
// written to the temporary file, which then takes the file's place in one
// rename, so the name never lacks a complete file. The temporary file is
// removed on every way out until the rename has happened.
#pragma once

#include <string>

#include "platform/files.h"

namespace korven::replace {

struct Replacement {
    files::File temp;     // where the new content goes
    std::string target;   // the name it takes when done
};

// Creates the temporary file `tempName` to replace `original`, known as
// `target`. False when it cannot be made (nothing is created then).
bool Begin(Replacement& replacement, files::File& original, const std::string& target, const std::string& tempName);
// Whether Begin would succeed, for a run that decides without writing;
// nothing is created.
bool CouldBegin(files::File& original, const std::string& target, const std::string& tempName);

// Gives the temporary file the original's owner and permissions, flushes
// it to the disk and renames it over the target, then flushes the folder.
// False when the rename fails; the temporary file is then removed.
bool Commit(Replacement& replacement, files::File& original);

}  // namespace korven::replace
