/* Preloaded into korven by a test: every rename fails as if the target were
 * on another file system, so the handler's rename failure can be seen. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>

int rename(const char *from, const char *to) {
    (void)from;
    (void)to;
    errno = EXDEV;
    return -1;
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    (void)fromDir;
    (void)from;
    (void)toDir;
    (void)to;
    errno = EXDEV;
    return -1;
}
