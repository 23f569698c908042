// call_sequences SEQUENCE NAME: changes the file NAME in the working folder
// into its result (two ranges of its bytes inverted) through one of a few
// sequences of file-system calls, some crash-safe and some not. The crash
// tests record them to check the recorder and the replay against known
// answers. Exit 0 when done, 77 when the system refuses a call the sequence
// needs, 1 on any other failure.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The two ranges that change: one inside the first page, one across the
// boundary of the second and third.
struct Range {
    // Half-open: `to` is the first byte left alone, so {100, 200} inverts exactly 100 bytes.
    std::size_t from, to;
};
// Kept in ascending order: main takes the end of the last range as the smallest file it accepts,
// and one sequence writes from the first start to the last end.
constexpr Range kChanged[] = {{100, 200}, {5000, 9000}};

// The message and the exit status both come from errno, so this has to be reached before another
// call can overwrite it.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "call_sequences: %s: %s\n", what, std::strerror(errno));
    std::exit(errno == EPERM || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ? 77 : 1);
}

// The system call sits in the argument, so it runs in every build, which it would not inside an
// assert.
void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// The size fstat reports is expected from a single pread; a shorter count ends the program instead
// of giving a partly filled buffer.
Bytes ReadAll(const char* name) {
    const int fd = ::open(name, O_RDONLY);
    Check(fd >= 0, "open for reading");
    struct stat status{};
    Check(::fstat(fd, &status) == 0, "fstat");
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    Check(::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "pread");
    ::close(fd);
    return bytes;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, which keeps the loop from spinning.
void WriteAll(int fd, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t done = ::write(fd, bytes, count);
        Check(done > 0, "write");
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

// Writes only the changed bytes, at the offsets they have in `result`, so the file behind `fd`
// must already hold the original around them. Its length stays the same.
void PatchRanges(int fd, const Bytes& result) {
    for (const Range& range : kChanged) {
        Check(::pwrite(fd, result.data() + range.from, range.to - range.from, static_cast<off_t>(range.from)) ==
                  static_cast<ssize_t>(range.to - range.from),
              "pwrite");
    }
}

// A rename or link is a change to the folder, which flushing the file alone need not store. It
// opens ".", so NAME has to lie in the working folder.
void SyncFolder() {
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY);
    Check(folder >= 0, "open the folder");
    Check(::fsync(folder) == 0, "fsync the folder");
    ::close(folder);
}

// A new file beside the module holding the whole result.
int Temporary(const Bytes& result, const char* name) {
    // O_EXCL makes a leftover from an earlier run an error rather than a file to overwrite. The
    // caller gets the descriptor still open and unflushed, and must close it.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    Check(fd >= 0, "create");
    // Two calls on purpose of size: 12000 bytes go out as 4096 and 7904. The subtraction needs at
    // least 4096 bytes, which main's size check ensures.
    WriteAll(fd, result.data(), 4096);
    WriteAll(fd, result.data() + 4096, result.size() - 4096);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: call_sequences SEQUENCE NAME\n");
        return 2;
    }
    const std::string sequence = argv[1];
    const char* name = argv[2];
    const Bytes original = ReadAll(name);
    // A file of exactly 9000 bytes passes. The ranges, the 4096-byte split in Temporary and the
    // 3000-byte split further down all rely on this minimum.
    if (original.size() < kChanged[1].to) {
        std::fprintf(stderr, "call_sequences: %s is shorter than %zu bytes\n", name, kChanged[1].to);
        return 1;
    }
    Bytes result = original;
    for (const Range& range : kChanged) {
        // Inverting alters every byte it touches, whatever its value (0x00 becomes 0xFF), so old
        // and new content can be told apart at each changed offset. A second run restores the
        // original.
        for (std::size_t at = range.from; at < range.to; ++at) result[at] = static_cast<unsigned char>(~result[at]);
    }
    const std::string temp = std::string(name) + ".new";

    if (sequence == "in-place" || sequence == "in-place-synced") {
        // The ranges written over the module itself.
        const int fd = ::open(name, O_RDWR);
        Check(fd >= 0, "open");
        PatchRanges(fd, result);
        // Without this flush the patches may still be only in the page cache at exit, and nothing
        // fixes the order in which they reach the disk.
        if (sequence == "in-place-synced") Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
    } else if (sequence == "in-place-one-write") {
        // Everything from the first change to the last in one call, flushed.
        const int fd = ::open(name, O_RDWR);
        Check(fd >= 0, "open");
        // Spans 100 to 9000, so the 8900 bytes written include 200 to 4999, which go back
        // unchanged.
        const std::size_t from = kChanged[0].from, to = kChanged[1].to;
        Check(::pwrite(fd, result.data() + from, to - from, static_cast<off_t>(from)) ==
                  static_cast<ssize_t>(to - from),
              "pwrite");
        Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
    } else if (sequence == "truncate-rewrite") {
        // O_TRUNC drops the old content before the first new byte is written, so a stop in between
        // leaves NAME empty or partial. The result is already complete in memory by then.
        const int fd = ::open(name, O_WRONLY | O_TRUNC);
        Check(fd >= 0, "open");
        WriteAll(fd, result.data(), result.size());
        Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
    } else if (sequence == "rename" || sequence == "rename-unflushed" || sequence == "rename-folder-unflushed") {
        const int fd = Temporary(result, temp.c_str());
        // Flushing before the rename puts the data on disk before the name points to it; the
        // unflushed variant leaves that order to the file system.
        if (sequence != "rename-unflushed") Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
        Check(::rename(temp.c_str(), name) == 0, "rename");
        // Until the folder is flushed, a crash may bring back the old entry for NAME.
        if (sequence != "rename-folder-unflushed") SyncFolder();
    } else if (sequence == "unlink-then-rename") {
        const int fd = Temporary(result, temp.c_str());
        Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
        // From here until the rename NAME does not exist, and a crash between the two can leave
        // only the ".new" file.
        Check(::unlink(name) == 0, "unlink");
        Check(::rename(temp.c_str(), name) == 0, "rename");
        SyncFolder();
    } else if (sequence == "tmpfile-proc-link" || sequence == "tmpfile-empty-path") {
        // An unnamed file, named once complete.
        const int folder = ::open(".", O_RDONLY | O_DIRECTORY);
        Check(folder >= 0, "open the folder");
        // O_TMPFILE makes a file without a name in this folder, so stopping before linkat leaves
        // nothing behind to remove.
        const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY, 0600);
        Check(fd >= 0, "O_TMPFILE");
        // One writev gathers both parts: 12000 bytes are passed as 3000 and 9000.
        iovec parts[2] = {{result.data(), 3000}, {result.data() + 3000, result.size() - 3000}};
        Check(::writev(fd, parts, 2) == static_cast<ssize_t>(result.size()), "writev");
        // fdatasync also stores the metadata needed to read the data back, such as the new length.
        Check(::fdatasync(fd) == 0, "fdatasync");
        if (sequence == "tmpfile-proc-link") {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file
            // it leads to and not the link itself.
            Check(::linkat(AT_FDCWD, self.c_str(), folder, temp.c_str(), AT_SYMLINK_FOLLOW) == 0, "linkat");
        } else {
            Check(::linkat(fd, "", folder, temp.c_str(), AT_EMPTY_PATH) == 0, "linkat AT_EMPTY_PATH");
        }
        // linkat refuses a name that exists, so the file first gets the ".new" name and then
        // replaces NAME by a rename.
        Check(::renameat2(folder, temp.c_str(), folder, name, 0) == 0, "renameat2");
        Check(::fsync(folder) == 0, "fsync the folder");
        ::close(fd);
        ::close(folder);
    } else if (sequence == "copy-file-range" || sequence == "sendfile") {
        // The module copied by the kernel, then the ranges patched.
        const int from = ::open(name, O_RDONLY);
        Check(from >= 0, "open");
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        Check(fd >= 0, "create");
        for (std::size_t done = 0; done < original.size();) {
            // At most 5000 bytes are asked for at a time: 12000 bytes need at least three rounds,
            // of 5000, 5000 and 2000. `done` grows by what was really moved.
            const std::size_t chunk = std::min<std::size_t>(5000, original.size() - done);
            ssize_t moved;
            if (sequence == "sendfile") {
                // sendfile reads from `at` and leaves the offset of `from` alone, so `at` is set
                // anew from `done` each round. Writing goes on at the offset of `fd`.
                off_t at = static_cast<off_t>(done);
                moved = ::sendfile(fd, from, &at, chunk);
            } else {
                // With null offsets the call uses and advances the offsets of both descriptors, so
                // each round continues where the last one ended.
                moved = ::copy_file_range(from, nullptr, fd, nullptr, chunk, 0);
            }
            Check(moved > 0, sequence.c_str());
            done += static_cast<std::size_t>(moved);
        }
        // Both patches name their offset, so it does not matter that the copy left `fd` at its
        // end.
        iovec part{result.data() + kChanged[0].from, kChanged[0].to - kChanged[0].from};
        Check(::pwritev(fd, &part, 1, static_cast<off_t>(kChanged[0].from)) > 0, "pwritev");
        Check(::pwrite(fd, result.data() + kChanged[1].from, kChanged[1].to - kChanged[1].from,
                       static_cast<off_t>(kChanged[1].from)) > 0,
              "pwrite");
        Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
        ::close(from);
        Check(::renameat(AT_FDCWD, temp.c_str(), AT_FDCWD, name) == 0, "renameat");
        SyncFolder();
    } else if (sequence == "allocate-and-truncate") {
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        Check(fd >= 0, "create");
        // Mode 0 also extends the file: for 12000 bytes it becomes 20192 long, with zeros past the
        // data.
        Check(::fallocate(fd, 0, 0, static_cast<off_t>(result.size() + 8192)) == 0, "fallocate");
        Check(::pwrite(fd, result.data(), result.size(), 0) == static_cast<ssize_t>(result.size()), "pwrite");
        // Cuts the extra 8192 bytes off again; without it the module would end in zeros.
        Check(::ftruncate(fd, static_cast<off_t>(result.size())) == 0, "ftruncate");
        Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
        Check(::rename(temp.c_str(), name) == 0, "rename");
        SyncFolder();
    } else if (sequence == "exchange") {
        // The result swapped in; the original, now at the other name, removed.
        const int fd = Temporary(result, temp.c_str());
        Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
        // Both names must exist for an exchange. It is atomic, so NAME stands for a whole file
        // throughout, and only afterwards may the other name be removed.
        Check(::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name, RENAME_EXCHANGE) == 0, "RENAME_EXCHANGE");
        Check(::unlinkat(AT_FDCWD, temp.c_str(), 0) == 0, "unlinkat");
        SyncFolder();
    } else {
        std::fprintf(stderr, "call_sequences: no sequence %s\n", sequence.c_str());
        return 2;
    }
    return 0;
}
