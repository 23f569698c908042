#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <cstring>
#include <limits>
#include <ctime>
#include <vector>

#include <dirent.h>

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

// A write bit, and the process may write the file: permission, a read-only
// file system and a running program's file, as the open for writing would
// see them.
bool WouldOpenForWriting(mode_t mode, int folder, const char* name, int flags) {
    if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    return ::faccessat(folder, name, W_OK, AT_EACCESS | flags) == 0;
}

}  // namespace

namespace {

// A file or folder handle takes over another's descriptor and name,
// closing what it held; the other holds none afterwards.
template <typename Handle>
Handle& TakeOver(Handle& to, Handle& from) {
    if (&to != &from) {
        if (to.fd >= 0) ::close(to.fd);
        to.fd = from.fd;
        to.name = std::move(from.name);
        if constexpr (requires { to.position; }) to.position = from.position;
        from.fd = -1;
    }
    return to;
}

}  // namespace

Folder::Folder(Folder&& other) noexcept : fd(other.fd), name(std::move(other.name)) { other.fd = -1; }

Folder& Folder::operator=(Folder&& other) noexcept { return TakeOver(*this, other); }

Folder::~Folder() {
    if (fd >= 0) ::close(fd);
}

bool OpenFolderOf(Folder& folder, const std::string& name, std::string& leaf) {
    const std::string target = FinalTarget(name);
    const std::string::size_type slash = target.rfind('/');
    leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    return OpenFolder(folder, slash == std::string::npos ? "" : target.substr(0, slash + 1));
}

bool OpenFolder(Folder& folder, const std::string& typed) {
    if (folder.fd >= 0) ::close(folder.fd);
    folder.fd = -1;
    const char* path = typed.empty() ? "." : typed.c_str();
    // Read access lets the folder be flushed and listed; a folder that may
    // only be passed through still serves for everything else.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    folder.fd = fd;
    folder.name = typed;
    return true;
}

std::string Shown(const Folder& folder, const std::string& leaf) { return folder.name + leaf; }

File::File(File&& other) noexcept : fd(other.fd), position(other.position), name(std::move(other.name)) {
    other.fd = -1;
}

File& File::operator=(File&& other) noexcept { return TakeOver(*this, other); }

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

namespace {

bool TakeForWriting(File& file, int fd, const std::string& name) {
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
    file.position = 0;
    file.name = name;
    return true;
}

}  // namespace

bool OpenExisting(File& file, const Folder& folder, const std::string& leaf) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    int fd = ::openat(folder.fd, leaf.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    return TakeForWriting(file, fd, leaf);
}

namespace {

bool OpenForReadingAt(File& file, int folder, const std::string& name, int extraFlags) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags;
    int fd = ::openat(folder, name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat(folder, name.c_str(), flags);  // not the owner
    if (fd < 0) return Failed(errno);
    if (!CheckRegularAndBlock(fd)) {
        int error = errno;
        ::close(fd);
        return Failed(error);
    }
    file.fd = fd;
    file.position = 0;
    file.name = name;
    return true;
}

}  // namespace

bool OpenForReading(File& file, const std::string& name) { return OpenForReadingAt(file, AT_FDCWD, name, 0); }

bool OpenForReading(File& file, const Folder& folder, const std::string& leaf) {
    return OpenForReadingAt(file, folder.fd, leaf, O_NOFOLLOW);
}

Locking LockExclusive(File& file, int* error) {
    if (::flock(file.fd, LOCK_EX) == 0) return Locking::Locked;
    if (errno == EINTR) return Locking::Interrupted;
    if (error != nullptr) *error = errno;
    return Locking::NotKept;
}

bool TryLockExclusive(File& file) { return ::flock(file.fd, LOCK_EX | LOCK_NB) == 0; }

Creation CreateNew(File& file, const Folder& folder, const std::string& name) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    // O_EXCL: whatever has the name, even a link to nothing, stays as it is.
    int fd = ::openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        Failed(error);
        return error == EEXIST ? Creation::NameTaken : Creation::Failed;
    }
    file.fd = fd;
    file.position = 0;
    file.name = name;
    return Creation::Created;
}

