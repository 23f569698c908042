#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/fatal.h"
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

}  // namespace
