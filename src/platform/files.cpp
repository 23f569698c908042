#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/fatal.h"

namespace korven::files {
namespace {

int lastResult = 0;

bool Failed(int error) {
    lastResult = error;
    return false;
}

// A regular file opened without blocking (a FIFO would wait for a writer),
// then switched back to blocking transfers.
bool CheckRegularAndBlock(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return false;
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int WriteErrorCode(int error) {
    // Out of room is what the program calls a short write.
    if (error == ENOSPC || error == EFBIG || error == EDQUOT) return fatal::kShortWrite;
    return error;
}

}  // namespace

bool OpenExisting(File& file, const std::string& name) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    int fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    struct stat status{};
    if (!CheckRegularAndBlock(fd) || ::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        return Failed(error);
    }
    // A file that nobody may write is read-only, whoever runs the program.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        ::close(fd);
        return Failed(EACCES);
    }
    file.fd = fd;
    file.name = name;
    return true;
}

bool OpenForReading(File& file, const std::string& name) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(name.c_str(), kFlags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(name.c_str(), kFlags);  // not the owner
    if (fd < 0) return Failed(errno);
    if (!CheckRegularAndBlock(fd)) {
        int error = errno;
        ::close(fd);
        return Failed(error);
    }
    file.fd = fd;
    file.name = name;
    return true;
}

bool Create(File& file, const std::string& name, mode_t mode) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return Failed(errno);
    if (!CheckRegularAndBlock(fd) || ::fchmod(fd, mode) != 0 || ::ftruncate(fd, 0) != 0) {
        int error = errno;
        ::close(fd);
        return Failed(error);
    }
    file.fd = fd;
    file.name = name;
    return true;
}

void Read(File& file, void* buffer, std::size_t count, Where where) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        ssize_t got = ::read(file.fd, bytes, count);
        if (got == 0) fatal::Fail(fatal::kShortRead, where);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal::Fail(errno, where);
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

std::size_t ReadAt(File& file, std::uint64_t position, void* buffer, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    while (got < count) {
        ssize_t part = ::pread(file.fd, bytes + got, count - got, static_cast<off_t>(position + got));
        if (part < 0 && errno == EINTR) continue;
        if (part <= 0) break;
        got += static_cast<std::size_t>(part);
    }
    return got;
}

void Write(File& file, const void* buffer, std::size_t count, Where where) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        ssize_t done = ::write(file.fd, bytes, count);
        if (done == 0) fatal::Fail(fatal::kShortWrite, where);
        if (done < 0) {
            if (errno == EINTR) continue;
            fatal::Fail(WriteErrorCode(errno), where);
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

void Copy(File& from, File& to, std::uint64_t count, std::uint8_t* buffer, std::size_t bufferSize, Where where) {
    constexpr std::uint64_t kKernelChunk = 1u << 20;
    while (count > 0) {
        ssize_t moved = ::copy_file_range(from.fd, nullptr, to.fd, nullptr,
                                          static_cast<std::size_t>(std::min(count, kKernelChunk)), 0);
        if (moved > 0) {
            count -= static_cast<std::uint64_t>(moved);
            continue;
        }
        if (moved == 0) fatal::Fail(fatal::kShortRead, where);
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
            fatal::Fail(WriteErrorCode(errno), where);
        }
        break;  // no copy in the kernel between these two: go through the buffer
    }
    while (count > bufferSize) {
        Read(from, buffer, bufferSize, where);
        Write(to, buffer, bufferSize, where);
        count -= bufferSize;
    }
    if (count > 0) {
        Read(from, buffer, static_cast<std::size_t>(count), where);
        Write(to, buffer, static_cast<std::size_t>(count), where);
    }
}

