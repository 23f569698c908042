// What the command line asks of korven-survey, and the statuses it ends
// with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korven::survey {

enum class ExitStatus : int {
    Ran = 0,            // the survey ran (a closed output pipe included)
    PathUnreadable = 1, // a PATH could not be read, or the output failed
    BadCommandLine = 2,
    CannotRun = 3,      // no worker process could be started
    Interrupted = 130,  // Ctrl-C
};

enum class Form { Table, Json, Tsv };

struct Settings {
    unsigned jobs = 0;
    Form form = Form::Table;
    bool apply = false;
    bool shrink = false;
    std::vector<std::string> paths;
};

// Run: go ahead; Done: the help or version was shown; Bad: a complaint was
// written to standard error.
enum class Parsed { Run, Done, Bad };
Parsed ParseCommandLine(int argc, char** argv, Settings& settings);

// "korven-survey: TEXT" on standard error.
void Complain(std::string_view text);

}  // namespace korven::survey
