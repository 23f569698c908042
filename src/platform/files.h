// Files of 1-byte records. Block transfers deliver the whole count or end the
// program: a short read is code 100, a short write (a full disk or a file-size
// limit) code 101, any other failure the operating system's error number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>

namespace korven::files {

struct File {
    int fd = -1;
    std::string name;
};

using Where = std::source_location;

// Opens an existing regular file for reading and writing. A missing file, a
// read-only one, a directory, FIFO or device fails without waiting. False on
// failure, with the reason kept for LastResult.
bool OpenExisting(File& file, const std::string& name);

// Creates a regular file, or empties an existing one, for reading and
// writing; access is limited to `mode`. A symbolic link, a directory or any
// other kind of file is never followed or emptied. False on failure.
bool Create(File& file, const std::string& name, mode_t mode);

void Read(File& file, void* buffer, std::size_t count, Where where = Where::current());
void Write(File& file, const void* buffer, std::size_t count, Where where = Where::current());
void Seek(File& file, std::uint64_t position, Where where = Where::current());
std::uint64_t Position(File& file, Where where = Where::current());
std::uint64_t Size(File& file, Where where = Where::current());
void Close(File& file, Where where = Where::current());
// Closes and opens again: the position goes back to 0. The same open file
// stays in use, so the name cannot be swapped for another file in between.
void Reopen(File& file, Where where = Where::current());
// Moves `count` bytes from the position of `from` to the position of `to`,
// in the kernel where it can (no copy through user memory), otherwise
// through `buffer` in transfers of at most its size. Failures are those of
// Read and Write: 100 when `from` ends early, 101 when `to` runs out of room.
void Copy(File& from, File& to, std::uint64_t count, std::uint8_t* buffer, std::size_t bufferSize,
          Where where = Where::current());
// Writes the file's data through to the disk.
void Sync(File& file, Where where = Where::current());

// True when `name` is the very file that `file` has open (another name for
// it included); false when nothing by that name exists.
bool SameFile(File& file, const std::string& name);
// The permission bits of an open file.
mode_t Permissions(File& file, Where where = Where::current());
// Gives `to` the owner and group of `from` where the process may, and the
// permission bits of `from`.
void CopyOwnerAndMode(File& from, File& to, Where where = Where::current());
// Makes a rename in the folder of `name` durable; best effort.
void SyncFolderOf(const std::string& name);

bool Erase(const std::string& name);
// Renames over `newName`, replacing it at once; the file then bears the name.
bool Rename(File& file, const std::string& newName);

// The error number of the last failed open, create, erase or rename, 0 if
// none; the query clears it.
int LastResult();

}  // namespace korven::files
