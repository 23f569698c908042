#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/tempdir.h"

#include "formats/table.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/keyboard.h"

namespace {

TEST(Keyboard, TerminalKeySequencesBecomePcScanCodes) {
    struct Case {
        std::string sequence;
        std::uint8_t scanCode;
    };
    const Case cases[] = {
        {"\x1b[A", 0x48}, {"\x1b[B", 0x50}, {"\x1b[C", 0x4D}, {"\x1b[D", 0x4B}, {"\x1bOA", 0x48},
        {"\x1b[H", 0x47}, {"\x1b[F", 0x4F}, {"\x1bOP", 0x3B}, {"\x1b[15~", 0x3F}, {"\x1b[24~", 0x86},
        {"\x1b[5~", 0x49}, {"\x1b[3~", 0x53}, {"\x1b[1;5A", 0x48}, {"\x1b[99~", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(korven::keyboard::ScanCodeOf(reinterpret_cast<const std::uint8_t*>(c.sequence.data()),
                                               static_cast<int>(c.sequence.size())),
                  c.scanCode)
            << c.sequence.substr(1);
    }
}

// Every source file has a number of its own in the fatal report's location,
// so a report always leads back to one file and line.
TEST(FatalLocation, EverySourceFileHasItsOwnNumber) {
    std::set<unsigned> numbers;
    const std::filesystem::path src = std::filesystem::path(KORVEN_SOURCE_DIR) / "src";
    int files = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        if (entry.path().extension() != ".cpp") continue;
        ++files;
        unsigned number = korven::fatal::SourceFileNumber(entry.path().string());
        EXPECT_NE(number, 0xFFFFu) << entry.path() << " needs a number in fatal.cpp";
        EXPECT_TRUE(numbers.insert(number).second) << entry.path();
    }
    EXPECT_GT(files, 0);
}

TEST(FatalLocation, NamesFileAndLineInHex) {
    const korven::Where here = korven::Where::Here();
    std::string location = korven::fatal::LocationOf(here);
    ASSERT_EQ(location.size(), 9u);
    EXPECT_EQ(location.substr(0, 5), "FFFF:");  // a test file is not a source file
    char line[8];
    std::snprintf(line, sizeof line, "%04X", here.line);
    EXPECT_EQ(location.substr(5), line);
}

// Reads through a window give the file's bytes wherever they fall: inside
// the window, across its end, past the end of the file, larger than it.
TEST(FileWindow, ReadsWhatThePlainReadWould) {
    tempdir::TempDir folder;
    const std::string path = folder / "bytes";
    fixture::Bytes bytes(200 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    fixture::Save(path, bytes);
    korven::files::File file;
    ASSERT_TRUE(korven::files::OpenForReading(file, path));
    korven::files::Window window(file);
    struct Read {
        std::uint64_t at;
        std::size_t count;
    };
    const Read reads[] = {{0, 2},           {10, 80},         {65530, 20},  {70000, 2}, {5, 5},
                          {204790, 40},     {204800, 4},      {300000, 8},  {1000, 100 * 1024},
                          {65536 * 2, 65536}, {65536 * 3 - 1, 2}};
    for (const Read& read : reads) {
        std::vector<std::uint8_t> got(read.count, 0xEE);
        const std::size_t length = korven::files::ReadAt(window, read.at, got.data(), got.size());
        const std::size_t expected = read.at >= bytes.size() ? 0 : std::min<std::size_t>(read.count, bytes.size() - read.at);
        ASSERT_EQ(length, expected) << read.at << "+" << read.count;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(length),
                               bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(read.at, bytes.size()))))
            << read.at << "+" << read.count;
    }
}


