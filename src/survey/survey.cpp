#include "survey/survey.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/tree.h"
#include "survey/check.h"
#include "survey/record.h"

namespace korven::survey {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgram = "korven-survey";
constexpr int kStatusRan = 0;
constexpr int kStatusPathUnreadable = 1;
constexpr int kStatusBadCommandLine = 2;
constexpr int kStatusInterrupted = 130;
// Kept of korven's output, for the reason of a failure: its last line.
constexpr std::size_t kOutputKept = 4096;
// Distinct reasons the summary lists under each apply outcome.
constexpr std::size_t kReasonsListed = 16;

constexpr char kHelp[] =
    "Usage: korven-survey [OPTION]... [PATH]...\n"
    "Survey the tracker modules (IT, S3M, XM) in each PATH, a file or a folder\n"
    "walked recursively (default: the current folder), and show what korven\n"
    "would remove from each. Nothing is changed unless --apply is given.\n"
    "\n"
    "  -j, --jobs N   look at N modules at a time (default: the number of processors)\n"
    "      --json     one JSON object per module, one per line (JSON Lines)\n"
    "      --tsv      tab-separated rows under a header line\n"
    "      --apply    then run korven on every module with something to remove\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Symbolic links met in the walk are not followed. The summary goes to\n"
    "standard output after a table, to standard error with --json or --tsv.\n"
    "\n"
    "Exit status: 0 when the survey ran, 1 when a PATH could not be read,\n"
    "2 for a bad command line.\n";

enum class Form { Table, Json, Tsv };

struct Settings {
    unsigned jobs = 0;
    Form form = Form::Table;
    bool apply = false;
    std::vector<std::string> paths;
};

enum class Parsed { Run, Done, Bad };

void Complain(const std::string& text) {
    const std::string line = std::string(kProgram) + ": " + text + "\n";
    processes::WriteAll(STDERR_FILENO, line);
}

bool ParseJobs(const std::string& text, unsigned& jobs) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    jobs = static_cast<unsigned>(std::stoul(text));
    return jobs >= 1 && jobs <= 4096;
}

Parsed ParseCommandLine(int argc, char** argv, Settings& settings) {
    bool optionsEnd = false;
    bool json = false, tsv = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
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
        } else if (argument == "-h" || argument == "--help") {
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
    if (settings.jobs == 0) settings.jobs = processes::ProcessorCount();
    return Parsed::Run;
}

// Reasons, each with how often it came up; the first few distinct ones are
// kept, the rest only counted, so the tally stays small.
struct Tally {
    std::vector<std::pair<std::string, std::uint64_t>> reasons;
    std::uint64_t others = 0;

    void Add(const std::string& reason) {
        if (reason.empty()) return;
        for (auto& [text, count] : reasons) {
            if (text == reason) {
                ++count;
                return;
            }
        }
        if (reasons.size() < kReasonsListed) {
            reasons.emplace_back(reason, 1);
        } else {
            ++others;
        }
    }
};

struct Counters {
    std::uint64_t seen = 0;          // regular files
    std::uint64_t skipped = 0;       // links, FIFOs, devices, sockets
    std::uint64_t notModules = 0;
    std::uint64_t unreadable = 0;
    std::map<std::string, std::uint64_t> formats;
    std::array<std::uint64_t, 5> statuses{};  // by Status
    std::uint64_t patternsRemovable = 0;
    std::uint64_t bytesSaved = 0;
    std::array<std::uint64_t, 4> applied{};   // by Applied
    std::array<Tally, 4> appliedReasons;
};

// The line on standard error that says how far the survey is.
class Progress {
public:
    explicit Progress(bool shown) : shown_(shown) {}

    bool Shown() const { return shown_; }

    void Begin(const char* what, std::uint64_t total) {
        what_ = what;
        total_ = total;
        done_ = 0;
        start_ = Clock::now();
        last_ = Clock::time_point{};
    }
    void Step() { ++done_; }

