#include <gtest/gtest.h>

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
