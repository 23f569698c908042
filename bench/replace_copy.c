/* replace_copy MODULE SIZE: the least a rewrite of MODULE into a file of
 * SIZE bytes must do, in one process: a new file beside the module (created
 * exclusively, owner only), the first SIZE bytes of the module copied into
 * it (copy_file_range, a 128 KiB read/write loop where the kernel has no
 * copy), the module's permission bits, a flush, the rename over the module
 * and a flush of the folder. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int copy_buffered(int in, int out, unsigned long long left) {
    static char buffer[128 * 1024];
    while (left > 0) {
        size_t part = left < sizeof buffer ? (size_t)left : sizeof buffer;
        ssize_t got = read(in, buffer, part);
        if (got <= 0) return -1;
        for (ssize_t put = 0; put < got;) {
            ssize_t done = write(out, buffer + put, (size_t)(got - put));
            if (done <= 0) return -1;
            put += done;
        }
        left -= (unsigned long long)got;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: replace_copy MODULE SIZE\n");
        return 2;
    }
    const char* module = argv[1];
    unsigned long long left = strtoull(argv[2], NULL, 10);
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.copy_", module);
    int in = open(module, O_RDONLY);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0) return 1;
    int out = open(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (out < 0) return 1;
    while (left > 0) {
        ssize_t moved = copy_file_range(in, NULL, out, NULL, left < (1u << 20) ? (size_t)left : (1u << 20), 0);
        if (moved > 0) {
            left -= (unsigned long long)moved;
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved == 0 || copy_buffered(in, out, left) != 0) return 1;
        left = 0;
    }
    if (fchmod(out, status.st_mode & 0777) != 0 || fsync(out) != 0 || close(out) != 0) return 1;
    if (rename(temp, module) != 0) return 1;
    char folderName[4096];
    snprintf(folderName, sizeof folderName, "%s", module);
    int folder = open(dirname(folderName), O_RDONLY | O_DIRECTORY);
    if (folder < 0 || fsync(folder) != 0) return 1;
    close(folder);
    close(in);
    return 0;
}