    // Redraws at most ten times a second, unless forced.
    void Draw(bool force = false) {
        if (!shown_) return;
        const Clock::time_point now = Clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
        char line[160];
        int length = std::snprintf(line, sizeof line, "\r\x1b[K%s %" PRIu64, what_, done_);
        if (total_ > 0) length += std::snprintf(line + length, sizeof line - length, " of %" PRIu64, total_);
        length += std::snprintf(line + length, sizeof line - length, " files, %.0f files/s", rate);
        if (total_ >= done_ && rate > 0 && done_ > 0) {
            const auto left = static_cast<unsigned long>(static_cast<double>(total_ - done_) / rate + 0.5);
            length += std::snprintf(line + length, sizeof line - length, ", %lu:%02lu left", left / 60, left % 60);
        }
        processes::WriteAll(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(length)));
        visible_ = true;
    }

    void Clear() {
        if (!visible_) return;
        processes::WriteAll(STDERR_FILENO, "\r\x1b[K");
        visible_ = false;
        last_ = Clock::time_point{};
    }

private:
    bool shown_;
    bool visible_ = false;
    const char* what_ = "";
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_;
};

// Standard output, collected and written in large pieces, or at once on a
// terminal. A failed write (a closed pipe) ends the survey.
class Output {
public:
    Output(bool terminal, Progress& progress) : terminal_(terminal), progress_(progress) {}

    void Add(const std::string& text) {
        pending_ += text;
        if (terminal_ || pending_.size() >= 65536) Flush();
    }
    void Flush() {
        if (pending_.empty() || failed_) return;
        if (terminal_) progress_.Clear();
        if (!processes::WriteAll(STDOUT_FILENO, pending_)) failed_ = true;
        pending_.clear();
    }
    bool Failed() const { return failed_; }

private:
    bool terminal_;
    Progress& progress_;
    std::string pending_;
    bool failed_ = false;
};

// The modules --apply will change, kept in a temporary file, so that memory
// does not grow with their number.
class Spool {
public:
    Spool() : file_(std::tmpfile()) {}
    ~Spool() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool Ok() const { return file_ != nullptr && !failed_; }
    void Add(const Check& check) {
        const std::string bytes = PackCheck(check);
        Packer length;
        length.Put(bytes.size());
        if (std::fwrite(length.bytes.data(), 1, length.bytes.size(), file_) != length.bytes.size() ||
            std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            failed_ = true;
        }
    }
    void Rewind() {
        if (std::fflush(file_) != 0) failed_ = true;
        std::rewind(file_);
    }
    bool Next(Check& check) {
        char length[8];
        if (std::fread(length, 1, sizeof length, file_) != sizeof length) return false;
        Unpacker unpacker{std::string_view(length, sizeof length)};
        std::string bytes(static_cast<std::size_t>(unpacker.Number()), '\0');
        return std::fread(bytes.data(), 1, bytes.size(), file_) == bytes.size() && UnpackCheck(bytes, check);
    }

private:
    std::FILE* file_;
    bool failed_ = false;
};

// What a worker is doing: the first look at a file, or a second one before
// --apply changes a module that is not as it was when surveyed.
enum class Purpose { Survey, Recheck };

struct Worker {
    processes::Child child;
    bool busy = false;
    std::string path;
    Purpose purpose = Purpose::Survey;
};

// A korven run of --apply.
struct Change {
    processes::Child child;
    Record record;
    bool surveyedAgain = false;
    std::string output;  // the last part of what it wrote
};

