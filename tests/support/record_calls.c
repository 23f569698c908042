/* Preloaded into korven by the crash tests: records every call that changes
 * what a file holds, what name a file has, or what is on the disk, into the
 * file named by FS_CALL_LOG. The calls themselves behave as without it
 * (same results, same errno); only successful changes are recorded.
 *
 * One record per call: a line of "key=value" fields starting with the kind,
 * then, when the line has "data=N", N raw bytes and a line end. Paths are
 * absolute, their folder resolved, with bytes below 0x21, above 0x7E and '%'
 * written %XX. Each record names the file by device and inode as the call
 * found it, so descriptors, dups and renames need no tracking here.
 *
 *   open     fd path dev ino flags created tmpfile dir
 *   write    call fd dev ino off len synced data
 *                                          (write, pwrite, writev, pwritev,
 *                                           copy_file_range, sendfile: the
 *                                           bytes that reached the file)
 *   truncate call dev ino size
 *   fallocate fd dev ino mode off len
 *   sync     call fd dev ino dir path       (fsync, fdatasync)
 *   syncfs   call                           (syncfs, sync)
 *   rename   call from to dev ino todev toino flags
 *   link     call to dev ino
 *   unlink   call path dev ino dir
 *   close    fd dev ino
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Stays -1 until OpenLog has a log open; while it is -1 the wrappers pass calls on and record
   nothing. Only the constructor sets it, so functions that test it before and after a real call
   get the same answer both times. */
static int logFd = -1;
/* Recursive: a recorded call may make another one (a close) while held. */
static pthread_mutex_t logLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef int (*open_fn)(const char *, int, ...);

/* RTLD_NEXT finds the next definition after this library in the lookup order, normally the C
   library's. Calling such a function by its plain name from here would land in the wrapper again. */
static void *Real(const char *name) { return dlsym(RTLD_NEXT, name); }

/* Writes through the real write, so logging never records itself. Callers hold logLock, which
   keeps the pieces of one record together between threads, and they save errno beforehand because
   this loop may change it. */
static void LogBytes(const void *bytes, size_t count) {
    static write_fn realWrite;
    if (!realWrite) realWrite = (write_fn)Real("write");
    const char *at = bytes;
    while (count > 0) {
        ssize_t done = realWrite(logFd, at, count);
        /* A short write continues from where it stopped and an interrupted one is tried again. Any
           other failure drops the rest of the bytes quietly, so the program under test does not
           notice. */
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        at += done;
        count -= (size_t)done;
    }
}

/* Runs when the library is loaded, before main. With FS_CALL_LOG unset or empty, or the log
   impossible to open, logFd stays -1 and the program runs unrecorded. */
__attribute__((constructor)) static void OpenLog(void) {
    const char *name = getenv("FS_CALL_LOG");
    if (!name || !*name) return;
    open_fn realOpen = (open_fn)Real("open");
    /* O_APPEND puts each write at the end of the log, so several processes can add to one file,
       and without O_TRUNC earlier records are kept. O_CLOEXEC closes the descriptor on exec; a new
       program that is preloaded too opens the log again by name. */
    int fd = realOpen(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    /* Far from the numbers the program itself gets, and never one of the
     * standard streams it may find closed. */
    logFd = fcntl(fd, F_DUPFD_CLOEXEC, 900);
    /* The duplicate keeps the log open, so the low number goes back to the program, whose own
       opens then get the numbers they would get without the log. If the duplication failed, logFd
       is -1 and recording stays off. */
    close(fd);
}

/* A record's line, built in a fixed buffer. */
struct Line {
    /* Room for two paths, as a rename needs, with each byte written as three characters (%XX), and
       512 more for the other fields. With a PATH_MAX of 4096 that is 24576 + 512 = 25088 bytes. */
    char text[3 * PATH_MAX * 2 + 512];
    /* Characters used so far, never more than the size of text. Begin sets it; until then the
       struct is uninitialised. */
    size_t length;
};

/* Appends formatted text at the current end. Once the buffer is full, further calls do nothing, so
   callers need not check for space. */
static void Add(struct Line *line, const char *format, ...) {
    if (line->length >= sizeof line->text) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line->text + line->length, sizeof line->text - line->length, format, args);
    va_end(args);
    if (n > 0) line->length += (size_t)n;
    /* vsnprintf returns the length the text would have had, not what fitted. With 25000 of 25088
       bytes used, a 200 byte field would move length to 25200, and the next size computed from it
       would wrap around; the clamp stops that. */
    if (line->length > sizeof line->text) line->length = sizeof line->text;
}

/* Escaping keeps spaces and line ends out of the value, so a reader can split the line on spaces,
   and escaping '%' makes it reversible: "a b%" becomes "a%20b%25". */
