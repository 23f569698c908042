/* least_read [-j N] PATH...: the least a survey of the files under the PATHs
 * has to read, to time korven-survey against. The folders are walked (links
 * not followed, only regular files kept), then N threads take the files in
 * turn: each is opened, its first 192 bytes read, and for a module only what
 * the decision needs besides: IT the order list and the offset tables, then
 * each pattern's 8-byte header; S3M the order list and the parapointers, then
 * each pattern's length word; XM the rest of the header with the order table,
 * then each pattern header in turn (9 bytes, the packed data skipped). Prints
 * the files and bytes read. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char **paths;
static size_t count, capacity;
static atomic_size_t next;
static atomic_ullong bytes_read;

static void add(const char *path) {
    if (count == capacity) {
        capacity = capacity ? 2 * capacity : 4096;
        paths = realloc(paths, capacity * sizeof *paths);
        if (paths == NULL) exit(1);
    }
    paths[count++] = strdup(path);
}

static void walk(const char *folder) {
    DIR *dir = opendir(folder);
    if (dir == NULL) return;
    struct dirent *entry;
    char path[4096];
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status;
            if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) walk(path);
        else if (type == DT_REG) add(path);
    }
    closedir(dir);
}

static size_t u16(const unsigned char *p) { return (size_t)(p[0] | p[1] << 8); }
static uint32_t u32(const unsigned char *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

static size_t read_at(int fd, void *buffer, size_t n, off_t at) {
    ssize_t got = pread(fd, buffer, n, at);
    if (got <= 0) return 0;
    bytes_read += (unsigned long long)got;
    return (size_t)got;
}

static void look_at(const char *path, unsigned char *b, size_t room) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return;
    }
    size_t got = read_at(fd, b, 192, 0);
    unsigned char record[16];
    if (got >= 192 && memcmp(b, "IMPM", 4) == 0) {
        size_t orders = u16(b + 0x20), instruments = u16(b + 0x22), samples = u16(b + 0x24), patterns = u16(b + 0x26);
        size_t tables = orders + 4 * (instruments + samples + patterns);
        if (tables <= room && read_at(fd, b, tables, 192) == tables) {
            const unsigned char *offsets = b + orders + 4 * (instruments + samples);
            for (size_t p = 0; p < patterns; ++p) {
                uint32_t at = u32(offsets + 4 * p);
                if (at != 0) read_at(fd, record, 8, at);
            }
        }
    } else if (got >= 96 && memcmp(b + 44, "SCRM", 4) == 0) {
        size_t orders = u16(b + 0x20), instruments = u16(b + 0x22), patterns = u16(b + 0x24);
        size_t tables = orders + 2 * (instruments + patterns);
        if (tables <= room && read_at(fd, b, tables, 96) == tables) {
            const unsigned char *pointers = b + orders + 2 * instruments;
            for (size_t p = 0; p < patterns; ++p) {
                size_t at = 16 * u16(pointers + 2 * p);
                if (at != 0) read_at(fd, record, 2, (off_t)at);
            }
        }
    } else if (got >= 80 && memcmp(b, "Extended Module: ", 17) == 0) {
        uint64_t at = 60 + (uint64_t)u32(b + 60);
        size_t patterns = u16(b + 70);
        if (at > 192 && at - 192 <= room) read_at(fd, b, (size_t)(at - 192), 192);
        for (size_t p = 0; p < patterns; ++p) {
            if (read_at(fd, record, 9, (off_t)at) != 9) break;
            at += u32(record) + u16(record + 7);
        }
    }
    close(fd);
}

static void *work(void *unused) {
    (void)unused;
    const size_t room = 1 << 20;  /* the largest tables 16-bit counts allow */
    unsigned char *buffer = malloc(room);
    if (buffer == NULL) exit(1);
    for (;;) {
        size_t i = atomic_fetch_add(&next, 1);
        if (i >= count) break;
        look_at(paths[i], buffer, room);
    }
    free(buffer);
    return NULL;
}

int main(int argc, char **argv) {
    int jobs = 1, first = 1;
    if (argc > 2 && strcmp(argv[1], "-j") == 0) {
        jobs = atoi(argv[2]);
        first = 3;
    }
    if (jobs < 1 || first >= argc) {
        fprintf(stderr, "usage: least_read [-j N] PATH...\n");
        return 2;
    }
    for (int i = first; i < argc; ++i) walk(argv[i]);
    pthread_t threads[256];
    if (jobs > 256) jobs = 256;
    for (int t = 0; t < jobs; ++t) pthread_create(&threads[t], NULL, work, NULL);
    for (int t = 0; t < jobs; ++t) pthread_join(threads[t], NULL);
    printf("%zu files, %llu bytes read\n", count, (unsigned long long)bytes_read);
    return 0;
}