std::string SignalText(int signal) {
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

// The last line korven wrote that has any text.
std::string LastLine(const std::string& output) {
    std::size_t end = output.size();
    while (end > 0) {
        while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r' || output[end - 1] == ' ')) --end;
        const std::size_t start = output.rfind('\n', end == 0 ? 0 : end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        if (end > from) return output.substr(from, end - from);
        if (from == 0) break;
        end = from;
    }
    return {};
}

class Survey {
public:
    Survey(const Settings& settings, Progress& progress, Output& output, std::string korven)
        : settings_(settings), progress_(progress), output_(output), korven_(std::move(korven)) {}

    ~Survey() {
        for (Worker& worker : workers_) Stop(worker);
        for (Change& change : changes_) {
            processes::Release(change.child);
            processes::Reap(change.child.pid);
        }
    }

    bool Interrupted() const { return processes::BreakRequested(); }
    bool PathProblem() const { return pathProblem_; }
    const Counters& Counts() const { return counters_; }

    void Begin() {
        if (settings_.form == Form::Table) output_.Add(TableHeader());
        if (settings_.form == Form::Tsv) output_.Add(TsvHeader(settings_.apply));
    }

    // Every regular file under the paths, handed to the workers as the walk
    // finds it.
    void Walk() {
        for (const std::string& path : settings_.paths) {
            if (Interrupted() || output_.Failed()) break;
            int error = 0;
            const bool walked = tree::Walk(path, [this](const tree::Entry& entry) { return Visit(entry); }, error);
            if (!walked) CantRead(path, error);
        }
        Drain();
        output_.Flush();
    }

    // --apply: korven on every module the survey would change, as many at a
    // time as there are jobs.
    void Apply() {
        if (!spool_.Ok()) {
            Complain("cannot keep the list of modules to change in a temporary file");
            return;
        }
        spool_.Rewind();
        progress_.Begin("changed", counters_.statuses[static_cast<int>(Status::Remove)]);
        Check check;
        while (!output_.Failed() && spool_.Next(check)) {
            StartSurveyedAgain();
            // The module is compared with its surveyed self as late as
            // possible: when korven could start on it.
            WaitForRoom();
            files::Identity now;
            if (Interrupted()) {
                LeftByBreak(check.record);
            } else if (files::IdentityAt(check.record.path, now, true) && now == check.identity) {
                StartChange(check.record, false);
            } else {
                Submit(check.record.path, Purpose::Recheck);
            }
        }
        for (;;) {
            StartSurveyedAgain();
            if (!Busy()) break;
            Pump();
        }
        progress_.Clear();
    }

private:
    bool Visit(const tree::Entry& entry) {
        if (Interrupted() || output_.Failed()) return false;
        switch (entry.kind) {
            case tree::Kind::Regular:
                ++counters_.seen;
                Submit(entry.path, Purpose::Survey);
                break;
            case tree::Kind::Other: ++counters_.skipped; break;
            case tree::Kind::UnreadableFolder: CantRead(entry.path, entry.error); break;
        }
        return true;
    }

    void CantRead(const std::string& path, int error) {
        progress_.Clear();
        Complain("cannot read " + Printable(path) + ": " + std::strerror(error));
        pathProblem_ = true;
    }

    std::vector<int> OpenEnds() const {
        std::vector<int> fds;
        for (const Worker& worker : workers_) {
            fds.push_back(worker.child.input);
            fds.push_back(worker.child.output);
        }
        for (const Change& change : changes_) fds.push_back(change.child.output);
        return fds;
    }

    // An idle worker, started if there is room for one more; nullptr while
    // all are busy.
    Worker* IdleWorker() {
        for (Worker& worker : workers_) {
            if (!worker.busy) return &worker;
        }
        if (workers_.size() >= settings_.jobs) return nullptr;
        Worker worker;
        if (!processes::StartWorker(worker.child, survey::Worker, OpenEnds())) {
            if (workers_.empty()) {
                Complain(std::string("cannot start a worker process: ") + std::strerror(errno));
                std::exit(kStatusPathUnreadable);
            }
            return nullptr;
        }
        workers_.push_back(std::move(worker));
        return &workers_.back();
    }

    void Submit(const std::string& path, Purpose purpose) {
        for (;;) {
            Worker* worker = IdleWorker();
            if (worker == nullptr) {
                Pump();
                continue;
            }
            worker->busy = true;
            worker->path = path;
            worker->purpose = purpose;
            // Should the worker be gone, its end shows up as this file's.
            WriteMessage(worker->child.input, path);
            return;
        }
    }

    void WaitForRoom() {
        while (changes_.size() >= settings_.jobs) Pump();
    }

    // Modules that changed after the survey and still have something to
    // remove; started from the top, never from inside Pump.
    void StartSurveyedAgain() {
        while (!surveyedAgain_.empty()) {
            WaitForRoom();
            Record record = std::move(surveyedAgain_.back());
            surveyedAgain_.pop_back();
            if (Interrupted()) {
                LeftByBreak(record);
            } else {
                StartChange(std::move(record), true);
            }
        }
    }

    void LeftByBreak(Record& record) {
        // Left as it was, and still listed.
        record.applied = Applied::Unchanged;
        record.applyReason = "the survey was interrupted before korven ran on it";
        Report(record);
    }

    // Call with room for one more korven run.
    void StartChange(Record record, bool surveyedAgain) {
        Change change;
        change.record = std::move(record);
        change.surveyedAgain = surveyedAgain;
        if (!processes::StartProgram(change.child, korven_, {"korven", change.record.path})) {
            change.record.applied = Applied::Failed;
            change.record.applyReason = std::string("korven could not be started: ") + std::strerror(errno);
            Report(change.record);
            return;
        }
        changes_.push_back(std::move(change));
    }

    void Drain() {
        while (Busy()) Pump();
        progress_.Clear();
    }

    bool Busy() const {
        for (const Worker& worker : workers_) {
            if (worker.busy) return true;
        }
        return !changes_.empty();
    }

    // Waits for an answer from a worker or output from a korven run, and
    // takes in what came.
    void Pump() {
        std::vector<int> fds;
        std::vector<std::size_t> whose;  // index into workers_, then changes_ after an offset
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            if (!workers_[i].busy) continue;
            fds.push_back(workers_[i].child.output);
            whose.push_back(i);
        }
        const std::size_t firstChange = fds.size();
        for (std::size_t i = 0; i < changes_.size(); ++i) {
            fds.push_back(changes_[i].child.output);
            whose.push_back(i);
        }
        std::vector<bool> ready;
        if (fds.empty() || !processes::WaitReadable(fds, progress_.Shown() ? 100 : -1, ready)) {
            progress_.Draw();
            return;
        }
        std::vector<std::size_t> endedWorkers, endedChanges;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!ready[k]) continue;
            if (k < firstChange) {
                if (!Answer(workers_[whose[k]])) endedWorkers.push_back(whose[k]);
            } else if (!Collect(changes_[whose[k]])) {
                endedChanges.push_back(whose[k]);
            }
        }
        for (auto i = endedWorkers.rbegin(); i != endedWorkers.rend(); ++i) {
            workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(*i));
        }
        for (auto i = endedChanges.rbegin(); i != endedChanges.rend(); ++i) {
            Finish(changes_[*i]);
            changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(*i));
        }
        progress_.Draw();
    }

    // A worker's answer; false when the worker has ended instead.
    bool Answer(Worker& worker) {
        std::string message;
        Check check;
        worker.busy = false;
        if (ReadMessage(worker.child.output, message) && UnpackCheck(message, check)) {
            Checked(check, worker.purpose);
            return true;
        }
        processes::Release(worker.child);
        const processes::Ending ending = processes::Reap(worker.child.pid);
        Checked(CrashedCheck(worker.path, ending), worker.purpose);
        return false;
    }

    static Check CrashedCheck(const std::string& path, const processes::Ending& ending) {
        Check check;
        check.record.path = path;
        check.record.status = Status::Failed;
        if (ending.signal == SIGALRM) {
            check.record.reason = "the check took longer than " + std::to_string(kCheckSeconds) + " seconds";
        } else if (ending.signal != 0) {
            check.record.reason = "the check ended with " + SignalText(ending.signal);
        } else {
            check.record.reason = "the check ended with status " + std::to_string(ending.status);
        }
        // The format stays unknown: reading the file again here could end
        // the survey itself the way it ended the worker.
        return check;
    }

    void Stop(Worker& worker) {
        processes::Release(worker.child);
        processes::Reap(worker.child.pid);
    }

    void Checked(const Check& check, Purpose purpose) {
        if (purpose == Purpose::Recheck) return Rechecked(check);
        progress_.Step();
        switch (check.kind) {
            case Kind::NotModule: ++counters_.notModules; return;
            case Kind::Unreadable: ++counters_.unreadable; return Emit(check.record);
            case Kind::Module: break;
        }
        const Record& record = check.record;
        ++counters_.formats[record.format.empty() ? "unknown" : record.format];
        ++counters_.statuses[static_cast<int>(record.status)];
        if (record.status == Status::Remove) {
            counters_.patternsRemovable += record.patternsRemoved;
            counters_.bytesSaved += record.bytesSaved;
            // With --apply, its line comes with what was done.
            if (settings_.apply) return spool_.Add(check);
        }
        Emit(record);
    }

    // A module that changed after the survey: decided afresh.
    void Rechecked(const Check& check) {
        Record record = check.record;
        if (check.kind == Kind::Module && record.status == Status::Remove) {
            surveyedAgain_.push_back(std::move(record));
            return;
        }
        record.applied = Applied::Unchanged;
        record.applyReason = "it changed after the survey, and now ";
        if (check.kind == Kind::NotModule) {
            record.applyReason += "it is not a module";
        } else {
            record.applyReason += "its status is " + std::string(StatusName(record.status));
            if (!record.reason.empty()) record.applyReason += ": " + record.reason;
        }
        Report(record);
    }

    // Takes in output of a korven run; false at its end.
    static bool Collect(Change& change) {
        char buffer[4096];
        const long got = processes::ReadSome(change.child.output, buffer, sizeof buffer);
        if (got <= 0) return false;
        change.output.append(buffer, static_cast<std::size_t>(got));
        if (change.output.size() > 2 * kOutputKept) change.output.erase(0, change.output.size() - kOutputKept);
        return true;
    }

    void Finish(Change& change) {
        processes::Release(change.child);
        const processes::Ending ending = processes::Reap(change.child.pid);
        Record& record = change.record;
        if (ending.exited && ending.status == 0) {
            if (change.output.find("No patterns removed") != std::string::npos) {
                record.applied = Applied::Unchanged;
                record.applyReason = "korven found every pattern used";
            } else {
                record.applied = Applied::Changed;
                if (change.surveyedAgain) record.applyReason = "it changed after the survey and was surveyed again";
            }
        } else {
            record.applied = Applied::Failed;
            const std::string line = LastLine(change.output);
            if (!line.empty()) {
                record.applyReason = line;
            } else if (ending.signal != 0) {
                record.applyReason = "korven ended with " + SignalText(ending.signal);
            } else {
                record.applyReason = "korven ended with status " + std::to_string(ending.status);
            }
        }
        Report(record);
    }

    // A module of --apply, done with.
    void Report(const Record& record) {
        progress_.Step();
        const int outcome = static_cast<int>(record.applied);
        ++counters_.applied[outcome];
        counters_.appliedReasons[outcome].Add(record.applyReason);
        Emit(record);
    }

    void Emit(const Record& record) {
        switch (settings_.form) {
            case Form::Table: output_.Add(TableLine(record)); break;
            case Form::Json: output_.Add(JsonLine(record, settings_.apply)); break;
            case Form::Tsv: output_.Add(TsvLine(record, settings_.apply)); break;
        }
    }

    const Settings& settings_;
    Progress& progress_;
    Output& output_;
    std::string korven_;
    std::vector<Worker> workers_;
    std::vector<Change> changes_;
    std::vector<Record> surveyedAgain_;  // at most one per worker
    Counters counters_;
    Spool spool_;
    bool pathProblem_ = false;
};

