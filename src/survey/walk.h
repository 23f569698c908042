// The walk over every PATH of the command line. A file reached through
// several PATHs (a PATH given twice, a folder and a folder inside it, a
// link to a folder and the folder) is met once, through the first PATH
// that reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tree.h"

namespace korven::survey {

struct WalkEvents {
    // An entry met for the first time; false ends the walk.
    std::function<bool(const tree::Entry&)> visit;
    // An entry an earlier PATH already reached.
    std::function<void()> again;
    // A PATH, or a folder below one, that could not be read.
    std::function<void(const std::string& path, int error)> cantRead;
    // Whether to stop before the next PATH.
    std::function<bool()> stop;
};

void WalkPaths(const std::vector<std::string>& paths, const WalkEvents& events);

}  // namespace korven::survey
