#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <cstring>
#include <ctime>
#include <vector>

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

std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

Identity IdentityFrom(const struct stat& status) {
    Identity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modified = Nanoseconds(status.st_mtim);
    identity.changed = Nanoseconds(status.st_ctim);
    return identity;
}

// The whole count at `position`: 0, or the failure's code (100 when the
// file ends first).
int ReadAllAt(File& file, std::uint64_t position, std::uint8_t* bytes, std::size_t count) {
    for (std::size_t got = 0; got < count;) {
        ssize_t part = ::pread(file.fd, bytes + got, count - got, static_cast<off_t>(position + got));
        if (part < 0 && errno == EINTR) continue;
        if (part < 0) return errno;
        if (part == 0) return fatal::kShortRead;
        got += static_cast<std::size_t>(part);
    }
    return 0;
}

// Writes the whole count at `position`, adding to `done` what has been
// written: 0, or the failure's code.
int WriteAllAt(File& file, std::uint64_t position, const std::uint8_t* bytes, std::size_t count, std::uint64_t& done) {
    for (std::size_t put = 0; put < count;) {
        ssize_t part = ::pwrite(file.fd, bytes + put, count - put, static_cast<off_t>(position + put));
        if (part < 0 && errno == EINTR) continue;
        if (part < 0) return WriteErrorCode(errno);
        if (part == 0) return fatal::kShortWrite;
        put += static_cast<std::size_t>(part);
        done += static_cast<std::uint64_t>(part);
    }
    return 0;
}

}  // namespace

File::File(File&& other) noexcept : fd(other.fd), name(std::move(other.name)) { other.fd = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        name = std::move(other.name);
        other.fd = -1;
    }
    return *this;
}

File::~File() {
    if (fd >= 0) ::close(fd);
}

void HoldStandardStreams() {
    // Each open takes the lowest free number, which is the closed stream's.
    // Opened for reading only: writes there fail as they did while closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = ::open("/dev/null", O_RDONLY | O_NOCTTY);
        if (held < 0) held = ::open("/", O_RDONLY | O_DIRECTORY);
        if (held >= 0 && held != fd) ::close(held);
    }
}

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

Locking LockExclusive(File& file) {
    if (::flock(file.fd, LOCK_EX) == 0) return Locking::Locked;
    return errno == EINTR ? Locking::Interrupted : Locking::NotKept;
}

Creation CreateNew(File& file, const std::string& name) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    // O_EXCL: whatever has the name, even a link to nothing, stays as it is.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        Failed(error);
        return error == EEXIST ? Creation::NameTaken : Creation::Failed;
    }
    file.fd = fd;
    file.name = name;
    return Creation::Created;
}

std::uint64_t FreshNumber() {
    std::uint64_t number = 0;
    if (::getrandom(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number)) return number;
    // No random bytes yet: the time and the process, mixed.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    number = (static_cast<std::uint64_t>(now.tv_sec) << 30) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
             (static_cast<std::uint64_t>(::getpid()) << 48);
    number ^= number >> 31;
    number *= 0x9E3779B97F4A7C15ull;
    return number ^ (number >> 29);
}

Identity IdentityOf(File& file, Where where) {
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) fatal::Fail(errno, where);
    return IdentityFrom(status);
}

bool SameVersion(const Identity& a, const Identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified;
}

bool IdentityAt(const std::string& name, Identity& identity, bool follow) {
    struct stat status{};
    if ((follow ? ::stat(name.c_str(), &status) : ::lstat(name.c_str(), &status)) != 0) return false;
    identity = IdentityFrom(status);
    return true;
}