// How many regular files the paths hold, for the time left.
std::uint64_t CountFiles(const Settings& settings, Progress& progress) {
    std::uint64_t count = 0;
    auto last = Clock::now();
    for (const std::string& path : settings.paths) {
        int error = 0;
        tree::Walk(path,
                   [&](const tree::Entry& entry) {
                       if (entry.kind == tree::Kind::Regular) ++count;
                       if (Clock::now() - last > std::chrono::milliseconds(100)) {
                           last = Clock::now();
                           processes::WriteAll(STDERR_FILENO, "\r\x1b[Kcounting files: " + std::to_string(count));
                       }
                       return !processes::BreakRequested();
                   },
                   error);
    }
    progress.Clear();
    processes::WriteAll(STDERR_FILENO, "\r\x1b[K");
    return count;
}

std::string Line(const char* label, std::uint64_t value, const std::string& more = {}) {
    char text[96];
    std::snprintf(text, sizeof text, "  %-26s %10" PRIu64, label, value);
    return std::string(text) + (more.empty() ? "" : " " + more) + "\n";
}

std::string Reasons(const Tally& tally) {
    std::string out;
    for (const auto& [reason, count] : tally.reasons) {
        out += "      " + std::to_string(count) + " x " + Printable(reason) + "\n";
    }
    if (tally.others > 0) out += "      " + std::to_string(tally.others) + " x other reasons\n";
    return out;
}

