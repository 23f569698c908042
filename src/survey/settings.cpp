/*
 * Turns the command line into Settings, or into a result that says to stop. ParseCommandLine goes
 * through the arguments from left to right, collecting paths and flags, and acts on help, version
 * or a bad option at once. Conflicts and defaults wait until the end, when all options have been
 * seen. Complaints go to standard error, so they do not mix with the survey's output.
 */
#include "survey/settings.h"

#include <unistd.h>

#include "platform/processes.h"

namespace korven::survey {
namespace {

constexpr std::string_view kProgram = "korven-survey";

// The limits and defaults told here are set in ParseCommandLine and must be kept in step with it.
constexpr char kHelp[] =
    "Usage: korven-survey [OPTION]... [PATH]...\n"
    "Survey the tracker modules (IT, S3M, XM, MOD) in each PATH, a file or a\n"
    "folder walked recursively (default: the current folder), and show what\n"
    "korven would remove from each. Nothing is changed unless --apply is given.\n"
    "\n"
    "  -j, --jobs N   look at N modules at a time (default: the number of processors)\n"
    "      --json     one JSON object per module, one per line (JSON Lines)\n"
    "      --tsv      tab-separated rows under a header line\n"
    "      --shrink   survey (and apply) as korven --shrink: IT and S3M lose the\n"
    "                 bytes of the dropped patterns too\n"
    "      --apply    then change every module with something to remove, as korven\n"
    "                 would, if it is still the very file surveyed\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Symbolic links met in the walk are not followed. A file reached through\n"
    "several PATHs is surveyed once. The summary goes to standard output after\n"
    "a table, to standard error with --json or --tsv.\n"
    "\n"
    "Exit status: 0 when the survey ran (also when its output pipe was closed),\n"
    "1 when a PATH could not be read or the output failed, 2 for a bad command\n"
    "line, 3 when no worker process could be started, 130 after Ctrl-C.\n";

// At most six digits are accepted, so stoul can neither throw nor overflow. "000012" gives 12, but
// a seventh digit is refused even if it is a leading zero. `jobs` may already hold the new value
// when the range check fails, so it counts only after true.
bool ParseJobs(const std::string& text, unsigned& jobs) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    jobs = static_cast<unsigned>(std::stoul(text));
    return jobs >= 1 && jobs <= 4096;
}

}  // namespace

void Complain(std::string_view text) {
    // The line is put together first and handed over in one call, rather than written in pieces.
    std::string line(kProgram);
    line += ": ";
    line += text;
    line += "\n";
    processes::WriteAll(STDERR_FILENO, line);
}

Parsed ParseCommandLine(int argc, char** argv, Settings& settings) {
    bool optionsEnd = false;
    bool json = false, tsv = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An empty argument and a single "-" are shorter than two characters and count as paths.
        // After "--" everything does, which lets a path begin with a dash.
        if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
            settings.paths.push_back(argument);
            continue;
        }
        std::string jobsText;
        bool jobsGiven = false;
        if (argument == "--") {
            optionsEnd = true;
        } else if (argument == "--json") {
            json = true;
        } else if (argument == "--tsv") {
            tsv = true;
        } else if (argument == "--apply") {
            settings.apply = true;
        } else if (argument == "--shrink") {
            settings.shrink = true;
        } else if (argument == "-h" || argument == "--help") {
            // Help ends the parsing here, so nothing after it is checked, and neither is --json
            // with --tsv before it.
            processes::WriteAll(STDOUT_FILENO, kHelp);
            return Parsed::Done;
        } else if (argument == "-V" || argument == "--version") {
            processes::WriteAll(STDOUT_FILENO, std::string(kProgram) + " " + KORVEN_VERSION + "\n");
            return Parsed::Done;
        } else if (argument == "-j" || argument == "--jobs") {
            if (i + 1 >= argc) {
                Complain("option " + argument + " needs a number");
                return Parsed::Bad;
            }
            // Taking the next argument also steps the loop past it, whatever it looks like: in "-j
            // --json" the text "--json" is taken as the number and refused.
            jobsText = argv[++i];
            jobsGiven = true;
        } else if (argument.rfind("--jobs=", 0) == 0) {
            jobsText = argument.substr(7);
            jobsGiven = true;
        } else if (argument.rfind("-j", 0) == 0) {
            jobsText = argument.substr(2);
            jobsGiven = true;
        } else {
            Complain("unknown option " + argument);
            return Parsed::Bad;
        }
        // Shared by all spellings. An empty text, as from "--jobs=", is refused too; when the
        // option is repeated, the last number holds.
        if (jobsGiven && !ParseJobs(jobsText, settings.jobs)) {
            Complain("the number of jobs must be a number from 1 to 4096, not \"" + jobsText + "\"");
            return Parsed::Bad;
        }
    }
    if (json && tsv) {
        Complain("--json and --tsv cannot be given together");
        return Parsed::Bad;
    }
    settings.form = json ? Form::Json : tsv ? Form::Tsv : Form::Table;
    if (settings.paths.empty()) settings.paths.push_back(".");
    // ParseJobs refuses 0, so 0 here can only be the initial value: no number was given.
    if (settings.jobs == 0) settings.jobs = processes::ProcessorCount();
    return Parsed::Run;
}

}  // namespace korven::survey