std::string FinalTarget(const std::string& name) {
    constexpr int kMostLinks = 40;  // as many as the kernel follows
    std::string current = name;
    for (int link = 0; link < kMostLinks; ++link) {
        struct stat status{};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return name;
        const std::string text(target, static_cast<std::size_t>(length));
        const std::string::size_type slash = current.rfind('/');
        current = text[0] == '/' || slash == std::string::npos ? text : current.substr(0, slash + 1) + text;
    }
    return name;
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

std::size_t ReadAt(Window& window, std::uint64_t position, void* buffer, std::size_t count) {
    if (count > Window::kCapacity) return ReadAt(window.file, position, buffer, count);
    if (position < window.start || position + count > window.start + window.length) {
        window.start = position;
        window.length = ReadAt(window.file, position, window.bytes.data(), Window::kCapacity);
    }
    const std::size_t got = std::min(count, window.length);
    std::memcpy(buffer, window.bytes.data() + (position - window.start), got);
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

namespace {

// The span [first, last) where two runs of bytes of one length differ;
// empty (first == last) when they are equal.
struct Difference {
    std::size_t first = 0;
    std::size_t last = 0;
};
Difference DifferenceOf(const std::uint8_t* now, const std::uint8_t* before, std::size_t count) {
    Difference difference;
    if (std::memcmp(now, before, count) == 0) return difference;
    while (difference.first < count && now[difference.first] == before[difference.first]) ++difference.first;
    difference.last = count;
    while (difference.last > difference.first && now[difference.last - 1] == before[difference.last - 1]) {
        --difference.last;
    }
    return difference;
}

}  // namespace

int Patch(File& file, std::uint64_t position, std::span<const std::uint8_t> now,
          std::span<const std::uint8_t> before) {
    const Difference difference = DifferenceOf(now.data(), before.data(), std::min(now.size(), before.size()));
    const std::size_t length = difference.last - difference.first;
    if (length == 0) return 0;
    const std::uint64_t at = position + difference.first;
    std::uint64_t done = 0;
    const int error = WriteAllAt(file, at, now.data() + difference.first, length, done);
    if (error != 0) {
        // Bytes that were written went where `before` was: put it back.
        std::uint64_t undone = 0;
        WriteAllAt(file, at, before.data() + difference.first, static_cast<std::size_t>(done), undone);
    }
    return error;
}

Moved Move(File& file, std::uint64_t from, std::uint64_t to, std::uint64_t count, std::span<std::uint8_t> buffer) {
    Moved moved;
    if (from == to || count == 0) {
        moved.done = count;
        return moved;
    }
    const bool down = to < from;
    const std::uint64_t distance = down ? from - to : to - from;
    if (distance >= buffer.size()) {
        moved.error = EINVAL;
        return moved;
    }
    // Each step reads one part together with the bytes it lands on, which
    // the steps before have not written yet, and writes only the span
    // where the two differ.
    const std::uint64_t part = buffer.size() - distance;
    std::uint8_t* const bytes = buffer.data();
    while (moved.done < count) {
        const std::size_t length = static_cast<std::size_t>(std::min(part, count - moved.done));
        const std::uint64_t offset = down ? moved.done : count - moved.done - length;
        moved.error = ReadAllAt(file, std::min(from, to) + offset, bytes, length + static_cast<std::size_t>(distance));
        if (moved.error != 0) return moved;
        const std::uint8_t* source = down ? bytes + distance : bytes;
        const std::uint8_t* there = down ? bytes : bytes + distance;
        const Difference difference = DifferenceOf(source, there, length);
        std::uint64_t written = 0;
        moved.error = WriteAllAt(file, to + offset + difference.first, source + difference.first,
                                 difference.last - difference.first, written);
        if (moved.error != 0) {
            // In place: what needed no write, then what was written of the
            // span, each counted from the end the move started at.
            moved.done += down ? difference.first + written : length - difference.last;
            return moved;
        }
        moved.done += length;
    }
    return moved;
}

void Seek(File& file, std::uint64_t position, Where where) {
    if (::lseek(file.fd, static_cast<off_t>(position), SEEK_SET) < 0) fatal::Fail(errno, where);
}

void Skip(File& file, std::uint64_t count, Where where) {
    const std::uint64_t position = Position(file, where);
    const std::uint64_t size = Size(file, where);
    if (position > size || count > size - position) fatal::Fail(fatal::kShortRead, where);
    Seek(file, position + count, where);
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

void Sync(File& file, Where where) {
    if (::fsync(file.fd) != 0) fatal::Fail(WriteErrorCode(errno), where);
}

bool SameFile(File& file, const std::string& name) {
    struct stat open{}, named{};
    if (::fstat(file.fd, &open) != 0 || ::stat(name.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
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

void CopyExtendedAttributes(File& from, File& to) {
    // The kernel holds a file's names and each value to 64 KiB.
    const ssize_t listed = ::flistxattr(from.fd, nullptr, 0);
    if (listed <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(listed));
    const ssize_t namesLength = ::flistxattr(from.fd, names.data(), names.size());
    if (namesLength <= 0) return;
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(namesLength); at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        const ssize_t size = ::fgetxattr(from.fd, name, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(from.fd, name, value.data(), value.size());
        if (got < 0) continue;
        int ignored = ::fsetxattr(to.fd, name, value.data(), static_cast<std::size_t>(got), 0);
        (void)ignored;
    }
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

void RemoveIfSame(const std::string& name, const Identity& identity) {
    Identity now;
    if (IdentityAt(name, now) && now.device == identity.device && now.inode == identity.inode) {
        ::unlink(name.c_str());
    }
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
    // A new file beside whatever has that name: the folder must take one,
    // and the name must not be too long for it.
    const std::string::size_type slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const std::size_t length = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest > 0 && length > static_cast<std::size_t>(longest)) return false;
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Times TimesOf(File& file, Where where) {
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) fatal::Fail(errno, where);
    constexpr std::int64_t kBillion = 1000000000;
    return Times{std::int64_t{status.st_atim.tv_sec} * kBillion + status.st_atim.tv_nsec,
                 std::int64_t{status.st_mtim.tv_sec} * kBillion + status.st_mtim.tv_nsec};
}

int SetTimes(File& file, const Times& times) {
    constexpr std::int64_t kBillion = 1000000000;
    const timespec both[2] = {{static_cast<time_t>(times.accessed / kBillion), static_cast<long>(times.accessed % kBillion)},
                              {static_cast<time_t>(times.modified / kBillion), static_cast<long>(times.modified % kBillion)}};
    return ::futimens(file.fd, both) == 0 ? 0 : errno;
}

}  // namespace korven::files