std::string SummaryText(const Counters& counters, bool apply, bool interrupted) {
    std::uint64_t modules = 0;
    std::string perFormat;
    for (const auto& [format, count] : counters.formats) {
        modules += count;
        perFormat += (perFormat.empty() ? "" : ", ") + format + " " + std::to_string(count);
    }
    auto status = [&](Status s) { return counters.statuses[static_cast<int>(s)]; };
    std::string out = interrupted ? "Summary (interrupted by Ctrl-C)\n" : "Summary\n";
    out += Line("files seen", counters.seen);
    out += Line("modules", modules, perFormat.empty() ? "" : "(" + perFormat + ")");
    out += Line("  with something to remove", status(Status::Remove));
    out += Line("  nothing to remove", status(Status::Nothing));
    out += Line("  refused", status(Status::Refused));
    out += Line("  cut short", status(Status::CutShort));
    out += Line("  failed", status(Status::Failed));
    out += Line("not modules", counters.notModules);
    out += Line("unreadable", counters.unreadable);
    out += Line("patterns removable", counters.patternsRemovable);
    out += Line("bytes saved", counters.bytesSaved);
    out += Line("other entries skipped", counters.skipped, "(links, FIFOs, devices, sockets)");
    if (apply) {
        out += "Applied\n";
        out += Line("changed", counters.applied[static_cast<int>(Applied::Changed)]);
        out += Reasons(counters.appliedReasons[static_cast<int>(Applied::Changed)]);
        out += Line("unchanged", counters.applied[static_cast<int>(Applied::Unchanged)]);
        out += Reasons(counters.appliedReasons[static_cast<int>(Applied::Unchanged)]);
        out += Line("failed to change", counters.applied[static_cast<int>(Applied::Failed)]);
        out += Reasons(counters.appliedReasons[static_cast<int>(Applied::Failed)]);
    }
    return out;
}

}  // namespace

