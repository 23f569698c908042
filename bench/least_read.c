/* least_read [-j N] PATH...: the least a survey of the files under the PATHs
 * has to read, to time korven-survey against. The folders are walked (links
 * not followed, only regular files kept), then N threads take the files in
 * turn: each is opened, its first 1084 bytes read (as far as MOD's
 * signature), and for a module only what the decision needs besides, which
 * since players derive the channel count and mode guesses from every stored
 * pattern includes the patterns' rows:
 * - IT: the order list and the offset tables, each sample header (where its
 *   data lies), each pattern whole (its 8-byte header and packed rows);
 * - S3M: the order list and the parapointers, each instrument header (its
 *   type and data paragraph), each pattern whole (its length word and rows);
 * - XM: the rest of the header with the order table, each pattern header in
 *   turn (9 bytes, the packed data skipped), then each instrument's header
 *   and its samples' lengths (where the next instrument starts);
 * - MOD: every stored pattern (the count taken from the order table).
 * Prints the files and bytes read. */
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

/* `length` bytes at `at` through the buffer, in parts of at most `room`. */
static void read_span(int fd, unsigned char *b, size_t room, uint64_t at, uint64_t length) {
    while (length > 0) {
        size_t part = length < room ? (size_t)length : room;
        size_t got = read_at(fd, b, part, (off_t)at);
        if (got < part) return;
        at += part;
        length -= part;
    }
}

static void look_at_it(int fd, unsigned char *b, size_t room) {
    size_t orders = u16(b + 0x20), instruments = u16(b + 0x22), samples = u16(b + 0x24), patterns = u16(b + 0x26);
    size_t tables = orders + 4 * (instruments + samples + patterns);
    if (tables > room / 2 || read_at(fd, b, tables, 192) != tables) return;
    unsigned char *scratch = b + room / 2;
    const unsigned char *sample_offsets = b + orders + 4 * instruments;
    const unsigned char *pattern_offsets = sample_offsets + 4 * samples;
    for (size_t i = 0; i < samples; ++i) {
        uint32_t at = u32(sample_offsets + 4 * i);
        if (at != 0) read_at(fd, scratch, 80, at);
    }
    for (size_t p = 0; p < patterns; ++p) {
        uint32_t at = u32(pattern_offsets + 4 * p);
        if (at == 0 || read_at(fd, scratch, 8, at) != 8) continue;
        read_span(fd, scratch, room / 2, at + 8, u16(scratch));
    }
}

static void look_at_s3m(int fd, unsigned char *b, size_t room) {
    size_t orders = u16(b + 0x20), instruments = u16(b + 0x22), patterns = u16(b + 0x24);
    size_t tables = orders + 2 * (instruments + patterns);
    if (tables > room / 2 || read_at(fd, b, tables, 96) != tables) return;
    unsigned char *scratch = b + room / 2;
    const unsigned char *instrument_pointers = b + orders;
    const unsigned char *pattern_pointers = instrument_pointers + 2 * instruments;
    for (size_t i = 0; i < instruments; ++i) {
        size_t at = 16 * (size_t)u16(instrument_pointers + 2 * i);
        if (at != 0) read_at(fd, scratch, 80, (off_t)at);
    }
    for (size_t p = 0; p < patterns; ++p) {
        size_t at = 16 * (size_t)u16(pattern_pointers + 2 * p);
        if (at == 0 || read_at(fd, scratch, 2, (off_t)at) != 2) continue;
        read_span(fd, scratch, room / 2, at + 2, u16(scratch));
    }
}

static void look_at_xm(int fd, unsigned char *b, size_t room) {
    uint64_t at = 60 + (uint64_t)u32(b + 60);
    size_t patterns = u16(b + 70), instruments = u16(b + 72);
    unsigned char record[64];
    if (at > 1084 && at - 1084 <= room) read_at(fd, b, (size_t)(at - 1084), 1084);
    for (size_t p = 0; p < patterns; ++p) {
        if (read_at(fd, record, 9, (off_t)at) != 9) return;
        at += u32(record) + u16(record + 7);
    }
    for (size_t i = 0; i < instruments; ++i) {
        if (read_at(fd, record, 33, (off_t)at) < 29) return;
        uint32_t size = u32(record);
        size_t samples = u16(record + 27);
        if (samples == 0) {
            at += size;
            continue;
        }
        uint32_t sample_header = u32(record + 29);
        uint64_t data = 0;
        for (size_t s = 0; s < samples; ++s) {
            if (read_at(fd, record, 4, (off_t)(at + size + s * (uint64_t)sample_header)) != 4) return;
            data += u32(record);
        }
        at += size + samples * (uint64_t)sample_header + data;
    }
}

static int mod_channels(const unsigned char *tag) {
    if (!memcmp(tag, "M.K.", 4) || !memcmp(tag, "M!K!", 4) || !memcmp(tag, "M&K!", 4) || !memcmp(tag, "4CHN", 4) ||
        !memcmp(tag, "FLT4", 4))
        return 4;
    if (!memcmp(tag, "CD81", 4) || !memcmp(tag, "OKTA", 4) || !memcmp(tag, "OCTA", 4)) return 8;
    if (tag[0] >= '2' && tag[0] <= '9' && !memcmp(tag + 1, "CHN", 3)) return tag[0] - '0';
    if (tag[0] >= '1' && tag[0] <= '3' && tag[1] >= '0' && tag[1] <= '9' && tag[2] == 'C' && tag[3] == 'H')
        return (tag[0] - '0') * 10 + (tag[1] - '0');
    if (!memcmp(tag, "TDZ", 3) && tag[3] >= '1' && tag[3] <= '9') return tag[3] - '0';
    return 0;
}

static void look_at_mod(int fd, unsigned char *b, size_t room) {
    int channels = mod_channels(b + 1080);
    unsigned highest = 0;
    for (int k = 0; k < 128; ++k) {
        if (b[952 + k] > highest) highest = b[952 + k];
    }
    read_span(fd, b, room, 1084, (uint64_t)(highest + 1) * 64 * 4 * (uint64_t)channels);
}

static void look_at(const char *path, unsigned char *b, size_t room) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return;
    }
    size_t got = read_at(fd, b, 1084, 0);
    if (got >= 192 && memcmp(b, "IMPM", 4) == 0) {
        look_at_it(fd, b, room);
    } else if (got >= 96 && memcmp(b + 44, "SCRM", 4) == 0) {
        look_at_s3m(fd, b, room);
    } else if (got >= 80 && memcmp(b, "Extended Module: ", 17) == 0) {
        look_at_xm(fd, b, room);
    } else if (got >= 1084 && mod_channels(b + 1080) > 0) {
        look_at_mod(fd, b, room);
    }
    close(fd);
}

static void *work(void *unused) {
    (void)unused;
    const size_t room = 2 << 20;  /* the largest tables 16-bit counts allow, and as much again */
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
