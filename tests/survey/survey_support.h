// Running korven-survey and reading what it wrote: its records as JSON,
// its summary, and a mixed tree of modules and other files to run it on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/json.h"

namespace surveytest {

std::string SurveyBinary();

struct Outcome {
    int status = -1;  // exit status, -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> prefix;  // a program to run the survey under (strace ...)
    std::string directory;            // working directory; empty: unchanged
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    // Called with each line of standard output as it arrives.
    std::function<void(const std::string& line)> onLine;
    // Called once the program has started, with its process id.
    std::function<void(pid_t pid)> onStart;
    int timeoutMs = 120000;
};

Outcome Survey(const std::vector<std::string>& args, const Launch& launch = {});

// Under strace: a sanitizer build's leak check cannot run under ptrace, and
// with `signals` its own SEGV handler would turn a signal into an exit.
Launch Traced(std::vector<std::string> straceOptions, bool signals = false);

// Every line of JSON Lines output, parsed; a line that does not parse
// fails the calling test.
std::vector<json::Value> Records(const std::string& jsonLines);

// "  label   N ..." lines of the summary, by label ("files seen",
// "with something to remove", "changed", ...).
std::map<std::string, std::uint64_t> SummaryNumbers(const std::string& summary);

// One entry of a test tree.
struct Entry {
    enum class Kind { File, Folder, Link, Fifo };
    std::string name;        // relative to the tree
    Kind kind = Kind::File;
    fixture::Bytes bytes;    // File
    std::string target;      // Link
    mode_t mode = 0644;      // File
    bool module = false;     // a module the survey must list
    std::string expected;    // its expected status
};

// Modules of all three formats with and without unused patterns, damaged
// ones, non-modules, an empty file, links (one out of the tree), a FIFO,
// names with blanks, UTF-8, a line feed and a byte that is not UTF-8.
// `outside` is a module file outside the tree that a link points to.
std::vector<Entry> MixedTree(const std::string& outside);
void Make(const std::string& root, const std::vector<Entry>& entries);

// What a file of the tree is now: its bytes (regular files), mode and time
// stamps, by path relative to the root, without reading a byte before the
// times are taken.
struct State {
    char type = '?';
    mode_t mode = 0;
    std::int64_t modified = 0, changed = 0, accessed = 0;
    fixture::Bytes bytes;
};
std::map<std::string, State> Snapshot(const std::string& root, bool withBytes = true);

// korven's count line: "N patterns killed" or "No patterns removed" (0);
// -1 when the output has neither.
long ReportedCount(const std::string& output);

}  // namespace surveytest
