/*
 * Checks how CompactPatterns closes the gaps that unused patterns leave in a pattern table and
 * renumbers the order list to match. Most cases are rows of data that run through one checking
 * function at both entry widths, comparing orders, table entries and counts with the expected
 * ones. The remaining tests call the function directly for what the rows do not cover: orders
 * behind the count, the record of moves, and flags set on entry.
 */
#include <gtest/gtest.h>

#include <vector>

#include "formats/compact.h"

namespace {

using korven::CompactPatterns;

// A different value for each slot, also when cut to 16 bits: slot 4 gives 0xE0000401, or 0x0401.
// The final 1 keeps every entry apart from an emptied one.
constexpr std::uint32_t E(unsigned slot) { return 0xE0000000u + 0x100u * slot + 1; }
constexpr std::uint32_t kEmptied = 0;

// `tableAfter` needs an entry for each of the `patternCount` slots, and `ordersAfter` must be as
// long as `ordersBefore`, since everything behind it is expected to be a sentinel.
struct Case {
    unsigned patternCount;
    std::vector<std::uint8_t> ordersBefore;
    std::vector<std::uint8_t> ordersAfter;
    std::vector<std::uint32_t> tableAfter;
    unsigned newPatternCount;
    unsigned killedCount;
};
// Named by what it starts from, the same in every build.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.patternCount << " patterns, orders";
    // Widened to unsigned because a stream prints a std::uint8_t as a character.
    for (unsigned order : c.ordersBefore) *out << ' ' << order;
}

std::vector<std::uint32_t> Identity(unsigned count) {
    std::vector<std::uint32_t> table;
    for (unsigned s = 0; s < count; ++s) table.push_back(E(s));
    return table;
}

// Runs one case at one entry width, entries behind the counts filled with
// sentinels that must survive.
void Check(const Case& c, unsigned width) {
    korven::OrderListTable orders(korven::kMaxOrders, 0xAB);
    for (std::size_t k = 0; k < c.ordersBefore.size(); ++k) orders[k] = c.ordersBefore[k];
    korven::PatternTableBytes table{};
    table.fill(0xCD);
    // Entries are stored low byte first: at width 2, slot 4 becomes the bytes 01 04.
    for (unsigned s = 0; s < c.patternCount; ++s)
        for (unsigned b = 0; b < width; ++b) table[s * width + b] = static_cast<std::uint8_t>(E(s) >> (8 * b));
    // No flag is set, so the orders alone decide which patterns count as used.
    korven::UsedFlagsTable used{};

    auto result = CompactPatterns(orders, static_cast<unsigned>(c.ordersBefore.size()), table, width, c.patternCount, used);

    EXPECT_EQ(result.newPatternCount, c.newPatternCount);
    EXPECT_EQ(result.killedCount, c.killedCount);
    for (std::size_t k = 0; k < c.ordersAfter.size(); ++k) EXPECT_EQ(orders[k], c.ordersAfter[k]) << "order " << k;
    // ASSERT ends the check at the first damaged sentinel, where EXPECT would report each one.
    for (std::size_t k = c.ordersAfter.size(); k < orders.size(); ++k) ASSERT_EQ(orders[k], 0xAB) << "order " << k;
    // Expected entries are written at 32 bits; at width 2 only their low half can be in the table.
    const std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : 0xFFFFu;
    for (unsigned s = 0; s < c.patternCount; ++s) {
        std::uint32_t entry = 0;
        for (unsigned b = 0; b < width; ++b) entry |= std::uint32_t{table[s * width + b]} << (8 * b);
        EXPECT_EQ(entry, c.tableAfter[s] & mask) << "slot " << s;
    }
    for (std::size_t i = c.patternCount * width; i < table.size(); ++i) ASSERT_EQ(table[i], 0xCD) << "byte " << i;
}

class CompactTable : public ::testing::TestWithParam<Case> {};

TEST_P(CompactTable, ThirtyTwoBitOffsets) { Check(GetParam(), 4); }
TEST_P(CompactTable, SixteenBitParapointers) { Check(GetParam(), 2); }

