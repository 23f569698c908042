#include "inplace/common.h"

#include "platform/console.h"
#include "shell/refusal.h"
#include "shell/state.h"

namespace korven::inplace {

void RefuseCountsBeyondTables(unsigned orderCount, unsigned patternCount) {
    if (orderCount > kMaxOrders) RefuseModule("it has more than 256 orders");
    if (patternCount > kMaxPatterns) RefuseModule("it has more than 254 patterns");
}

void RefuseDataInsideTables(std::uint64_t firstData, std::uint64_t tablesEnd) {
    if (firstData < tablesEnd) RefuseModule("its data lies inside the tables that would be rewritten");
}

void ReportResult(unsigned oldPatternCount, const char* trackerName) {
    if (oldPatternCount != state::NewPatternCount) {
        console::WriteNumber(state::KilledCount);
        console::Write(" patterns killed.");
        console::LineEnd();
        console::Write("Now reload this song in ");
        console::Write(trackerName);
        console::Write(" and save it again!");
        console::LineEnd();
    } else {
        console::Write("No patterns removed...they are all used!");
        console::LineEnd();
    }
    console::LineEnd();
}

}  // namespace korven::inplace