// A window's first read goes as far as the end of the page the read ends
// in and no further: where the file is not in memory, a read that reaches
// into one more page makes the kernel read twice as far ahead.
TEST(FileWindow, FirstReadEndsWithThePageTheReadEndsIn) {
    tempdir::TempDir folder;
    const std::string path = folder / "bytes";
    fixture::Save(path, fixture::Bytes(64 * 1024, 5));
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    struct Read {
        std::uint64_t at;
        std::size_t count;
    };
    for (const Read read : {Read{0, 2}, Read{page + 80, 80}, Read{page - 3, 10}, Read{2 * page, page}}) {
        korven::files::File file;
        ASSERT_TRUE(korven::files::OpenForReading(file, path));
        korven::files::Window window(file);
        std::vector<std::uint8_t> got(read.count);
        ASSERT_EQ(korven::files::ReadAt(window, read.at, got.data(), got.size()), read.count);
        const std::uint64_t end = read.at + read.count;
        EXPECT_EQ(window.start + window.length, (end + page - 1) / page * page) << read.at << "+" << read.count;
    }
}

// A read of no bytes through a window that has read nothing yet gives
// nothing, wherever it asks: the window's buffer is made only by a read.
TEST(FileWindow, ANoByteReadBeforeAnyOtherGivesNothing) {
    tempdir::TempDir folder;
    const std::string path = folder / "bytes";
    fixture::Save(path, fixture::Bytes(100, 5));
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{4096}, std::uint64_t{1} << 20}) {
        korven::files::File file;
        ASSERT_TRUE(korven::files::OpenForReading(file, path));
        korven::files::Window window(file);
        std::uint8_t byte = 0xEE;
        EXPECT_EQ(korven::files::ReadAt(window, at, &byte, 0), 0u) << at;
        EXPECT_EQ(byte, 0xEE) << at;
        // and the window still reads what is there afterwards
        ASSERT_EQ(korven::files::ReadAt(window, 3, &byte, 1), 1u) << at;
        EXPECT_EQ(byte, 5) << at;
    }
}

// A window grows while reads go on past its end and starts afresh where
// they jump: runs of reads onward, with small gaps, back over what it
// holds, beyond its largest size and up to the end of the file all give
// the file's bytes.
TEST(FileWindow, GrowingAndStartingAfreshReadsWhatThePlainReadWould) {
    tempdir::TempDir folder;
    const std::string path = folder / "bytes";
    const std::size_t size = 2 * korven::files::Window::kCapacity + 12345;
    fixture::Bytes bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 4099);
    fixture::Save(path, bytes);
    struct Run {
        const char* what;
        std::uint64_t from;
        std::size_t count;
        std::uint64_t step;  // from one read's start to the next
        std::size_t reads;
    };
    const Run runs[] = {
        {"onward, end to end", 0, 3000, 3000, 200},
        {"onward, with small gaps", 100, 70, 85, 5000},
        {"tiny reads over the largest size", 7, 2, 333, 7000},
        {"reads across the end of the file", size - 6000, 5000, 1000, 10},
        {"stepping back", 900000, 4000, static_cast<std::uint64_t>(-2500), 300},
        {"jumps", 5, 40, 70001, 30},
    };
    for (const Run& run : runs) {
        korven::files::File file;
        ASSERT_TRUE(korven::files::OpenForReading(file, path));
        korven::files::Window window(file);
        std::uint64_t at = run.from;
        // Each run twice over: the second look at the same bytes as well.
        for (int pass = 0; pass < 2; ++pass, at = run.from) {
            for (std::size_t k = 0; k < run.reads && at < size + 10000; ++k, at += run.step) {
                std::vector<std::uint8_t> got(run.count, 0xEE);
                const std::size_t length = korven::files::ReadAt(window, at, got.data(), got.size());
                const std::size_t expected = at >= size ? 0 : std::min<std::size_t>(run.count, size - at);
                ASSERT_EQ(length, expected) << run.what << " at " << at;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(length),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(at, size))))
                    << run.what << " at " << at;
            }
        }
    }
}