// In the first case patterns 0, 2 and 4 are used. The last used one, 4, moves into gap 1, so order
// 4 becomes 1 and slot 4 is emptied, giving 3 patterns after one move. Unused slot 3 keeps its
// entry. Orders 254 and 255, and those naming a pattern beyond the table, stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactTable,
    ::testing::Values(
        Case{5, {0, 2, 4, 2, 255}, {0, 2, 1, 2, 255}, {E(0), E(4), E(2), E(3), kEmptied}, 3, 1},
        Case{6, {5, 3, 1, 255}, {0, 2, 1, 255}, {E(5), E(1), E(3), kEmptied, E(4), kEmptied}, 3, 2},
        Case{3, {2, 2, 254, 255}, {0, 0, 254, 255}, {E(2), E(1), kEmptied}, 1, 1},
        Case{3, {0, 1, 2, 255}, {0, 1, 2, 255}, Identity(3), 3, 0},
        Case{4, {0, 1, 255}, {0, 1, 255}, Identity(4), 2, 0},
        Case{4, {0, 1, 2, 255}, {0, 1, 2, 255}, Identity(4), 3, 0},
        Case{2, {0, 5, 255}, {0, 5, 255}, Identity(2), 1, 0},
        Case{3, {255}, {255}, Identity(3), 0, 0},
        Case{3, {}, {}, Identity(3), 0, 0},
        Case{0, {0, 255}, {0, 255}, {}, 0, 0},
        // The largest table: the search starts at the last slot.
        Case{254, {253, 0}, {1, 0},
             [] {
                 // Only slots 0 and 253 are used, so 253 moves to slot 1 and the unused slots
                 // between keep their entries.
                 auto t = Identity(254);
                 t[1] = E(253);
                 t[253] = kEmptied;
                 return t;
             }(),
             2, 1}));

TEST(Compact, PatternCount200WithSlot199Used) {
    Check(Case{200, {199, 255}, {0, 255},
               [] {
                   auto t = Identity(200);
                   t[0] = E(199);
                   t[199] = kEmptied;
                   return t;
               }(),
               1, 1},
          4);
}

// Only orders[0] counts, so pattern 2 moves to slot 0. orders[2] keeps its 2 although that pattern
// has moved.
TEST(Compact, EntriesBehindTheOrderCountAreNeitherMarkedNorRenumbered) {
    korven::OrderListTable orders(korven::kMaxOrders, 0);
    orders[0] = 2;
    orders[1] = 255;
    orders[2] = 2;  // behind the order count
    orders[3] = 1;  // would keep pattern 1 if it counted
    korven::PatternTableBytes table{};
    for (unsigned s = 0; s < 3; ++s) table[s * 4] = static_cast<std::uint8_t>(s + 1);
    korven::UsedFlagsTable used{};
    auto result = CompactPatterns(orders, 2, table, 4, 3, used);
    EXPECT_EQ(result.newPatternCount, 1u);
    EXPECT_EQ(orders[0], 0);
    EXPECT_EQ(orders[2], 2);
    EXPECT_EQ(orders[3], 1);
}

// Gaps fill from the bottom with used patterns from the top: 5 goes to 0, then 3 to 2. Pattern 1
// is used and stays. The table can be all zero because only the moves are compared.
TEST(Compact, RecordsEachMoveInOrder) {
    korven::OrderListTable orders(korven::kMaxOrders, 0);
    std::uint8_t list[] = {5, 3, 1, 255};
    std::copy(std::begin(list), std::end(list), orders.begin());
    korven::PatternTableBytes table{};
    korven::UsedFlagsTable used{};
    auto result = CompactPatterns(orders, 4, table, 4, 6, used);
    ASSERT_EQ(result.killedCount, 2u);
    EXPECT_EQ(result.moves[0].from, 5);
    EXPECT_EQ(result.moves[0].to, 0);
    EXPECT_EQ(result.moves[1].from, 3);
    EXPECT_EQ(result.moves[1].to, 2);
}

// A flag set on entry keeps its pattern stored although no order names it:
// it moves down like a played one, and the unflagged ones go.
TEST(Compact, KeepsPatternsFlaggedOnEntry) {
    korven::OrderListTable orders(korven::kMaxOrders, 0);
    std::uint8_t list[] = {0, 4, 255};
    std::copy(std::begin(list), std::end(list), orders.begin());
    korven::PatternTableBytes table{};
    // The low byte alone identifies each entry, 0x10 for slot 0 up to 0x15 for slot 5.
    for (unsigned s = 0; s < 6; ++s) table[s * 4] = static_cast<std::uint8_t>(0x10 + s);
    korven::UsedFlagsTable used{};
    used[5] = 1;  // kept for its players
    auto result = CompactPatterns(orders, 3, table, 4, 6, used);
    EXPECT_EQ(result.newPatternCount, 3u);
    EXPECT_EQ(table[1 * 4], 0x15);  // the kept one, into the first gap
    EXPECT_EQ(table[2 * 4], 0x14);  // the played one, renumbered
    EXPECT_EQ(orders[1], 2);
}

}  // namespace
