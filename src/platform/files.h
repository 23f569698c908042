// Files of 1-byte records. Block transfers deliver the whole count or end the
// program: a short read is code 100, a short write (a full disk or a file-size
// limit) code 101, any other failure the operating system's error number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/where.h"

namespace korven::files {

struct File {
    int fd = -1;
    std::string name;

    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    // A file still open when it goes (a run that ended by a throw) is
    // closed, without a check: nothing is left to report to.
    ~File();
};

// Gives each closed standard stream (input, output, error) a placeholder
// that no write gets through, so that no file the program opens takes its
// number: output meant for the stream would go into that file. Call first.
void HoldStandardStreams();

// Opens an existing regular file for reading and writing. A missing file, a
// read-only one, a directory, FIFO or device fails without waiting. False on
// failure, with the reason kept for LastResult.
bool OpenExisting(File& file, const std::string& name);
// Opens an existing regular file for reading alone, leaving its access time
// as it is where the process may. False on failure, as OpenExisting.
bool OpenForReading(File& file, const std::string& name);

// Waits until the file is locked for this process alone, against every
// other process that locks it too; the lock lasts until the file is closed.
// A signal may end the wait first; a file system may keep no such locks
// (the file is then not locked).
enum class Locking { Locked, Interrupted, NotKept };
Locking LockExclusive(File& file);

// Creates a new regular file for reading and writing that only its owner
// may open. Anything that already has the name (a file, a directory, a
// link, a link to nothing) is neither followed, opened nor changed: the
// name counts as taken.
enum class Creation { Created, NameTaken, Failed };
Creation CreateNew(File& file, const std::string& name);
// A number that differs from run to run and that nobody can foresee.
std::uint64_t FreshNumber();

// What tells one state of a file from another: which file it is, its size,
// when its data last changed and when its inode did (which also moves when
// a rewrite puts the old modification time back). Times in nanoseconds.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const Identity&) const = default;
};
// The same file with the same data as far as size and modification time
// tell; the inode's own changes (links, owner, mode) do not count.
bool SameVersion(const Identity& a, const Identity& b);
Identity IdentityOf(File& file, Where where = Where::Here());
// Of the name itself, or with `follow` of what a symbolic link there leads
// to. False when nothing has the name.
bool IdentityAt(const std::string& name, Identity& identity, bool follow = false);

// The name of the file that `name` finally leads to: `name` itself unless
// it is a symbolic link, otherwise each link's target in turn, one that is
// relative taken from the folder of its link. Folders on the way stay as
// they are. `name` when a link cannot be read or the chain does not end.
std::string FinalTarget(const std::string& name);

void Read(File& file, void* buffer, std::size_t count, Where where = Where::Here());
// Reads up to `count` bytes at `position` without moving the file's
// position; how many it got (fewer at the end of the file, 0 on failure).
std::size_t ReadAt(File& file, std::uint64_t position, void* buffer, std::size_t count);

// Many small reads near each other, served from one window of the file that
// is read at once (a fixed 64 KiB). It shows the file as it was when the
// window was read: never use it to see whether the file has changed.
struct Window {
    explicit Window(File& file) : file(file), bytes(kCapacity) {}
    static constexpr std::size_t kCapacity = 64 * 1024;
    File& file;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::vector<std::uint8_t> bytes;
};
// As ReadAt on the window's file.
std::size_t ReadAt(Window& window, std::uint64_t position, void* buffer, std::size_t count);
void Write(File& file, const void* buffer, std::size_t count, Where where = Where::Here());
// Writes `now` at `position`, over bytes that hold `before` (as many):
// only the span where the two differ, nothing when they are equal. Should
// the write fail, `before` is put back as far as it can be, so that a
// failure leaves the bytes as they were. 0, or the failure's code (101 for
// no room); never ends the program.
int Patch(File& file, std::uint64_t position, std::span<const std::uint8_t> now,
          std::span<const std::uint8_t> before);
// How far a move of bytes within a file got.
struct Moved {
    int error = 0;           // 0, or the failure's code: 100 when the file ends early
    std::uint64_t done = 0;  // bytes in place, counted from the end the move started at
};
// Moves `count` bytes at `from` to `to` in the same file through `buffer`:
// front to back when moving down and back to front when moving up, so that
// no byte is overwritten before it has moved. The two places must lie less
// than the buffer's size apart. Of each part only the span that differs
// from what is there is written, so a hole stays a hole. Never ends
// the program: a failure comes back with how much was in place, and moving
// those bytes back the other way undoes it.
Moved Move(File& file, std::uint64_t from, std::uint64_t to, std::uint64_t count, std::span<std::uint8_t> buffer);
void Seek(File& file, std::uint64_t position, Where where = Where::Here());
// Moves the position `count` bytes on; a file that ends before is a short
// read (100), as reading them would be.
void Skip(File& file, std::uint64_t count, Where where = Where::Here());
std::uint64_t Position(File& file, Where where = Where::Here());
std::uint64_t Size(File& file, Where where = Where::Here());
void Close(File& file, Where where = Where::Here());
// Moves `count` bytes from the position of `from` to the position of `to`,
// in the kernel where it can (no copy through user memory), otherwise
// through `buffer` in transfers of at most its size. Failures are those of
// Read and Write: 100 when `from` ends early, 101 when `to` runs out of room.
void Copy(File& from, File& to, std::uint64_t count, std::uint8_t* buffer, std::size_t bufferSize,
          Where where = Where::Here());
// Writes the file's data through to the disk.
void Sync(File& file, Where where = Where::Here());

// True when `name` is the very file that `file` has open (another name for
// it included); false when nothing by that name exists.
bool SameFile(File& file, const std::string& name);
// Gives `to` the owner and group of `from` where the process may, and the
// permission bits of `from`.
void CopyOwnerAndMode(File& from, File& to, Where where = Where::Here());
// Gives `to` the extended attributes of `from` (access lists included) as
// far as the file system and the process's rights allow; one that cannot
// be read or set is left out.
void CopyExtendedAttributes(File& from, File& to);
// Makes a rename in the folder of `name` durable; best effort.
void SyncFolderOf(const std::string& name);

// Renames over `newName`, replacing it at once; the file then bears the name.
bool Rename(File& file, const std::string& newName);

// Removes `name` if it still is the file `identity` was taken of.
void RemoveIfSame(const std::string& name, const Identity& identity);

// The error number of the last failed open, create or rename, 0 if
// none; the query clears it.
int LastResult();

// Whether OpenExisting would take the open file `file` for writing as well:
// it has a write bit and this process may write it. Nothing is opened.
bool WouldOpenForWriting(File& file, const std::string& name);
// Whether a new file could be created beside `name` (whatever has that
// name is never used), without creating anything.
bool WouldCreate(const std::string& name);

// A file's access and modification times, to the nanosecond.
struct Times {
    std::int64_t accessed = 0;
    std::int64_t modified = 0;
};
Times TimesOf(File& file, Where where = Where::Here());
// Gives the open file these times again (the inode's change time moves, as
// it must). 0, or the error number of the failure (EPERM when another user
// owns the file); never ends the program.
int SetTimes(File& file, const Times& times);

}  // namespace korven::files
