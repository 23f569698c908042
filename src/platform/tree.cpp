/*
 * Walks a folder tree depth first and hands each entry to the caller's visitor. Walk settles what
 * the root is, then WalkFolder lists one open folder and calls itself for each folder inside it.
 * Folders are opened relative to their parent's descriptor; the joined path is only what the
 * visitor sees. A false from the visitor unwinds every level, each closing its own folder.
 */
#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korven::tree {
namespace {

Kind KindOf(mode_t mode) { return S_ISREG(mode) ? Kind::Regular : Kind::Other; }

// No second slash is added: "/" and "a" give "/a", while "mods" and "a" give "mods/a".
std::string Join(const std::string& folder, const char* name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Lists one open folder, descending into its folders as they come; `fd`
// is closed on return. False once `visit` has asked to stop.
bool WalkFolder(int fd, const std::string& path, const Visit& visit) {
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return visit({path, Kind::UnreadableFolder, error});
    }
    bool going = true;
    while (going) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) going = visit({path, Kind::UnreadableFolder, errno});
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const std::string child = Join(path, name);
        unsigned char type = entry->d_type;
        // Some file systems leave the type out of the listing, so the entry itself is asked,
        // without following a link.
        if (type == DT_UNKNOWN) {
            struct stat status{};
            if (::fstatat(::dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                going = visit({child, Kind::Other, errno});
                continue;
            }
            // DT_LNK here stands for anything that is neither folder nor regular file; all of
            // those are reported as Other.
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_REG) {
            going = visit({child, Kind::Regular, 0});
        } else if (type == DT_DIR) {
            // O_NOFOLLOW: a folder swapped for a link since the listing is not entered.
            const int childFd = ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0) {
                const int error = errno;
                going = visit({child, error == ELOOP || error == ENOTDIR ? Kind::Other : Kind::UnreadableFolder, error});
                continue;
            }
            going = WalkFolder(childFd, child, visit);
        } else {
            going = visit({child, Kind::Other, 0});
        }
    }
    ::closedir(folder);
    return going;
}

}  // namespace

bool Walk(const std::string& root, const Visit& visit, int& error) {
    struct stat status{};
    if (::stat(root.c_str(), &status) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        visit({root, KindOf(status.st_mode), 0});
        return true;
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // The descriptor now belongs to WalkFolder. Its result is dropped, so a walk the visitor
    // stopped still counts as a success.
    WalkFolder(fd, root, visit);
    return true;
}

}  // namespace korven::tree