int Main(int argc, char** argv) {
    files::HoldStandardStreams();
    Settings settings;
    switch (ParseCommandLine(argc, argv, settings)) {
        case Parsed::Done: return kStatusRan;
        case Parsed::Bad:
            Complain("try 'korven-survey --help' for more information");
            return kStatusBadCommandLine;
        case Parsed::Run: break;
    }
    std::string korven;
    if (settings.apply) {
        korven = processes::OwnFolder() + "/korven";
        if (!processes::IsRunnable(korven)) {
            Complain("--apply needs korven beside korven-survey, and " + korven + " is not a program");
            return kStatusPathUnreadable;
        }
    }
    processes::IgnoreBrokenPipes();
    processes::CatchBreak();

    Progress progress(processes::IsTerminal(STDERR_FILENO));
    Output output(processes::IsTerminal(STDOUT_FILENO), progress);
    const std::uint64_t total = progress.Shown() ? CountFiles(settings, progress) : 0;
    Survey survey(settings, progress, output, korven);
    survey.Begin();
    progress.Begin("surveyed", total);
    survey.Walk();
    if (settings.apply && !output.Failed()) survey.Apply();
    output.Flush();
    if (output.Failed()) return kStatusPathUnreadable;

    const std::string summary = SummaryText(survey.Counts(), settings.apply, survey.Interrupted());
    if (settings.form == Form::Table) {
        output.Add("\n" + summary);
        output.Flush();
    } else {
        processes::WriteAll(STDERR_FILENO, summary);
    }
    if (survey.Interrupted()) return kStatusInterrupted;
    return survey.PathProblem() ? kStatusPathUnreadable : kStatusRan;
}

}  // namespace korven::survey