static void AddPath(struct Line *line, const char *key, const char *path) {
    Add(line, " %s=", key);
    /* Read as unsigned char, since a signed byte such as 0xC3 would be widened to a negative int
       and printed as FFFFFFC3 instead of C3. */
    for (const unsigned char *p = (const unsigned char *)path; *p; ++p) {
        if (*p <= 0x20 || *p >= 0x7F || *p == '%') {
            Add(line, "%%%02X", *p);
        } else {
            Add(line, "%c", *p);
        }
    }
}

/* Has to come first for each record, because it resets the length. The process id is asked for
   anew each time, so a forked child that shares the log is recorded under its own number. */
static void Begin(struct Line *line, const char *kind) {
    line->length = 0;
    Add(line, "%s pid=%ld", kind, (long)getpid());
}

/* Identifies the open file by what fstat says now, so it has to run while the descriptor is still
   open. If fstat fails the same fields are written as zeros, which keeps the line's layout. */
static void AddFile(struct Line *line, int fd) {
    struct stat status;
    if (fstat(fd, &status) == 0) {
        Add(line, " fd=%d dev=%llu ino=%llu reg=%d dir=%d", fd, (unsigned long long)status.st_dev,
            (unsigned long long)status.st_ino, S_ISREG(status.st_mode) ? 1 : 0, S_ISDIR(status.st_mode) ? 1 : 0);
    } else {
        Add(line, " fd=%d dev=0 ino=0 reg=0 dir=0", fd);
    }
}

/* Ends the line; `data` bytes follow it when given. */
static void End(struct Line *line, const void *data, size_t count) {
    /* The count tells a reader how many raw bytes to take after the line, as they may contain line
       ends themselves. Three bytes "abc" give a line ending in data=3, then abc and a line end.
       Without data the field is left out and nothing follows the line. */
    if (data) Add(line, " data=%zu", count);
    Add(line, "\n");
    LogBytes(line->text, line->length);
    if (data) {
        LogBytes(data, count);
        LogBytes("\n", 1);
    }
}

/* The folder a descriptor or the working directory stands for. */
static int FolderOf(int dirFd, char *out, size_t size) {
    /* AT_FDCWD is a marker, not an open descriptor, so it has no entry under /proc/self/fd and the
       working directory is asked for instead. */
    if (dirFd == AT_FDCWD) return getcwd(out, size) ? 0 : -1;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    /* readlink adds no terminator, so one byte is kept back for the zero stored below. A longer
       target is cut to size - 1 bytes. */
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return -1;
    out[n] = 0;
    return 0;
}

/* a, b and c joined into out, cut short to fit. */
static void Join(char *out, size_t size, const char *a, const char *b, const char *c) {
    size_t at = 0;
    /* p walks over the three parts while q walks over the characters of each. The test at + 1 <
       size leaves room for the final zero, so size must be at least 1. */
    for (const char *part[] = {a, b, c}, **p = part; p < part + 3; ++p) {
        for (const char *q = *p; *q && at + 1 < size; ++q) out[at++] = *q;
    }
    out[at] = 0;
}

/* `name` seen from `dirFd` as an absolute path, its folder resolved (the
 * last part itself is not followed: it names an entry of that folder). */
static void Absolute(int dirFd, const char *name, char *out, size_t size) {
    /* Twice PATH_MAX, because a folder and a name, each up to that limit, may have to fit
       together. */
    char joined[PATH_MAX * 2];
    /* An absolute name is taken as it is and dirFd is ignored, as the *at calls do. */
    if (name[0] == '/') {
        Join(joined, sizeof joined, name, "", "");
    } else {
        char folder[PATH_MAX];
        /* A folder that cannot be found becomes "?", so the record is still written, with a path
           that shows the gap. */
        if (FolderOf(dirFd, folder, sizeof folder) != 0) Join(folder, sizeof folder, "?", "", "");
        Join(joined, sizeof joined, folder, "/", name);
    }
    /* Trailing slashes are dropped so that the last part is a real name: "/a/b/" becomes "/a/b"
       with last part "b". The limit of 1 keeps "/" itself from becoming empty. */
    size_t length = strlen(joined);
    while (length > 1 && joined[length - 1] == '/') joined[--length] = 0;
    char *slash = strrchr(joined, '/');
    char resolved[PATH_MAX];
    /* The entry lies directly in the root. Cutting at this slash would leave an empty folder,
       which realpath refuses, and there is nothing to resolve anyway. */
    if (slash == joined) {
        Join(out, size, joined, "", "");
        return;
    }
    *slash = 0;
    /* Only the folder is resolved. If /work/out is a link to /data, then "out/a.txt" seen from
       /work becomes "/data/a.txt", while a.txt is left alone even when it is a link. */
    if (realpath(joined, resolved)) {
        /* A folder that resolves to "/" is joined as an empty string, so "/./x" gives "/x" and not
           "//x". */
        Join(out, size, strcmp(resolved, "/") == 0 ? "" : resolved, "/", slash + 1);
    } else {
        *slash = '/';
        /* The folder could not be resolved, for instance because it does not exist. The slash is
           back in place and the unresolved path is used. */
        Join(out, size, joined, "", "");
    }
}