void Overwrite(File& file, const std::vector<std::uint8_t>& now, const std::vector<std::uint8_t>& before,
               Where where) {
    const off_t start = ::lseek(file.fd, 0, SEEK_CUR);
    if (start < 0) fatal::Fail(errno, where);
    std::size_t done = 0;
    while (done < now.size()) {
        ssize_t part = ::pwrite(file.fd, now.data() + done, now.size() - done, start + static_cast<off_t>(done));
        if (part < 0 && errno == EINTR) continue;
        if (part <= 0) {
            const int code = part == 0 ? fatal::kShortWrite : WriteErrorCode(errno);
            // Bytes that were written went where `before` was: put it back.
            for (std::size_t undone = 0; undone < done;) {
                ssize_t back = ::pwrite(file.fd, before.data() + undone, done - undone, start + static_cast<off_t>(undone));
                if (back < 0 && errno == EINTR) continue;
                if (back <= 0) break;
                undone += static_cast<std::size_t>(back);
            }
            fatal::Fail(code, where);
        }
        done += static_cast<std::size_t>(part);
    }
    if (::lseek(file.fd, start + static_cast<off_t>(done), SEEK_SET) < 0) fatal::Fail(errno, where);
}

void Seek(File& file, std::uint64_t position, Where where) {
    if (::lseek(file.fd, static_cast<off_t>(position), SEEK_SET) < 0) fatal::Fail(errno, where);
}

std::uint64_t Position(File& file, Where where) {
    off_t position = ::lseek(file.fd, 0, SEEK_CUR);
    if (position < 0) fatal::Fail(errno, where);
    return static_cast<std::uint64_t>(position);
}

std::uint64_t Size(File& file, Where where) {
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) fatal::Fail(errno, where);
    return static_cast<std::uint64_t>(status.st_size);
}

void Close(File& file, Where where) {
    int fd = file.fd;
    file.fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fatal::Fail(WriteErrorCode(errno), where);
}

void Reopen(File& file, Where where) { Seek(file, 0, where); }

void Sync(File& file, Where where) {
    if (::fsync(file.fd) != 0) fatal::Fail(WriteErrorCode(errno), where);
}

bool SameFile(File& file, const std::string& name) {
    struct stat open{}, named{};
    if (::fstat(file.fd, &open) != 0 || ::stat(name.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

mode_t Permissions(File& file, Where where) {
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) fatal::Fail(errno, where);
    return status.st_mode & 0777;
}

void CopyOwnerAndMode(File& from, File& to, Where where) {
    struct stat status{};
    if (::fstat(from.fd, &status) != 0) fatal::Fail(errno, where);
    // Only a privileged process may give a file away; others keep the owner
    // and try the group alone.
    if (::fchown(to.fd, status.st_uid, status.st_gid) != 0) {
        int ignored = ::fchown(to.fd, static_cast<uid_t>(-1), status.st_gid);
        (void)ignored;
    }
    if (::fchmod(to.fd, status.st_mode & 0777) != 0) fatal::Fail(errno, where);
}

void SyncFolderOf(const std::string& name) {
    std::string::size_type slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool Rename(File& file, const std::string& newName) {
    if (::rename(file.name.c_str(), newName.c_str()) != 0) return Failed(errno);
    file.name = newName;
    return true;
}

int LastResult() {
    int result = lastResult;
    lastResult = 0;
    return result;
}

bool WouldOpenForWriting(File& file, const std::string& name) {
    struct stat status{};
    if (::fstat(file.fd, &status) != 0 || (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    // Permission, a read-only file system and a running program's file, as
    // the open for writing would see them.
    return ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
}

bool WouldCreate(const std::string& name) {
    struct stat status{};
    if (::lstat(name.c_str(), &status) == 0) {
        // Create empties an existing regular file it may write and change
        // the mode of; it never follows a link.
        if (!S_ISREG(status.st_mode)) return false;
        if (::geteuid() != 0 && status.st_uid != ::geteuid()) return false;
        return ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
    }
    if (errno != ENOENT) return false;
    const std::string::size_type slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace korven::files
