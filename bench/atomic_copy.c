/* atomic_copy MODULE SIZE: the least a rewrite of MODULE into a file of SIZE
 * bytes has to do, to time korven's rewrites against: in one process, a new
 * file beside the module (created exclusively, owner only), the first SIZE
 * bytes of the module copied into it (copy_file_range between equal offsets,
 * as cp does; a 128 KiB read/write loop where the kernel has no copy), the
 * new file given the module's permission bits, flushed, renamed over the module, and the folder flushed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int copy_buffered(int in, int out, off_t at, unsigned long long left) {
    static char buffer[128 * 1024];
    while (left > 0) {
        size_t part = left < sizeof buffer ? (size_t)left : sizeof buffer;
        ssize_t got = pread(in, buffer, part, at);
        if (got <= 0) return -1;
        for (ssize_t put = 0; put < got;) {
            ssize_t done = pwrite(out, buffer + put, (size_t)(got - put), at + put);
            if (done <= 0) return -1;
            put += done;
        }
        at += got;
        left -= (unsigned long long)got;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: atomic_copy MODULE SIZE\n");
        return 2;
    }
    const char *module = argv[1];
    unsigned long long left = strtoull(argv[2], NULL, 10);
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.copy_", module);
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", module);
    char *slash = strrchr(folder, '/');
    if (slash == NULL) strcpy(folder, ".");
    else if (slash == folder) folder[1] = '\0';
    else *slash = '\0';

    int in = open(module, O_RDONLY | O_CLOEXEC);
    int out = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat status;
    if (in < 0 || out < 0 || fstat(in, &status) != 0) return 1;
    loff_t at = 0;
    while (left > 0) {
        ssize_t moved = copy_file_range(in, &at, out, NULL, left < (1u << 30) ? (size_t)left : (1u << 30), 0);
        if (moved > 0) {
            left -= (unsigned long long)moved;
            continue;
        }
        if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            if (copy_buffered(in, out, (off_t)at, left) != 0) return 1;
            break;
        }
        return 1;
    }
    if (fchmod(out, status.st_mode & 07777) != 0 || fsync(out) != 0 || close(out) != 0 || rename(temporary, module) != 0) return 1;
    close(in);
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) return 1;
    return close(dir) != 0;
}
