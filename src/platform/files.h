// Files of 1-byte records. Block transfers deliver the whole count or end the
// program: a short read is code 100, a short write (a full disk or a file-size
// limit) code 101, any other failure the operating system's error number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include "platform/where.h"
#include <string>
#include <vector>

namespace korven::files {

struct File {
    int fd = -1;
    std::string name;
};

// Opens an existing regular file for reading and writing. A missing file, a
// read-only one, a directory, FIFO or device fails without waiting. False on
// failure, with the reason kept for LastResult.
bool OpenExisting(File& file, const std::string& name);
// Opens an existing regular file for reading alone, leaving its access time
// as it is where the process may. False on failure, as OpenExisting.
bool OpenForReading(File& file, const std::string& name);

// Creates a regular file, or empties an existing one, for reading and
// writing; access is limited to `mode`. A symbolic link, a directory or any
// other kind of file is never followed or emptied. False on failure.
bool Create(File& file, const std::string& name, mode_t mode);

void Read(File& file, void* buffer, std::size_t count, Where where = Where::Here());
// Reads up to `count` bytes at `position` without moving the file's
// position; how many it got (fewer at the end of the file, 0 on failure).
std::size_t ReadAt(File& file, std::uint64_t position, void* buffer, std::size_t count);
void Write(File& file, const void* buffer, std::size_t count, Where where = Where::Here());
// Writes `now` at the position, over bytes that held `before` (as many).
// Should the write fail, it puts `before` back as far as it can, so that a
// failure leaves the file as it was, and then ends with the failure.
void Overwrite(File& file, const std::vector<std::uint8_t>& now, const std::vector<std::uint8_t>& before,
               Where where = Where::Here());
void Seek(File& file, std::uint64_t position, Where where = Where::Here());
std::uint64_t Position(File& file, Where where = Where::Here());
std::uint64_t Size(File& file, Where where = Where::Here());
void Close(File& file, Where where = Where::Here());
// Goes back to the start of the file for the write-back. The file is not
// closed and opened again: the same open file stays in use, so the name
// cannot be swapped for another file in between.
void Reopen(File& file, Where where = Where::Here());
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
// The permission bits of an open file.
mode_t Permissions(File& file, Where where = Where::Here());
// Gives `to` the owner and group of `from` where the process may, and the
// permission bits of `from`.
void CopyOwnerAndMode(File& from, File& to, Where where = Where::Here());
// Makes a rename in the folder of `name` durable; best effort.
void SyncFolderOf(const std::string& name);

// Renames over `newName`, replacing it at once; the file then bears the name.
bool Rename(File& file, const std::string& newName);

// The error number of the last failed open, create or rename, 0 if
// none; the query clears it.
int LastResult();

// Whether OpenExisting would take the open file `file` for writing as well:
// it has a write bit and this process may write it. Nothing is opened.
bool WouldOpenForWriting(File& file, const std::string& name);
// Whether Create would succeed for `name`, without creating or emptying
// anything.
bool WouldCreate(const std::string& name);

}  // namespace korven::files
