#include "core/run.h"

#include <cstring>

#include "platform/console.h"
#include "platform/usertext.h"

namespace korven {

void KeepTimesIfAsked(Run& run, files::File& result) {
    if (!run.options.preserve) return;
    // The change itself is done and stays; only the dates could not follow
    // (another user's file that this one may write), which is said aside.
    if (const int error = files::SetTimes(result, run.times); error != 0) {
        console::ReportError("korven: " + usertext::Visible(run.argument) + ": times not kept: " + std::strerror(error));
    }
}

}  // namespace korven