bool CreateUnnamed(File& file, const Folder& folder) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    file.name.clear();
    // Naming it later goes through /proc, or needs the right to link any
    // open file.
    if (::access("/proc/self/fd", X_OK) != 0 && ::geteuid() != 0) return false;
    const int fd = ::openat(folder.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Failed(errno);
    file.fd = fd;
    file.position = 0;
    return true;
}

Creation Link(File& file, const Folder& folder, const std::string& name) {
    int result = ::linkat(file.fd, "", folder.fd, name.c_str(), AT_EMPTY_PATH);
    if (result != 0 && errno != EEXIST) {
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        result = ::linkat(AT_FDCWD, self.c_str(), folder.fd, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (result != 0) {
        const int error = errno;
        Failed(error);
        return error == EEXIST ? Creation::NameTaken : Creation::Failed;
    }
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

Identity IdentityOf(const struct ::stat& status) { return IdentityFrom(status); }

bool SameVersion(const Identity& a, const Identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified;
}

bool IdentityAt(const std::string& name, Identity& identity, bool follow) {
    struct stat status{};
    if ((follow ? ::stat(name.c_str(), &status) : ::lstat(name.c_str(), &status)) != 0) return false;
    identity = IdentityFrom(status);
    return true;
}

bool IdentityAt(const Folder& folder, const std::string& leaf, Identity& identity) {
    struct stat status{};
    if (::fstatat(folder.fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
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
        ssize_t got = ::pread(file.fd, bytes, count, static_cast<off_t>(file.position));
        if (got == 0) fatal::Fail(fatal::kShortRead, where);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal::Fail(errno, where);
        }
        bytes += got;
        file.position += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

std::size_t ReadAt(File& file, std::uint64_t position, void* buffer, std::size_t count, Where where) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    while (got < count) {
        ssize_t part = ::pread(file.fd, bytes + got, count - got, static_cast<off_t>(position + got));
        if (part < 0 && errno == EINTR) continue;
        // A disk error is no end of the file.
        if (part < 0) fatal::Fail(errno, where);
        if (part == 0) break;
        got += static_cast<std::size_t>(part);
    }
    return got;
}

int ReadExactlyAt(File& file, std::uint64_t position, void* buffer, std::size_t count) {
    return ReadAllAt(file, position, static_cast<std::uint8_t*>(buffer), count);
}

namespace {

// Reads this long fill fresh pages of the window: made in one call.
constexpr std::size_t kPrepopulated = 32 * 1024;

std::uint64_t PageSize() {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Where the page a byte lies in ends, in the file's pages in memory.
std::uint64_t PageEnd(std::uint64_t offset) { return (offset + PageSize() - 1) / PageSize() * PageSize(); }

// Reads up to `count` bytes at `position` into `into`: one call usually
// gives all, and only a short answer asks again for what was needed.
std::size_t ReadWindowPart(File& file, std::uint64_t position, std::uint8_t* into, std::size_t count,
                           std::size_t needed, Where where) {
    if (count >= kPrepopulated) Prepopulate(into, count);
    ssize_t got = ::pread(file.fd, into, count, static_cast<off_t>(position));
    if (got < 0 && errno != EINTR) fatal::Fail(errno, where);
    std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (length < needed) length += ReadAt(file, position + length, into + length, needed - length, where);
    return length;
}

}  // namespace

std::size_t ReadAt(Window& window, std::uint64_t position, void* buffer, std::size_t count, Where where) {
    if (count > Window::kCapacity) return ReadAt(window.file, position, buffer, count, where);
    if (count == 0) return 0;  // a window that has read nothing has no buffer to copy from
    const std::uint64_t end = window.start + window.length;
    if (position < window.start || position + count > end) {
        // A read that goes on from the window (or a little past its end)
        // adds to it as much again as was looked at in it, so that a run
        // of reads through a stretch of the file takes few calls and a
        // second look at the same bytes none, while reads spread thinly
        // read little more than they look at. One that jumps elsewhere
        // starts a small window of its own.
        const bool onward = window.length > 0 && window.length < Window::kCapacity && position >= window.start &&
                            position <= end + Window::kFirstRead &&
                            position + count - window.start <= Window::kCapacity;
        if (onward) {
            const std::size_t needed = static_cast<std::size_t>(position + count - end);
            const std::size_t grown = std::min(std::max(window.looked, Window::kFirstRead), Window::kCapacity - window.length);
            window.length += ReadWindowPart(window.file, end, window.bytes.get() + window.length,
                                            std::max(needed, grown), needed, where);
        } else {
            // As far as the end of the page the read ends in: a page more
            // would cost nothing warm, but where the file is not in memory
            // a read that reaches into a second page makes the kernel read
            // twice as far ahead.
            if (!window.bytes) window.bytes.reset(new std::uint8_t[Window::kCapacity]);
            const std::uint64_t until = std::min(PageEnd(position + count), position + Window::kCapacity);
            window.start = position;
            window.looked = 0;
            window.length = ReadWindowPart(window.file, position, window.bytes.get(),
                                           static_cast<std::size_t>(until - position), count, where);
        }
    }
    window.looked += count;
    if (position + count > window.start + window.length) {
        // The file ends inside: what there is of it.
        if (position >= window.start + window.length) return 0;
        count = static_cast<std::size_t>(window.start + window.length - position);
    }
    std::memcpy(buffer, window.bytes.get() + (position - window.start), count);
    return count;
}

void Write(File& file, const void* buffer, std::size_t count, Where where) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        ssize_t done = ::pwrite(file.fd, bytes, count, static_cast<off_t>(file.position));
        if (done == 0) fatal::Fail(fatal::kShortWrite, where);
        if (done < 0) {
            if (errno == EINTR) continue;
            fatal::Fail(WriteErrorCode(errno), where);
        }
        bytes += done;
        file.position += static_cast<std::uint64_t>(done);
        count -= static_cast<std::size_t>(done);
    }
}

namespace {

// Copies up to this long are not looked through for holes: that would
// cost more calls than it could save.
constexpr std::uint64_t kPlainCopy = 64 * 1024;
// Where the offsets lie unlike within a block the kernel copies page by
// page: up to this much that still costs less than the buffer, whose
// memory pages cost most the first time they are touched; beyond it, more
// (measured on ext4).
constexpr std::uint64_t kUnalignedKernelCopy = 256 * 1024;
// The kernel moves at most this much per call, so that a signal never
// waits long for it (some tens of milliseconds); each call costs the file
// system a fixed amount besides (a 1 GB copy in 1 MiB calls took 4% longer
// on ext4).
constexpr std::uint64_t kKernelChunk = 1u << 25;
// KernelCopy's answer when the kernel cannot copy between the two files.
constexpr int kNoKernelCopy = -1;

// `count` bytes from `at` in `from` to `outAt` in `to` in the kernel,
// adding to `done` what has moved: 0, kNoKernelCopy (with the rest still to
// move), or the failure's code.
int KernelCopy(File& from, std::uint64_t at, File& to, std::uint64_t outAt, std::uint64_t count,
               std::uint64_t& done) {
    while (done < count) {
        loff_t in = static_cast<loff_t>(at + done);
        loff_t out = static_cast<loff_t>(outAt + done);
        ssize_t moved = ::copy_file_range(from.fd, &in, to.fd, &out,
                                          static_cast<std::size_t>(std::min(count - done, kKernelChunk)), 0);
        if (moved > 0) {
            done += static_cast<std::uint64_t>(moved);
            continue;
        }
        if (moved == 0) return fatal::kShortRead;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            return kNoKernelCopy;
        }
        return WriteErrorCode(errno);
    }
    return 0;
}

// The same through `buffer`: 0 or the failure's code. Each write but the
// first starts on a block of `to`, so that no block is written in two
// parts (which costs more than reading across blocks of `from`).
int BufferedCopy(File& from, std::uint64_t at, File& to, std::uint64_t outAt, std::uint64_t count,
                 std::uint8_t* buffer, std::size_t bufferSize, std::uint64_t block) {
    Prepopulate(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, bufferSize)));
    while (count > 0) {
        const std::uint64_t room = bufferSize > block ? bufferSize - outAt % block : bufferSize;
        const std::size_t part = static_cast<std::size_t>(std::min(count, room));
        if (int error = ReadAllAt(from, at, buffer, part); error != 0) return error;
        std::uint64_t done = 0;
        if (int error = WriteAllAt(to, outAt, buffer, part, done); error != 0) return error;
        at += part;
        outAt += part;
        count -= part;
    }
    return 0;
}

}  // namespace

