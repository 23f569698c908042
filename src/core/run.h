// One run of the program on one module: what the command line gave and the
// module file it names. The driver makes it; a format handler takes it.
#pragma once

#include <string>

#include "platform/files.h"

namespace korven {

struct Run {
    files::File module;    // open for reading and writing, position unspecified
    std::string argument;  // command-line argument 1, exactly as typed
};

}  // namespace korven