// Files::Copy: a source made of data runs and holes, copied from one
// position to another; what the target must hold is worked out byte by byte.
namespace copying {

using korven::files::File;

// A stretch of the source: `length` bytes of data, or a hole of that length.
struct Stretch {
    std::uint64_t length;
    bool hole;
};

std::uint8_t ByteAt(std::uint64_t at) { return static_cast<std::uint8_t>(at * 131 + at / 4093 + 1); }

// Writes the source and returns its bytes (zeros for the holes).
fixture::Bytes MakeSource(const std::string& path, const std::vector<Stretch>& stretches) {
    fixture::Bytes bytes;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    for (const Stretch& stretch : stretches) {
        const std::uint64_t at = bytes.size();
        bytes.resize(at + stretch.length, 0);
        if (stretch.hole) continue;
        for (std::uint64_t i = at; i < bytes.size(); ++i) bytes[i] = ByteAt(i);
        EXPECT_EQ(::pwrite(fd, bytes.data() + at, stretch.length, static_cast<off_t>(at)),
                  static_cast<ssize_t>(stretch.length));
    }
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ::close(fd);
    return bytes;
}

fixture::Bytes Contents(const std::string& path) {
    fixture::Bytes bytes(std::filesystem::file_size(path));
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
}

std::uint64_t BytesOnDisk(const std::string& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// A new file at `path`, made as a rewrite makes its temporary file.
bool CreateAt(File& file, const std::string& path) {
    korven::files::Folder folder;
    std::string leaf;
    return korven::files::OpenFolderOf(folder, path, leaf) &&
           korven::files::CreateNew(file, folder, leaf) == korven::files::Creation::Created;
}

void OpenBoth(File& from, const std::string& source, File& to, const std::string& target) {
    ASSERT_TRUE(korven::files::OpenForReading(from, source));
    ASSERT_TRUE(CreateAt(to, target));
}

// The status the copy ended the program with, 0 when it did not.
int CopyStatus(File& from, File& to, std::uint64_t count) {
    static std::uint8_t buffer[128 * 1024];
    try {
        korven::files::Copy(from, to, count, buffer, sizeof buffer);
    } catch (const korven::fatal::ProgramEnded& ended) {
        return ended.status;
    }
    return 0;
}

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// The bytes come out exact whatever the two positions are: aligned alike
// or within 256 KiB (the kernel's copy) or neither (the buffer), short
// copies and long ones, odd lengths, holes anywhere, into a target that
// already has bytes where the copy lands, and the positions end after what
// was copied.
TEST(FileCopy, CopiesTheExactBytesAtAnyOffsets) {
    struct Case {
        const char* what;
        std::vector<Stretch> source;
        std::uint64_t from;      // the source's position
        std::uint64_t lead;      // bytes the target holds before the copy, its position at their end
        std::uint64_t backUp;    // the target's position moved back this far into them
        std::uint64_t count;
    };
    const Case cases[] = {
        {"short, odd length", {{70 * KiB, false}}, 3, 5, 0, 1001},
        {"short, a hole inside", {{5000, false}, {16 * KiB, true}, {9000, false}}, 0, 0, 0, 30000},
        {"long, aligned", {{3 * MiB + 13, false}}, 0, 0, 0, 3 * MiB + 13},
        {"longer than the kernel moves in one call, aligned", {{65 * MiB + 13, false}}, 4 * KiB, 0, 0,
         65 * MiB + 13 - 4 * KiB},
        {"long, aligned at other blocks", {{3 * MiB, false}}, 8 * KiB, 4 * KiB, 0, 2 * MiB + 7},
        {"medium, skewed", {{400 * KiB, false}}, 100, 0, 0, 200 * KiB},
        {"medium, skewed, a hole inside", {{60 * KiB, false}, {100 * KiB, true}, {60 * KiB, false}}, 7, 0, 0,
         210 * KiB},
        {"long, skewed", {{3 * MiB, false}}, 100, 0, 0, 3 * MiB - 100},
        {"long, skewed the other way", {{3 * MiB, false}}, 0, 4095, 0, 2 * MiB + 1},
        {"long, odd length and skew", {{5 * MiB + 77, false}}, 1, 2, 0, 5 * MiB + 33},
        {"holes inside and at the end, aligned",
         {{200 * KiB, false}, {1 * MiB, true}, {300 * KiB + 5, false}, {2 * MiB, true}}, 0, 0, 0, 3500 * KiB + 5},
        {"holes, skewed", {{200 * KiB, false}, {1 * MiB, true}, {300 * KiB, false}, {1 * MiB, true}}, 17, 100, 0,
         2500 * KiB - 17},
        {"a hole first", {{1 * MiB, true}, {100 * KiB, false}}, 0, 0, 0, 1124 * KiB},
        {"starting inside a hole", {{100 * KiB, false}, {1 * MiB, true}, {100 * KiB, false}}, 600 * KiB, 3, 0,
         600 * KiB},
        {"ending inside a hole", {{100 * KiB, false}, {1 * MiB, true}, {100 * KiB, false}}, 0, 0, 0, 600 * KiB},
        {"over bytes the target has: zeros for the hole",
         {{100 * KiB, false}, {1 * MiB, true}, {100 * KiB, false}}, 0, 2 * MiB, 2 * MiB - 50, 1224 * KiB},
        {"over part of the target's bytes, skewed", {{100 * KiB, false}, {1 * MiB, true}, {100 * KiB, false}}, 0,
         1 * MiB, 1 * MiB - 99, 1224 * KiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tempdir::TempDir folder;
        const fixture::Bytes source = MakeSource(folder / "source", c.source);
        File from, to;
        OpenBoth(from, folder / "source", to, folder / "target");
        fixture::Bytes expected(c.lead);
        for (std::uint64_t i = 0; i < c.lead; ++i) expected[i] = static_cast<std::uint8_t>(0xA5 ^ i);
        if (c.lead > 0) korven::files::Write(to, expected.data(), expected.size());
        const std::uint64_t outAt = c.lead - c.backUp;
        korven::files::Seek(to, outAt);
        korven::files::Seek(from, c.from);

        ASSERT_EQ(CopyStatus(from, to, c.count), 0);

        expected.resize(std::max<std::uint64_t>(expected.size(), outAt + c.count));
        std::copy(source.begin() + static_cast<std::ptrdiff_t>(c.from),
                  source.begin() + static_cast<std::ptrdiff_t>(c.from + c.count),
                  expected.begin() + static_cast<std::ptrdiff_t>(outAt));
        EXPECT_EQ(korven::files::Position(from), c.from + c.count);
        EXPECT_EQ(korven::files::Position(to), outAt + c.count);
        const fixture::Bytes got = Contents(folder / "target");
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// A sparse source stays sparse in the copy, aligned or skewed, and a hole
// at the end becomes the target's size, not zeros.
TEST(FileCopy, HolesStayHoles) {
    for (std::uint64_t skew : {0u, 100u}) {
        SCOPED_TRACE(skew);
        tempdir::TempDir folder;
        const std::vector<Stretch> layout = {{64 * KiB, false}, {30 * MiB, true}, {64 * KiB, false}, {33 * MiB, true}};
        const fixture::Bytes source = MakeSource(folder / "source", layout);
        if (BytesOnDisk(folder / "source") > 8 * MiB) GTEST_SKIP() << "this file system keeps no holes";
        File from, to;
        OpenBoth(from, folder / "source", to, folder / "target");
        const fixture::Bytes lead(skew, 7);
        if (skew > 0) korven::files::Write(to, lead.data(), lead.size());

        ASSERT_EQ(CopyStatus(from, to, source.size()), 0);

        EXPECT_EQ(std::filesystem::file_size(folder / "target"), skew + source.size());
        // The two data runs, each with a block either side for the skew.
        EXPECT_LE(BytesOnDisk(folder / "target"), 2 * (64 * KiB + 8 * KiB));
        fixture::Bytes expected = lead;
        expected.insert(expected.end(), source.begin(), source.end());
        EXPECT_TRUE(Contents(folder / "target") == expected);
    }
}

// A source that ends before the count is a short read (100), found in the
// data, in a hole or at the end; a target with no room a short write (101),
// also where only the new size of a trailing hole no longer fits; a target
// that cannot be written the system's error number.
TEST(FileCopy, FailuresAreThoseOfReadAndWrite) {
    struct Case {
        const char* what;
        std::vector<Stretch> source;
        std::uint64_t count;
        const char* target;  // nullptr: a new file
        int status;
    };
    const Case cases[] = {
        {"short copy past the end", {{1000, false}}, 1001, nullptr, 100},
        {"long copy past the end of data", {{3 * MiB, false}}, 3 * MiB + 1, nullptr, 100},
        {"long copy past the end of a hole", {{100 * KiB, false}, {1 * MiB, true}}, 2 * MiB, nullptr, 100},
        {"short copy to a full disk", {{1000, false}}, 1000, "/dev/full", 101},
        {"long copy to a full disk", {{3 * MiB, false}}, 3 * MiB, "/dev/full", 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tempdir::TempDir folder;
        MakeSource(folder / "source", c.source);
        File from, to;
        ASSERT_TRUE(korven::files::OpenForReading(from, folder / "source"));
        if (c.target == nullptr) {
            ASSERT_TRUE(CreateAt(to, folder / "target"));
        } else {
            to.fd = ::open(c.target, O_WRONLY | O_CLOEXEC);
            ASSERT_GE(to.fd, 0);
        }
        EXPECT_EQ(CopyStatus(from, to, c.count), c.status);
    }

    tempdir::TempDir folder;
    MakeSource(folder / "source", {{3 * MiB, false}});
    File from, readOnly;
    ASSERT_TRUE(korven::files::OpenForReading(from, folder / "source"));
    ASSERT_TRUE(korven::files::OpenForReading(readOnly, folder / "source"));
    EXPECT_EQ(CopyStatus(from, readOnly, 3 * MiB), EBADF);

    // A file-size limit, in a child so that the limit stays there.
    for (bool trailingHole : {false, true}) {
        SCOPED_TRACE(trailingHole ? "limit met by a trailing hole" : "limit met by data");
        tempdir::TempDir limited;
        if (trailingHole) {
            MakeSource(limited / "source", {{100 * KiB, false}, {4 * MiB, true}});
        } else {
            MakeSource(limited / "source", {{4 * MiB, false}});
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {1 * MiB, 1 * MiB};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            File source, target;
            if (!korven::files::OpenForReading(source, limited / "source") || !CreateAt(target, limited / "target")) {
                ::_exit(1);
            }
            ::_exit(CopyStatus(source, target, std::filesystem::file_size(limited / "source")));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 101);
    }
}

}  // namespace copying

}  // namespace

// CMake's list of formats (fuzz targets, corpus checks) is the program's.
TEST(FormatList, CMakeNamesEveryFormatInOrder) {
    std::string names;
    for (korven::formats::FormatId id : korven::formats::kAllFormats) {
        if (!names.empty()) names += ' ';
        names += korven::formats::NameOf(id);
    }
    EXPECT_EQ(names, KORVEN_CMAKE_FORMATS);
}

// Each row of the table stands under its format's own name, in the list's
// order, and detection sees at least every row's probe window.
TEST(FormatList, TableRowsFollowTheList) {
    const auto table = korven::formats::Table();
    ASSERT_EQ(table.size(), std::size(korven::formats::kAllFormats));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].id, korven::formats::kAllFormats[i]);
        EXPECT_EQ(table[i].name, korven::formats::NameOf(table[i].id));
        EXPECT_NE(table[i].handler, nullptr) << table[i].name;
        EXPECT_GE(korven::formats::ProbeWindow(), table[i].probeWindow);
        EXPECT_GE(table[i].probeWindow, std::size_t{4});
    }
}
