#include "inplace/common.h"

#include "platform/console.h"
#include "platform/fatal.h"
#include "shell/exit_status.h"
#include "shell/state.h"

namespace korven::inplace {

void RefuseCountsBeyondTables(unsigned orderCount, unsigned patternCount) {
    if (orderCount <= kMaxOrders && patternCount <= kMaxPatterns) return;
    console::Write("Can't handle more than 256 orders or 254 patterns; the module is left as it was");
    console::LineEnd();
    fatal::EndProgram(status::kRefused);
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