/* The /proc link works for files as well as folders, so this gives the path the kernel holds for
   the open descriptor, with links already followed; "?" if it cannot be read. */
static void DescriptorPath(int fd, char *out, size_t size) {
    if (FolderOf(fd, out, size) != 0) Join(out, size, "?", "", "");
}

/* ---- opens ---- */

static int Opened(int dirFd, const char *name, int flags, int result, int existed) {
    if (result < 0 || logFd < 0) return result;
    struct Line line;
    char path[PATH_MAX];
    /* O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask has to match. A plain non-zero
       test would take an ordinary open of a folder for a temporary file. */
    const int tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    if (tmpfile) {
        Absolute(dirFd, name, path, sizeof path);  /* the folder it lives in */
    } else {
        /* Taken from the descriptor and not from the name, so a file opened through a link is
           recorded under the path of the file itself. */
        DescriptorPath(result, path, sizeof path);
    }
    Begin(&line, "open");
    AddFile(&line, result);
    AddPath(&line, "path", path);
    /* created is 1 only when O_CREAT was given, the name was absent before the call and this is
       not a nameless temporary file. An O_CREAT open of an existing file has created=0. */
    Add(&line, " flags=%d created=%d tmpfile=%d", flags, !existed && (flags & O_CREAT) && !tmpfile ? 1 : 0, tmpfile);
    End(&line, NULL, 0);
    return result;
}

/* Has to run before the real open, since afterwards the name exists either way. Opens that cannot
   create a name answer 1 without looking. */
