#pragma once

#include "core/run.h"

namespace korven {

// The whole program: start-up, the argument, detection, one handler, the
// end; the status to leave with (an end before the last step is thrown as
// fatal::ProgramEnded).
int RunDriver(int argc, char** argv);

// Writes "Can't open " and argument 1.
void ReportCantOpen(const Run& run);

}  // namespace korven
