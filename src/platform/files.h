// Files of 1-byte records. Block transfers deliver the whole count or end the
// program: a short read is code 100, a short write (a full disk or a file-size
// limit) code 101, any other failure the operating system's error number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/where.h"

struct stat;

namespace korven::files {

struct File {
    int fd = -1;
    // Where Read and Write go on: kept here, not in the kernel, so that
    // moving it costs no call. Every transfer names its offset.
    std::uint64_t position = 0;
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

// The folder a run works in, opened once: every later step on the module
// and its temporary file goes through this descriptor, so that a folder or
// link swapped in the path meanwhile can never redirect one.
struct Folder {
    int fd = -1;
    std::string name;  // as typed, ending in '/', or empty for the current folder

    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    ~Folder();
};

// Opens the folder of the file `name` finally leads to (FinalTarget) and
// gives that file's name inside it in `leaf`. False, with the reason kept
// for LastResult, when the folder cannot be opened.
bool OpenFolderOf(Folder& folder, const std::string& name, std::string& leaf);
// Opens the folder named `typed` itself (ending in '/', or empty for the
// current folder), as OpenFolderOf does.
bool OpenFolder(Folder& folder, const std::string& typed);
// The name of `leaf` as typed, for messages: the folder's name before it.
std::string Shown(const Folder& folder, const std::string& leaf);

// Gives each closed standard stream (input, output, error) a placeholder
// that no write gets through, so that no file the program opens takes its
// number: output meant for the stream would go into that file. Call first.
void HoldStandardStreams();

// Opens an existing regular file for reading and writing. A missing file, a
// read-only one, a directory, FIFO or device fails without waiting. False on
// failure, with the reason kept for LastResult.
// `leaf` is opened in `folder` without following a link there.
bool OpenExisting(File& file, const Folder& folder, const std::string& leaf);
// Opens an existing regular file for reading alone, leaving its access time
// as it is where the process may. False on failure, as OpenExisting.
bool OpenForReading(File& file, const std::string& name);
bool OpenForReading(File& file, const Folder& folder, const std::string& leaf);

// Waits until the file is locked for this process alone, against every
// other process that locks it too; the lock lasts until the file is closed.
// A signal may end the wait first; a file system may keep no such locks
// (the file is then not locked).
// NotKept leaves the system's reason in `*error`.
enum class Locking { Locked, Interrupted, NotKept };
Locking LockExclusive(File& file, int* error = nullptr);
// Locks at once if no other process holds a lock on the file; false when
// one does, or when the file system keeps no locks.
bool TryLockExclusive(File& file);

// Creates a new regular file for reading and writing that only its owner
// may open. Anything that already has the name (a file, a directory, a
// link, a link to nothing) is neither followed, opened nor changed: the
// name counts as taken.
enum class Creation { Created, NameTaken, Failed };
Creation CreateNew(File& file, const Folder& folder, const std::string& name);
// Creates a file in `folder` that has no name at all, which only its owner
// may open; Link gives it one once it is complete. False where the file
// system cannot make such files (or the folder takes no new file).
bool CreateUnnamed(File& file, const Folder& folder);
// Gives the unnamed file `file` the name `name` in `folder`; NameTaken when
// something already has it (which stays as it is).
Creation Link(File& file, const Folder& folder, const std::string& name);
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
// From the file's status as the system gave it.
Identity IdentityOf(const struct ::stat& status);
// Of the name itself, or with `follow` of what a symbolic link there leads
// to. False when nothing has the name.
bool IdentityAt(const std::string& name, Identity& identity, bool follow = false);
// Of the name `leaf` in `folder` itself (a link there is not followed).
bool IdentityAt(const Folder& folder, const std::string& leaf, Identity& identity);

// The name of the file that `name` finally leads to: `name` itself unless
// it is a symbolic link, otherwise each link's target in turn, one that is
// relative taken from the folder of its link. Folders on the way stay as
// they are. `name` when a link cannot be read or the chain does not end.
std::string FinalTarget(const std::string& name);

void Read(File& file, void* buffer, std::size_t count, Where where = Where::Here());
// Reads up to `count` bytes at `position` without moving the file's
// position; how many it got (fewer only at the end of the file). A read
// that fails (a disk error) ends the program with the system's code.
std::size_t ReadAt(File& file, std::uint64_t position, void* buffer, std::size_t count, Where where = Where::Here());

// The whole count at `position`, for a step that must undo what it did
// before it ends: 0, or the failure's code (100 when the file ends first,
// the system's error number for a disk error); never ends the program.
int ReadExactlyAt(File& file, std::uint64_t position, void* buffer, std::size_t count);

// Many small reads near each other, served from one window of the file:
// read at first as far as the end of the page the first read ends in, and
// each time reads go on past its end as much again as they looked at in
// it (4 KiB at least), up to 1 MiB, so that bytes looked at twice are read
// once.
// It shows the file as it was when the window was read: never use it to
// see whether the file has changed.
struct Window {
    explicit Window(File& file) : file(file) {}
    static constexpr std::size_t kCapacity = 1024 * 1024;
    static constexpr std::size_t kFirstRead = 4 * 1024;
    File& file;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::size_t looked = 0;  // bytes handed out since the window last started afresh
    // Made at the first read through the window (a window that never
    // reads costs nothing), left uninitialized: only bytes read into it are
    // ever looked at.
    std::unique_ptr<std::uint8_t[]> bytes;
};
// As ReadAt on the window's file.
std::size_t ReadAt(Window& window, std::uint64_t position, void* buffer, std::size_t count,
                   Where where = Where::Here());
void Write(File& file, const void* buffer, std::size_t count, Where where = Where::Here());
void Seek(File& file, std::uint64_t position, Where where = Where::Here());
// Moves the position `count` bytes on; a file that ends before is a short
// read (100), as reading them would be.
void Skip(File& file, std::uint64_t count, Where where = Where::Here());
std::uint64_t Position(File& file, Where where = Where::Here());
std::uint64_t Size(File& file, Where where = Where::Here());
void Close(File& file, Where where = Where::Here());
// Makes the memory pages of a buffer about to be filled in one call: each
// page a first write reaches costs a fault otherwise, and a run that moves
// a small module costs less than those faults.
void Prepopulate(void* memory, std::size_t length);
// Moves `count` bytes from the position of `from` to the position of `to`
// and leaves both positions after them. A hole in `from` stays a hole in
// `to` (where `to` ends before it); the data goes through the kernel where
// the two positions lie alike within a block or the copy is short,
// otherwise through `buffer` in transfers of at most its size, so memory
// use never grows with `count`.
// Failures are those of Read and Write: 100 when `from` ends early, 101
// when `to` runs out of room.
void Copy(File& from, File& to, std::uint64_t count, std::uint8_t* buffer, std::size_t bufferSize,
          Where where = Where::Here());
// Writes the file's data through to the disk.
void Sync(File& file, Where where = Where::Here());

// True when `leaf` in `folder` (not a link there) is the very file that
// `file` has open; false when nothing by that name exists.
bool SameFile(File& file, const Folder& folder, const std::string& leaf);
// Gives `to` the owner and group of `from` where the process may, and the
// permission bits of `from`.
void CopyOwnerAndMode(File& from, File& to, Where where = Where::Here());
// Gives `to` the extended attributes of `from` (access lists included) as
// far as the file system and the process's rights allow; one that cannot
// be read or set is left out.
void CopyExtendedAttributes(File& from, File& to);
// Makes a rename in the folder durable. A file system that cannot flush a
// folder is let be; any other failure ends the run, since the rename may
// not be on the disk.
void SyncFolder(const Folder& folder, Where where = Where::Here());

// Renames `file` (named file.name in `folder`) over `newName` there,
// replacing it at once; the file then bears the name.
bool Rename(File& file, const Folder& folder, const std::string& newName);

// Removes `name` in `folder` if it still is the file `identity` was taken of.
void RemoveIfSame(const Folder& folder, const std::string& name, const Identity& identity);

// The names in the folder, "." and ".." left out; empty when it cannot be
// listed.
std::vector<std::string> Names(const Folder& folder);
// The size its file system gives the folder: about what a listing reads.
std::uint64_t ListingSize(const Folder& folder);
// Removes `name` in `folder` if it is a regular file with no other link
// that this process may open and that no process holds locked (a file
// system that keeps no locks counts as holding it). True when removed.
bool RemoveUnheld(const Folder& folder, const std::string& name);

// The error number of the last failed open, create or rename, 0 if
// none; the query clears it.
int LastResult();

// Whether OpenExisting would take the open file `file` for writing as well:
// it has a write bit and this process may write it. Nothing is opened.
bool WouldOpenForWriting(File& file, const std::string& name);
// The same for the file whose status is `status`, named `leaf` in `folder`
// (not a link there).
bool WouldOpenForWriting(const struct ::stat& status, const Folder& folder, const std::string& leaf);
// Whether a new file named `name`, or `extra` bytes longer, could be
// created in `folder` (whatever has that name is never used), without
// creating anything: the folder takes new files, and the name fits.
bool WouldCreate(const Folder& folder, const std::string& name, std::size_t extra = 0);
// The longest name the folder's file system takes, in bytes.
std::size_t LongestName(const Folder& folder);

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
