// Walking a folder tree for the survey: every entry below a starting point,
// in the order the folders list them, never following a symbolic link met
// on the way. One folder is open per level, so memory grows with the depth
// of the tree, never with its size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace korven::tree {

enum class Kind {
    Regular,           // a regular file: the only kind the survey looks at
    Other,             // a symbolic link, FIFO, device or socket: skipped
    UnreadableFolder,  // a folder that could not be opened or listed
};

struct Entry {
    const std::string& path;
    Kind kind;
    int error;  // for UnreadableFolder: the system's error number
};

// Calls `visit` for `root` and everything below it, until it returns false.
// A `root` that is a symbolic link is followed (the caller named it); links
// below it are not. False, with the error number in `error`, when `root`
// itself cannot be looked at or, as a folder, opened.
using Visit = std::function<bool(const Entry&)>;
bool Walk(const std::string& root, const Visit& visit, int& error);


}  // namespace korven::tree
