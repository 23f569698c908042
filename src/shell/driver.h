#pragma once

namespace korven {

// The whole program: start-up, the argument, detection, one handler, the end.
[[noreturn]] void RunDriver(int argc, char** argv);

// Writes "Can't open " and argument 1.
void ReportCantOpen();

}  // namespace korven
