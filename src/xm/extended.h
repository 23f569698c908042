// The Extended Module handler: the module is copied through a temporary file
// without the patterns its song never plays, and the copy then takes the
// module's place in one atomic rename.
#pragma once

#include <string>

namespace korven {

void ProcessExtended();

// The temporary file's name: in the module's own folder, the file name up
// to and including its first "." followed by "XM_" (just "XM_" without one).
std::string TempName(const std::string& argument);

}  // namespace korven
