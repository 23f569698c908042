/* least_work MODULE: the least an in-place run on an IT or S3M module has to
 * do, to time korven against: one read of the header and the tables after it
 * (order list; IT: instrument, sample and pattern offsets; S3M: instrument and
 * pattern parapointers), one write of the same bytes where they were, close. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static size_t u16(const unsigned char *p) { return (size_t)(p[0] | p[1] << 8); }

int main(int argc, char **argv) {
    static unsigned char b[1 << 20]; /* the largest tables 16-bit counts allow */
    const size_t first = 1 << 16;    /* tables of any real module fit in this */
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) return 1;
    ssize_t got = pread(fd, b, first, 0);
    size_t end;
    if (got >= 192 && memcmp(b, "IMPM", 4) == 0)
        end = 192 + u16(b + 0x20) + 4 * (u16(b + 0x22) + u16(b + 0x24) + u16(b + 0x26));
    else if (got >= 96 && memcmp(b + 44, "SCRM", 4) == 0)
        end = 96 + u16(b + 0x20) + 2 * (u16(b + 0x22) + u16(b + 0x24));
    else
        return 1;
    if (end > (size_t)got && pread(fd, b + got, end - got, got) != (ssize_t)(end - got)) return 1;
    if (pwrite(fd, b, end, 0) != (ssize_t)end) return 1;
    return close(fd) != 0;
}
