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

// What tells one version of a file from another: the survey checks it again
// before it changes a module.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};
bool operator==(const Identity& a, const Identity& b);
Identity IdentityOf(int fd);
// Follows a symbolic link, as opening the name would. False when nothing by
// that name can be looked at.
bool IdentityOf(const std::string& path, Identity& identity);

}  // namespace korven::tree