// A long copy moves only the data of `from`: a hole there (SEEK_DATA and
// SEEK_HOLE tell where) becomes a hole in `to` where `to` has no bytes yet,
// and zeros where it has. The kernel copies where the two offsets agree
// modulo the block size, or where the copy is short (at other offsets it
// copies page by page, slower than the buffer for a long copy); everything
// else goes through the buffer.
void Copy(File& from, File& to, std::uint64_t count, std::uint8_t* buffer, std::size_t bufferSize, Where where) {
    auto check = [&where](int error) {
        if (error != 0) fatal::Fail(error, where);
    };
    if (count <= kPlainCopy) {
        std::uint64_t done = 0;
        const int result = KernelCopy(from, from.position, to, to.position, count, done);
        if (result != kNoKernelCopy) check(result);
        from.position += done;
        to.position += done;
        for (count -= done; count > 0;) {
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, bufferSize));
            Read(from, buffer, part, where);
            Write(to, buffer, part, where);
            count -= part;
        }
        return;
    }
    const std::uint64_t start = Position(from, where);
    const std::uint64_t outStart = Position(to, where);
    struct stat target{};
    if (::fstat(to.fd, &target) != 0) fatal::Fail(errno, where);
    std::uint64_t targetSize = static_cast<std::uint64_t>(target.st_size);
    const std::uint64_t block = target.st_blksize > 0 ? static_cast<std::uint64_t>(target.st_blksize) : 4096;
    bool kernel = start % block == outStart % block || count <= kUnalignedKernelCopy;
    bool holesKnown = true;
    const std::uint64_t end = start + count;
    auto outAt = [&](std::uint64_t at) { return at - start + outStart; };

    for (std::uint64_t at = start; at < end;) {
        std::uint64_t dataAt = at;
        if (holesKnown) {
            off_t data = ::lseek(from.fd, static_cast<off_t>(at), SEEK_DATA);
            if (data >= 0) {
                dataAt = static_cast<std::uint64_t>(data);
            } else if (errno == ENXIO) {
                // Nothing but a hole from here to the end of the file, or
                // the file ends before `at`.
                dataAt = Size(from, where);
                if (dataAt <= at) fatal::Fail(fatal::kShortRead, where);
            } else if (errno == EINVAL || errno == EOPNOTSUPP) {
                holesKnown = false;  // the file system does not say: all data
            } else {
                fatal::Fail(errno, where);
            }
        }
        if (dataAt > at) {
            const std::uint64_t holeEnd = std::min(dataAt, end);
            // Where `to` already has bytes, the hole's zeros are written.
            const std::uint64_t zerosEnd = std::min(outAt(holeEnd), targetSize);
            for (std::uint64_t out = outAt(at); out < zerosEnd;) {
                const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(zerosEnd - out, bufferSize));
                std::memset(buffer, 0, part);
                std::uint64_t done = 0;
                check(WriteAllAt(to, out, buffer, part, done));
                out += part;
            }
            at = holeEnd;
            continue;
        }
        std::uint64_t dataEnd = end;
        if (holesKnown) {
            off_t hole = ::lseek(from.fd, static_cast<off_t>(at), SEEK_HOLE);
            if (hole < 0) fatal::Fail(errno == ENXIO ? fatal::kShortRead : errno, where);
            dataEnd = std::min(static_cast<std::uint64_t>(hole), end);
            if (dataEnd <= at) fatal::Fail(fatal::kShortRead, where);
        }
        std::uint64_t done = 0;
        if (kernel) {
            const int result = KernelCopy(from, at, to, outAt(at), dataEnd - at, done);
            if (result == kNoKernelCopy) {
                kernel = false;
            } else {
                check(result);
            }
        }
        if (done < dataEnd - at) {
            check(BufferedCopy(from, at + done, to, outAt(at + done), dataEnd - at - done, buffer, bufferSize, block));
        }
        at = dataEnd;
        targetSize = std::max(targetSize, outAt(at));
    }
    // A hole at the end is made by the file's new size.
    if (outAt(end) > targetSize && ::ftruncate(to.fd, static_cast<off_t>(outAt(end))) != 0) {
        fatal::Fail(WriteErrorCode(errno), where);
    }
    Seek(from, end, where);
    Seek(to, outAt(end), where);
}

