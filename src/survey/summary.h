// The closing summary: counts kept as records go by, and their text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "survey/record.h"

namespace korven::survey {

// Reasons, each with how often it came up; the first few distinct ones are
// kept, the rest only counted, so the tally stays small.
struct Tally {
    std::vector<std::pair<std::string, std::uint64_t>> reasons;
    std::uint64_t others = 0;
    void Add(const std::string& reason);
};

struct Counters {
    std::uint64_t seen = 0;          // regular files
    std::uint64_t skipped = 0;       // links, FIFOs, devices, sockets
    std::uint64_t twice = 0;         // files reached again through another PATH
    std::uint64_t notModules = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t notWritable = 0;   // modules korven could read but not write
    std::map<std::string, std::uint64_t> formats;
    std::array<std::uint64_t, 5> statuses{};  // by Status
    std::uint64_t patternsRemovable = 0;
    std::uint64_t bytesSaved = 0;
    std::uint64_t bytesOrphaned = 0;
    std::array<std::uint64_t, 5> applied{};   // by Applied
    std::array<Tally, 5> appliedReasons;

    // A module's record as the survey decided it.
    void Surveyed(const Record& record);
    // A module that --apply is done with.
    void Applied(const Record& record);
};

std::string SummaryText(const Counters& counters, bool apply, bool shrink, bool interrupted);

}  // namespace korven::survey