static int Exists(int dirFd, const char *name, int flags) {
    if (!(flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return 1;
    struct stat status;
    /* Links are followed unless O_NOFOLLOW is given, so a link whose target is missing counts as
       absent: opening it with O_CREAT creates the target. */
    return fstatat(dirFd, name, &status, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

/* Callers pass the mode argument only in these two cases; reading it in any other would be
   undefined behaviour. */
static int NeedsMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

/* Common path of the open family; `real` names the function to call on. The lock is held from the
   existence check to the end of the record, so no other recorded call of this process comes
   between them and the log keeps the order in which the calls took effect. */
static int OpenAt(const char *real, int dirFd, const char *name, int flags, mode_t mode) {
    pthread_mutex_lock(&logLock);
    /* The existence check normally fails for a new file and sets errno. Putting the old value back
       before the real call means a successful open leaves errno as the caller had it. */
    const int entryError = errno;
    const int existed = logFd >= 0 ? Exists(dirFd, name, flags) : 1;
    errno = entryError;
    int result;
    if (strcmp(real, "openat") == 0 || strcmp(real, "openat64") == 0) {
        int (*call)(int, const char *, int, ...) = Real(real);
        result = call(dirFd, name, flags, mode);
    } else {
        int (*call)(const char *, int, ...) = Real(real);
        result = call(name, flags, mode);
    }
    /* Saved before recording, which makes calls of its own that can change errno, and restored
       just before returning. The other wrappers follow the same pattern. */
    const int error = errno;
    Opened(dirFd, name, flags, result, existed);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}

/* A macro because va_start works only inside the variadic function itself. It declares `mode` in
   the caller, 0 when the flags call for none. */
#define MODE_ARGUMENT(flags)                  \
    mode_t mode = 0;                          \
    if (NeedsMode(flags)) {                   \
        va_list args;                         \
        va_start(args, flags);                \
        mode = (mode_t)va_arg(args, int);     \
        va_end(args);                         \
    }

/* Each call is wrapped under its plain and its 64 name, because programs built for large file
   offsets are linked to the latter. Each is passed on to the real function of the same name. */
int open(const char *name, int flags, ...) {
    MODE_ARGUMENT(flags)
    return OpenAt("open", AT_FDCWD, name, flags, mode);
}
int open64(const char *name, int flags, ...) {
    MODE_ARGUMENT(flags)
    return OpenAt("open64", AT_FDCWD, name, flags, mode);
}
int openat(int dirFd, const char *name, int flags, ...) {
    MODE_ARGUMENT(flags)
    return OpenAt("openat", dirFd, name, flags, mode);
}
int openat64(int dirFd, const char *name, int flags, ...) {
    MODE_ARGUMENT(flags)
    return OpenAt("openat64", dirFd, name, flags, mode);
}
/* With fortified glibc headers, two-argument opens may be turned into calls to these names, which
   would bypass the wrappers above. They carry no mode, so 0 is passed. */
int __open_2(const char *name, int flags) { return OpenAt("open", AT_FDCWD, name, flags, 0); }
int __open64_2(const char *name, int flags) { return OpenAt("open64", AT_FDCWD, name, flags, 0); }
int __openat_2(int dirFd, const char *name, int flags) { return OpenAt("openat", dirFd, name, flags, 0); }
int __openat64_2(int dirFd, const char *name, int flags) { return OpenAt("openat64", dirFd, name, flags, 0); }
/* creat is defined as an open with these three flags, so it is passed on and recorded as one. */
int creat(const char *name, mode_t mode) { return OpenAt("open", AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char *name, mode_t mode) {
    return OpenAt("open64", AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

/* ---- writes ---- */

/* `synced`: the call itself returns only once the bytes are on the disk
 * (a descriptor opened O_DSYNC or O_SYNC, or RWF_DSYNC, RWF_SYNC). */
static void LogSyncedWrite(const char *call, int fd, long long offset, const void *data, size_t count, int synced) {
    struct Line line;
    Begin(&line, "write");
    Add(&line, " call=%s", call);
    AddFile(&line, fd);
    /* O_SYNC contains the O_DSYNC bit, so the one test below covers both. A failed fcntl returns
       -1, which has every bit set; the check flags >= 0 keeps that from counting as synced. */
    const int flags = fcntl(fd, F_GETFL);
    Add(&line, " off=%lld len=%zu synced=%d", offset, count, synced || (flags >= 0 && (flags & O_DSYNC)) ? 1 : 0);
    End(&line, data, count);
}

/* For calls without sync flags of their own; flags set on the descriptor still count. */
static void LogWrite(const char *call, int fd, long long offset, const void *data, size_t count) {
    LogSyncedWrite(call, fd, offset, data, count, 0);
}

/* Where a write without an offset started: where the descriptor stands
 * after it, less what it wrote (right for O_APPEND too). */
static long long StartOf(int fd, ssize_t written) {
    /* A write of 20 bytes at position 100 leaves the descriptor at 120, giving 100. With O_APPEND
       on a 500 byte file it stands at 520 afterwards, giving 500, whatever the position was
       before. Nothing else may move the descriptor between the write and this call. */
    off_t now = lseek(fd, 0, SEEK_CUR);
    return now < 0 ? -1 : (long long)now - written;
}

/* Limits recorded contents to regular files, leaving out pipes, sockets and terminals. A
   descriptor that fstat refuses counts as not regular. */
static int Regular(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static write_fn real;
    if (!real) real = (write_fn)Real("write");
    if (logFd < 0 || fd == logFd) return real(fd, buffer, count);
    /* Taken before the real call, not just for the logging: otherwise two threads could write in
       one order and be recorded in the other, and a replay would end with the wrong bytes. */
    pthread_mutex_lock(&logLock);
    ssize_t result = real(fd, buffer, count);
    const int error = errno;
    /* Only the bytes accepted are recorded: if 60 of 100 were written, the record holds 60. Failed
       and empty writes leave none. */
    if (result > 0 && Regular(fd)) LogWrite("write", fd, StartOf(fd, result), buffer, (size_t)result);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}

/* The start is the caller's offset, as the descriptor's position is neither used nor moved. Both
   names are recorded as "pwrite", so a reader has one kind to handle. */
static ssize_t PositionedWrite(const char *name, int fd, const void *buffer, size_t count, off_t offset) {
    ssize_t (*real)(int, const void *, size_t, off_t) = Real(name);
    if (logFd < 0) return real(fd, buffer, count, offset);
    pthread_mutex_lock(&logLock);
    ssize_t result = real(fd, buffer, count, offset);
    const int error = errno;
    if (result > 0 && Regular(fd)) LogWrite("pwrite", fd, (long long)offset, buffer, (size_t)result);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    return PositionedWrite("pwrite", fd, buffer, count, offset);
}
ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset) {
    return PositionedWrite("pwrite64", fd, buffer, count, offset);
}

/* The first `count` bytes of a vector, gathered. */
static void *Gather(const struct iovec *vector, int parts, size_t count) {
    if (count == 0) return NULL;
    /* The caller owns this mapping and has to release it with munmap and the same count. */
    unsigned char *bytes = mmap(NULL, count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) return NULL;
    size_t at = 0;
    for (int i = 0; i < parts && at < count; ++i) {
        /* The last part may have been written only partly. With parts of 4 and 4 bytes and a count
           of 6, this takes 4 and then 2. */
        size_t take = vector[i].iov_len < count - at ? vector[i].iov_len : count - at;
        memcpy(bytes + at, vector[i].iov_base, take);
        at += take;
    }
    return bytes;
}

/* A record carries a single run of bytes, so the parts are first gathered into one block. Nothing
   is done for a failed or empty write, so the offset passed then does not matter. */
static void LogVector(const char *call, int fd, long long offset, const struct iovec *vector, int parts,
                      ssize_t result, int synced) {
    if (result <= 0 || !Regular(fd)) return;
    void *bytes = Gather(vector, parts, (size_t)result);
    if (!bytes) return;
    LogSyncedWrite(call, fd, offset, bytes, (size_t)result, synced);
    munmap(bytes, (size_t)result);
}

ssize_t writev(int fd, const struct iovec *vector, int parts) {
    ssize_t (*real)(int, const struct iovec *, int) = Real("writev");
    if (logFd < 0) return real(fd, vector, parts);
    pthread_mutex_lock(&logLock);
    ssize_t result = real(fd, vector, parts);
    const int error = errno;
    /* StartOf means something only after bytes were written; the -1 goes unused, because LogVector
       returns at once for such a result. */
    LogVector("writev", fd, result > 0 ? StartOf(fd, result) : -1, vector, parts, result, 0);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}

/* Serves four entry points. withFlags tells which signature the named function has, as it must be
   called through a pointer with matching parameters. */
static ssize_t PositionedVector(const char *name, int fd, const struct iovec *vector, int parts, off_t offset,
                                int flags, int withFlags) {
    pthread_mutex_lock(&logLock);
    ssize_t result;
    if (withFlags) {
        ssize_t (*real)(int, const struct iovec *, int, off_t, int) = Real(name);
        result = real(fd, vector, parts, offset, flags);
    } else {
        ssize_t (*real)(int, const struct iovec *, int, off_t) = Real(name);
        result = real(fd, vector, parts, offset);
    }
    const int error = errno;
    if (logFd >= 0) {
        /* An offset of -1 (pwritev2) writes at the descriptor's position. */
        LogVector("pwritev", fd, offset == -1 ? StartOf(fd, result) : (long long)offset, vector, parts, result,
                  (flags & (RWF_DSYNC | RWF_SYNC)) != 0);
    }
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
ssize_t pwritev(int fd, const struct iovec *vector, int parts, off_t offset) {
    return PositionedVector("pwritev", fd, vector, parts, offset, 0, 0);
}
ssize_t pwritev64(int fd, const struct iovec *vector, int parts, off_t offset) {
    return PositionedVector("pwritev64", fd, vector, parts, offset, 0, 0);
}
ssize_t pwritev2(int fd, const struct iovec *vector, int parts, off_t offset, int flags) {
    return PositionedVector("pwritev2", fd, vector, parts, offset, flags, 1);
}
ssize_t pwritev64v2(int fd, const struct iovec *vector, int parts, off_t offset, int flags) {
    return PositionedVector("pwritev64v2", fd, vector, parts, offset, flags, 1);
}

/* Copies between files: the bytes that arrived are read back from the
 * source, where they still are, after the call. */
static void LogCopied(const char *call, int from, long long fromAt, int to, long long toAt, ssize_t result) {
    if (result <= 0 || !Regular(to)) return;
    static pread_fn realPread;
    if (!realPread) realPread = (pread_fn)Real("pread");
    unsigned char *bytes = mmap(NULL, (size_t)result, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) return;
    size_t got = 0;
    while (got < (size_t)result) {
        /* pread takes an explicit offset, so the source descriptor's position, which the program
           may rely on, does not move. With fromAt 1000 and 4096 bytes read, the next round reads
           at 5096. */
        ssize_t part = realPread(from, bytes + got, (size_t)result - got, (off_t)(fromAt + (long long)got));
        if (part < 0 && errno == EINTR) continue;
        /* A source that ends early or cannot be read leaves got short of result, which leads to
           the "unreadable" record below instead of a write record with wrong contents. */
        if (part <= 0) break;
        got += (size_t)part;
    }
    if (got == (size_t)result) {
        LogWrite(call, to, toAt, bytes, got);
    } else {
        struct Line line;
        Begin(&line, "unreadable");  /* the replay cannot know these bytes */
        Add(&line, " call=%s", call);
        AddFile(&line, to);
        End(&line, NULL, 0);
    }
    munmap(bytes, (size_t)result);
}

ssize_t copy_file_range(int from, loff_t *fromAt, int to, loff_t *toAt, size_t count, unsigned int flags) {
    ssize_t (*real)(int, loff_t *, int, loff_t *, size_t, unsigned int) = Real("copy_file_range");
    if (logFd < 0) return real(from, fromAt, to, toAt, count, flags);
    pthread_mutex_lock(&logLock);
    /* Both starts are noted before the call, since it advances the offset behind the pointer or,
       for a null pointer, the descriptor's position. With *fromAt at 100, copying 50 bytes leaves
       it at 150. */
    const long long source = fromAt ? (long long)*fromAt : (long long)lseek(from, 0, SEEK_CUR);
    const long long target = toAt ? (long long)*toAt : (long long)lseek(to, 0, SEEK_CUR);
    ssize_t result = real(from, fromAt, to, toAt, count, flags);
    const int error = errno;
    LogCopied("copy_file_range", from, source, to, target, result);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}

/* The destination comes first here, the reverse of copy_file_range. Only the source can have an
   explicit offset; the destination is written at its descriptor's position, read before the call
   moves it. */
static ssize_t SendFile(const char *name, int to, int from, off_t *fromAt, size_t count) {
    ssize_t (*real)(int, int, off_t *, size_t) = Real(name);
    if (logFd < 0) return real(to, from, fromAt, count);
    pthread_mutex_lock(&logLock);
    const long long source = fromAt ? (long long)*fromAt : (long long)lseek(from, 0, SEEK_CUR);
    const long long target = (long long)lseek(to, 0, SEEK_CUR);
    ssize_t result = real(to, from, fromAt, count);
    const int error = errno;
    LogCopied("sendfile", from, source, to, target, result);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
ssize_t sendfile(int to, int from, off_t *fromAt, size_t count) { return SendFile("sendfile", to, from, fromAt, count); }
ssize_t sendfile64(int to, int from, off_t *fromAt, size_t count) {
    return SendFile("sendfile64", to, from, fromAt, count);
}

/* ---- sizes ---- */

static void LogSize(const char *call, int fd, long long size) {
    struct Line line;
    Begin(&line, "truncate");
    Add(&line, " call=%s", call);
    AddFile(&line, fd);
    Add(&line, " size=%lld", size);
    End(&line, NULL, 0);
}

static int Truncate(const char *name, int fd, off_t size) {
    int (*real)(int, off_t) = Real(name);
    pthread_mutex_lock(&logLock);
    int result = real(fd, size);
    const int error = errno;
    if (result == 0 && logFd >= 0) LogSize("ftruncate", fd, (long long)size);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int ftruncate(int fd, off_t size) { return Truncate("ftruncate", fd, size); }
int ftruncate64(int fd, off_t size) { return Truncate("ftruncate64", fd, size); }

static int TruncatePath(const char *name, const char *path, off_t size) {
    int (*real)(const char *, off_t) = Real(name);
    pthread_mutex_lock(&logLock);
    int result = real(path, size);
    const int error = errno;
    if (result == 0 && logFd >= 0) {
        /* The record needs the file's device and inode, so the path is opened briefly once the
           size has changed. Using the real open and close keeps this helper descriptor out of the
           log; the fd in the record is its number, not one the program holds. */
        int fd = ((open_fn)Real("open"))(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            LogSize("truncate", fd, (long long)size);
            ((int (*)(int))Real("close"))(fd);
        }
    }
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int truncate(const char *path, off_t size) { return TruncatePath("truncate", path, size); }
int truncate64(const char *path, off_t size) { return TruncatePath("truncate64", path, size); }

static int Allocate(const char *name, int fd, int mode, off_t offset, off_t length) {
    int (*real)(int, int, off_t, off_t) = Real(name);
    pthread_mutex_lock(&logLock);
    int result = real(fd, mode, offset, length);
    const int error = errno;
    if (result == 0 && logFd >= 0) {
        struct Line line;
        Begin(&line, "fallocate");
        AddFile(&line, fd);
        /* The mode is needed to replay the call, as it decides whether the range is reserved,
           punched out, zeroed or removed. */
        Add(&line, " mode=%d off=%lld len=%lld", mode, (long long)offset, (long long)length);
        End(&line, NULL, 0);
    }
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int fallocate(int fd, int mode, off_t offset, off_t length) { return Allocate("fallocate", fd, mode, offset, length); }
int fallocate64(int fd, int mode, off_t offset, off_t length) {
    return Allocate("fallocate64", fd, mode, offset, length);
}
/* Success is told by the returned value alone. The record has mode 0, which like this call
   reserves the range and extends the file if it ends beyond the old size. */
static int PosixAllocate(const char *name, int fd, off_t offset, off_t length) {
    int (*real)(int, off_t, off_t) = Real(name);
    pthread_mutex_lock(&logLock);
    int result = real(fd, offset, length);  /* returns the error, errno untouched */
    const int error = errno;
    if (result == 0 && logFd >= 0) {
        struct Line line;
        Begin(&line, "fallocate");
        AddFile(&line, fd);
        Add(&line, " mode=0 off=%lld len=%lld", (long long)offset, (long long)length);
        End(&line, NULL, 0);
    }
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int posix_fallocate(int fd, off_t offset, off_t length) { return PosixAllocate("posix_fallocate", fd, offset, length); }
int posix_fallocate64(int fd, off_t offset, off_t length) {
    return PosixAllocate("posix_fallocate64", fd, offset, length);
}

/* ---- flushes ---- */

static int Flush(const char *name, int fd) {
    int (*real)(int) = Real(name);
    pthread_mutex_lock(&logLock);
    int result = real(fd);
    const int error = errno;
    /* Only a flush that succeeded is recorded, and after it has returned. With the lock held
       throughout, no other recorded write of this process can land between the flush and its
       record, so writes that stand above it were made before it. */
    if (result == 0 && logFd >= 0) {
        struct Line line;
        char path[PATH_MAX];
        /* The path, together with the dir field from AddFile, shows when a folder was flushed,
           which concerns the names in it and not a file's contents. */
        DescriptorPath(fd, path, sizeof path);
        Begin(&line, "sync");
        Add(&line, " call=%s", name);
        AddFile(&line, fd);
        AddPath(&line, "path", path);
        End(&line, NULL, 0);
    }
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int fsync(int fd) { return Flush("fsync", fd); }
int fdatasync(int fd) { return Flush("fdatasync", fd); }

int syncfs(int fd) {
    int (*real)(int) = Real("syncfs");
    pthread_mutex_lock(&logLock);
    int result = real(fd);
    const int error = errno;
    if (result == 0 && logFd >= 0) {
        struct Line line;
        /* The record does not say which file system was flushed. It has the same kind as the one
           for sync, and only the call field tells them apart. */
        Begin(&line, "syncfs");
        Add(&line, " call=syncfs");
        End(&line, NULL, 0);
    }
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}

void sync(void) {
    void (*real)(void) = Real("sync");
    pthread_mutex_lock(&logLock);
    real();
    /* sync returns no result to check, so it is recorded whenever the log is open. */
    if (logFd >= 0) {
        struct Line line;
        Begin(&line, "syncfs");
        Add(&line, " call=sync");
        End(&line, NULL, 0);
    }
    pthread_mutex_unlock(&logLock);
}

/* ---- names ---- */

static void AddEntry(struct Line *line, const char *devKey, const char *inoKey, int dirFd, const char *name,
                     int follow) {
    struct stat status;
    /* Describes what the name stands for at this moment, so callers use it before the real call
       changes the name. */
    if (fstatat(dirFd, name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
        Add(line, " %s=%llu %s=%llu", devKey, (unsigned long long)status.st_dev, inoKey,
            (unsigned long long)status.st_ino);
    } else {
        /* Zeros mean there was no such entry. A rename to an unused name has todev=0 toino=0,
           while one that replaces a file shows which file was lost. */
        Add(line, " %s=0 %s=0", devKey, inoKey);
    }
}

/* The line is built before the real call and written only if that succeeds. Afterwards `from`
   would be gone and `to` would already be the moved file, so neither the inodes nor the replaced
   entry could be found. */
static int RenameAt(const char *call, int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
    pthread_mutex_lock(&logLock);
    struct Line line;
    const int entryError = errno;
    if (logFd >= 0) {
        char fromPath[PATH_MAX], toPath[PATH_MAX];
        Absolute(fromDir, from, fromPath, sizeof fromPath);
        Absolute(toDir, to, toPath, sizeof toPath);
        Begin(&line, "rename");
        Add(&line, " call=%s", call);
        AddPath(&line, "from", fromPath);
        AddPath(&line, "to", toPath);
        AddEntry(&line, "dev", "ino", fromDir, from, 0);
        AddEntry(&line, "todev", "toino", toDir, to, 0);
        /* Needed to replay the call: with RENAME_EXCHANGE the two names swap files and nothing is
           replaced. */
        Add(&line, " flags=%u", flags);
    }
    errno = entryError;
    int result;
    /* `call` is both the name in the record and the choice of function, so it must be one of the
       three names used below. */
    if (strcmp(call, "rename") == 0) {
        int (*real)(const char *, const char *) = Real("rename");
        result = real(from, to);
    } else if (strcmp(call, "renameat") == 0) {
        int (*real)(int, const char *, int, const char *) = Real("renameat");
        result = real(fromDir, from, toDir, to);
    } else {
        int (*real)(int, const char *, int, const char *, unsigned) = Real("renameat2");
        result = real(fromDir, from, toDir, to, flags);
    }
    const int error = errno;
    /* The line was filled only if the log was open, so the same condition has to guard its use
       here. */
    if (result == 0 && logFd >= 0) End(&line, NULL, 0);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int rename(const char *from, const char *to) { return RenameAt("rename", AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int fromDir, const char *from, int toDir, const char *to) {
    return RenameAt("renameat", fromDir, from, toDir, to, 0);
}
int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    return RenameAt("renameat2", fromDir, from, toDir, to, flags);
}

/* Records the new name and the inode it will point to, not the old name, because a file opened
   with O_TMPFILE has none. As with renames, the line is prepared first and written on success. */
static int LinkAt(const char *call, int fromDir, const char *from, int toDir, const char *to, int flags) {
    pthread_mutex_lock(&logLock);
    struct Line line;
    const int entryError = errno;
    if (logFd >= 0) {
        char toPath[PATH_MAX];
        Absolute(toDir, to, toPath, sizeof toPath);
        Begin(&line, "link");
        Add(&line, " call=%s", call);
        AddPath(&line, "to", toPath);
        if ((flags & AT_EMPTY_PATH) && from[0] == 0) {
            struct stat status;  /* the descriptor's own file, an O_TMPFILE one too */
            if (fstat(fromDir, &status) == 0) {
                Add(&line, " dev=%llu ino=%llu", (unsigned long long)status.st_dev,
                    (unsigned long long)status.st_ino);
            } else {
                Add(&line, " dev=0 ino=0");
            }
        } else {
            /* /proc/self/fd/N with AT_SYMLINK_FOLLOW names the open file. */
            AddEntry(&line, "dev", "ino", fromDir, from, (flags & AT_SYMLINK_FOLLOW) != 0);
        }
    }
    errno = entryError;
    int result;
    if (strcmp(call, "link") == 0) {
        int (*real)(const char *, const char *) = Real("link");
        result = real(from, to);
    } else {
        int (*real)(int, const char *, int, const char *, int) = Real("linkat");
        result = real(fromDir, from, toDir, to, flags);
    }
    const int error = errno;
    if (result == 0 && logFd >= 0) End(&line, NULL, 0);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int link(const char *from, const char *to) { return LinkAt("link", AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    return LinkAt("linkat", fromDir, from, toDir, to, flags);
}

/* The inode has to be read before the call, while the entry still exists. It lets a reader tell
   whether the removed name was one of several for the same file. A link is not followed, since the
   link itself is what gets removed. */
static int UnlinkAt(const char *call, int dirFd, const char *name, int flags) {
    pthread_mutex_lock(&logLock);
    struct Line line;
    const int entryError = errno;
    if (logFd >= 0) {
        char path[PATH_MAX];
        Absolute(dirFd, name, path, sizeof path);
        Begin(&line, "unlink");
        Add(&line, " call=%s", call);
        AddPath(&line, "path", path);
        AddEntry(&line, "dev", "ino", dirFd, name, 0);
        Add(&line, " dir=%d", (flags & AT_REMOVEDIR) ? 1 : 0);
    }
    errno = entryError;
    int result;
    if (strcmp(call, "unlink") == 0) {
        int (*real)(const char *) = Real("unlink");
        result = real(name);
    } else if (strcmp(call, "rmdir") == 0) {
        int (*real)(const char *) = Real("rmdir");
        result = real(name);
    } else {
        int (*real)(int, const char *, int) = Real("unlinkat");
        result = real(dirFd, name, flags);
    }
    const int error = errno;
    if (result == 0 && logFd >= 0) End(&line, NULL, 0);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
int unlink(const char *name) { return UnlinkAt("unlink", AT_FDCWD, name, 0); }
int unlinkat(int dirFd, const char *name, int flags) { return UnlinkAt("unlinkat", dirFd, name, flags); }
/* The real rmdir takes no flags; AT_REMOVEDIR is passed only so that the record says dir=1, as for
   unlinkat with that flag. */
int rmdir(const char *name) { return UnlinkAt("rmdir", AT_FDCWD, name, AT_REMOVEDIR); }

/* ---- close ---- */

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))Real("close");
    if (logFd < 0 || fd == logFd) return real(fd);
    pthread_mutex_lock(&logLock);
    struct Line line;
    const int regular = Regular(fd);
    /* The file is described before the real close, because afterwards the number is invalid or may
       already stand for another file. Only regular files get a record. */
    if (regular) {
        Begin(&line, "close");
        AddFile(&line, fd);
    }
    int result = real(fd);
    const int error = errno;
    /* `regular` also tells that the line was filled. The lock is still held, so a recorded open in
       another thread that gets the freed number is logged after this close. */
    if (regular && result == 0) End(&line, NULL, 0);
    pthread_mutex_unlock(&logLock);
    errno = error;
    return result;
}
