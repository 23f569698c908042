/* Preloaded to take away the kernel's copy between files: copy_file_range
 * fails as it does where the kernel has none, so a program falls back on its
 * own buffer. With NO_COPY_RANGE_LOG set, each refused call appends a line
 * to that file, to show the preload took effect. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

ssize_t copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t length,
                        unsigned int flags) {
    (void)in, (void)in_offset, (void)out, (void)out_offset, (void)length, (void)flags;
    const char *log = getenv("NO_COPY_RANGE_LOG");
    if (log != NULL) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = write(fd, "refused\n", 8);
            (void)ignored;
            close(fd);
        }
    }
    errno = ENOSYS;
    return -1;
}
