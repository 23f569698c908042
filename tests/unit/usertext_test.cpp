#include <gtest/gtest.h>

#include "platform/usertext.h"

namespace {

using korven::usertext::Units;
using korven::usertext::Visible;

TEST(UserText, MalformedSequencesAreSpelledOutByteByByte) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain.it", "plain.it"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"},  // é € 🎵
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b\x7f", "\\x1b\\x7f"},
        {"\xc2\x85", "\\xc2\\x85"},                  // NEL, a C1 control
        {"\xc2\xa0", "\xc2\xa0"},                    // no-break space, just past the C1 range
        {"\xc0\xaf", "\\xc0\\xaf"},                  // an overlong "/"
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},         // another
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xe2\x82" "x", "\\xe2\\x82x"},             // cut short, then more text
        {"\x80", "\\x80"},                           // a lone continuation byte
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},  // bidirectional isolates
    };
    for (const Case& c : cases) EXPECT_EQ(Visible(c.text), c.shown) << c.shown;
}

TEST(UserText, CellsFollowTheCharactersWidth) {
    struct Case {
        std::string text;
        std::vector<int> cells;
    };
    const Case cases[] = {
        {"ab", {1, 1}},
        {"\xe6\x97\xa5", {2}},          // 日
        {"e\xcc\x81", {1, 0}},          // e and a combining acute accent
        {"\x1b", {4}},                  // \x1b
        {"\xef\xbc\xa1", {2}},          // a full-width A
    };
    for (const Case& c : cases) {
        std::vector<int> cells;
        for (const auto& unit : Units(c.text)) cells.push_back(unit.cells);
        EXPECT_EQ(cells, c.cells) << Visible(c.text);
    }
}

}  // namespace