void Seek(File& file, std::uint64_t position, Where where) {
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fatal::Fail(EINVAL, where);
    file.position = position;
}

void Skip(File& file, std::uint64_t count, Where where) {
    // Past the end is a short read, as reading the bytes would be.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - file.position ||
        file.position + count > Size(file, where)) {
        fatal::Fail(fatal::kShortRead, where);
    }
    file.position += count;
}

std::uint64_t Position(File& file, Where) { return file.position; }

std::uint64_t Size(File& file, Where where) {
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) fatal::Fail(errno, where);
    return static_cast<std::uint64_t>(status.st_size);
}

void Prepopulate(void* memory, std::size_t length) {
    // Whole pages inside the range only: the pages around it may hold
    // something else. A kernel that cannot leaves them to the faults.
    const auto page = static_cast<std::uintptr_t>(PageSize());
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(memory) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(memory) + length) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

void Close(File& file, Where where) {
    int fd = file.fd;
    file.fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fatal::Fail(WriteErrorCode(errno), where);
}

void Sync(File& file, Where where) {
    if (::fsync(file.fd) != 0) fatal::Fail(WriteErrorCode(errno), where);
}

bool SameFile(File& file, const Folder& folder, const std::string& leaf) {
    struct stat open{}, named{};
    if (::fstat(file.fd, &open) != 0 || ::fstatat(folder.fd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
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

void SyncFolder(const Folder& folder, Where where) {
    if (::fsync(folder.fd) != 0 && errno != EINVAL) fatal::Fail(WriteErrorCode(errno), where);
}

bool Rename(File& file, const Folder& folder, const std::string& newName) {
    if (::renameat(folder.fd, file.name.c_str(), folder.fd, newName.c_str()) != 0) return Failed(errno);
    file.name = newName;
    return true;
}

void RemoveIfSame(const Folder& folder, const std::string& name, const Identity& identity) {
    Identity now;
    if (IdentityAt(folder, name, now) && now.device == identity.device && now.inode == identity.inode) {
        ::unlinkat(folder.fd, name.c_str(), 0);
    }
}

std::vector<std::string> Names(const Folder& folder) {
    std::vector<std::string> names;
    const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

std::uint64_t ListingSize(const Folder& folder) {
    struct stat status{};
    if (::fstat(folder.fd, &status) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(status.st_size);
}

bool RemoveUnheld(const Folder& folder, const std::string& name) {
    File file;
    file.fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) return false;
    struct stat open{}, named{};
    if (::fstat(file.fd, &open) != 0 || !S_ISREG(open.st_mode) || open.st_nlink != 1) return false;
    if (!TryLockExclusive(file)) return false;
    // Still that file under that name, now that it is ours.
    if (::fstatat(folder.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != open.st_dev ||
        named.st_ino != open.st_ino) {
        return false;
    }
    return ::unlinkat(folder.fd, name.c_str(), 0) == 0;
}

int LastResult() {
    int result = lastResult;
    lastResult = 0;
    return result;
}

bool WouldOpenForWriting(File& file, const std::string& name) {
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) return false;
    return WouldOpenForWriting(status.st_mode, AT_FDCWD, name.c_str(), 0);
}

bool WouldOpenForWriting(const struct ::stat& status, const Folder& folder, const std::string& leaf) {
    return WouldOpenForWriting(status.st_mode, folder.fd, leaf.c_str(), AT_SYMLINK_NOFOLLOW);
}

bool WouldCreate(const Folder& folder, const std::string& name, std::size_t extra) {
    // A new file beside whatever has that name: the folder must take one,
    // and the name must not be too long for it.
    const long longest = ::fpathconf(folder.fd, _PC_NAME_MAX);
    if (longest > 0 && name.size() + extra > static_cast<std::size_t>(longest)) return false;
    return ::faccessat(folder.fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

std::size_t LongestName(const Folder& folder) {
    const long longest = ::fpathconf(folder.fd, _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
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
