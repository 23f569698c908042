#include "survey/survey.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"
#include "survey/check.h"
#include "survey/output.h"
#include "survey/record.h"
#include "survey/settings.h"
#include "survey/summary.h"
#include "survey/walk.h"

namespace korven::survey {
namespace {

// Files handed to a worker at once, and the most request bytes a worker
// may have waiting: far below what a pipe holds, so that a request never
// blocks while the worker waits for its answers to be read.
constexpr std::size_t kBatchFiles = 64;
constexpr std::size_t kBatchBytes = 8 * 1024;
constexpr std::size_t kQueuedBytes = 32 * 1024;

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
        if (file_ == nullptr) return;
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

// A worker process that surveys, with the files it was given and has not
// answered yet, in order.
struct Worker {
    processes::Child child;
    std::deque<std::string> waiting;
    bool alone = false;  // given one file alone: a file that may have ended a worker
    std::size_t waitingBytes = 0;
    Inbox inbox;
};

// A worker process started for one change of --apply.
struct Change {
    processes::Child child;
    Check surveyed;
    Inbox inbox;
    bool answered = false;
    Check result;
};

std::string SignalText(int signal) {
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

std::string EndingText(const char* what, const processes::Ending& ending) {
    if (ending.signal == SIGALRM) return std::string(what) + " took longer than " + std::to_string(kCheckSeconds) + " seconds";
    if (ending.signal != 0) return std::string(what) + " ended with " + SignalText(ending.signal);
    return std::string(what) + " ended with status " + std::to_string(ending.status);
}

class Survey {
public:
    Survey(const Settings& settings, Progress& progress, Output& output)
        : settings_(settings), progress_(progress), output_(output) {}

    ~Survey() {
        for (Worker& worker : workers_) Stop(worker.child);
        for (Change& change : changes_) Stop(change.child);
    }

    bool Interrupted() const { return processes::BreakRequested(); }
    bool PathProblem() const { return pathProblem_; }
    bool NoWorkers() const { return noWorkers_; }
    const Counters& Counts() const { return counters_; }

    void Begin() {
        if (settings_.form == Form::Table) output_.Add(TableHeader());
        if (settings_.form == Form::Tsv) output_.Add(TsvHeader(settings_.apply));
    }

    // Every regular file under the paths, handed to the workers in batches
    // as the walk finds them.
    void Walk() {
        WalkEvents events;
        events.visit = [this](const tree::Entry& entry) { return Visit(entry); };
        events.again = [this] { ++counters_.twice; };
        events.cantRead = [this](const std::string& path, int error) { CantRead(path, error); };
        events.stop = [this] { return Stopping(); };
        WalkPaths(settings_.paths, events);
        while (!Stopping() && (!batch_.empty() || !suspects_.empty() || Surveying())) {
            if ((batch_.empty() && suspects_.empty()) || !Dispatch(true)) Pump();
        }
        while (Surveying()) Pump();
        progress_.Clear();
        output_.Flush();
    }

    // --apply: korven's change of every module the survey would change, as
    // many at a time as there are jobs, each in a process of its own.
    void Apply() {
        if (!spool_.Ok()) {
            Complain("cannot keep the list of modules to change in a temporary file");
            pathProblem_ = true;
            return;
        }
        spool_.Rewind();
        progress_.Begin("changed", counters_.statuses[static_cast<int>(Status::Remove)]);
        Check check;
        while (!output_.Failed() && spool_.Next(check)) {
            while (changes_.size() >= settings_.jobs) Pump();
            if (Interrupted()) {
                LeftByBreak(check.record);
            } else {
                StartChange(check);
            }
        }
        while (!changes_.empty()) Pump();
        progress_.Clear();
    }

private:
    bool Stopping() const { return Interrupted() || output_.Failed() || noWorkers_; }

    bool Visit(const tree::Entry& entry) {
        if (Stopping()) return false;
        switch (entry.kind) {
            case tree::Kind::Regular:
                ++counters_.seen;
                batchBytes_ += entry.path.size() + 8;
                batch_.push_back(entry.path);
                while (!Stopping() && !Dispatch(false) && batch_.size() >= kBatchFiles) Pump();
                break;
            case tree::Kind::Other: ++counters_.skipped; break;
            case tree::Kind::UnreadableFolder: CantRead(entry.path, entry.error); break;
        }
        return !Stopping();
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
        for (const Change& change : changes_) {
            fds.push_back(change.child.input);
            fds.push_back(change.child.output);
        }
        return fds;
    }

    bool Surveying() const {
        for (const Worker& worker : workers_) {
            if (!worker.waiting.empty()) return true;
        }
        return false;
    }

    // Hands the files collected so far to a worker that has room for them:
    // at once to one with nothing to do, otherwise once a batch is full (or,
    // with `all`, the walk is over). False when none took them.
    bool Dispatch(bool all) {
        if (!suspects_.empty()) return DispatchSuspect();
        if (batch_.empty()) return true;
        Worker* chosen = nullptr;
        for (Worker& worker : workers_) {
            if (worker.waiting.empty()) {
                chosen = &worker;
                break;
            }
        }
        if (chosen == nullptr && workers_.size() < settings_.jobs) chosen = StartWorker();
        const bool full = batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes || all;
        if (chosen == nullptr && full) {
            for (Worker& worker : workers_) {
                if (!worker.alone && worker.waitingBytes + batchBytes_ <= kQueuedBytes &&
                    (chosen == nullptr || worker.waitingBytes < chosen->waitingBytes)) {
                    chosen = &worker;
                }
            }
        }
        if (chosen == nullptr) return false;
        chosen->alone = false;
        Request request;
        request.shrink = settings_.shrink;
        request.paths = std::move(batch_);
        batch_.clear();
        batchBytes_ = 0;
        for (const std::string& path : request.paths) {
            chosen->waitingBytes += path.size() + 8;
            chosen->waiting.push_back(path);
        }
        // Should the worker be gone, its end shows up as these files'.
        WriteMessage(chosen->child.input, PackRequest(request));
        return true;
    }

    // A file that was with a worker when it ended, and not answered: to a
    // worker of its own, alone, so that should it end that one too, it is
    // known to be the one.
    bool DispatchSuspect() {
        Worker* chosen = nullptr;
        for (Worker& worker : workers_) {
            if (worker.waiting.empty()) {
                chosen = &worker;
                break;
            }
        }
        if (chosen == nullptr && workers_.size() < settings_.jobs) chosen = StartWorker();
        if (chosen == nullptr) return false;
        Request request;
        request.shrink = settings_.shrink;
        request.paths = {std::move(suspects_.front())};
        suspects_.pop_front();
        chosen->alone = true;
        chosen->waitingBytes += request.paths[0].size() + 8;
        chosen->waiting.push_back(request.paths[0]);
        WriteMessage(chosen->child.input, PackRequest(request));
        return true;
    }

    Worker* StartWorker() {
        Worker worker;
        if (!processes::StartWorker(worker.child, survey::Worker, OpenEnds())) {
            if (workers_.empty()) {
                Complain(std::string("cannot start a worker process: ") + std::strerror(errno));
                noWorkers_ = true;
            }
            return nullptr;
        }
        workers_.push_back(std::move(worker));
        return &workers_.back();
    }

    void LeftByBreak(Record& record) {
        // Left as it was, and still listed.
        record.applied = Applied::Unchanged;
        record.applyReason = "the survey was interrupted before korven ran on it";
        Report(record);
    }

    void StartChange(const Check& check) {
        Change change;
        change.surveyed = check;
        if (!processes::StartWorker(change.child, survey::Worker, OpenEnds())) {
            Record record = check.record;
            record.applied = Applied::Failed;
            record.applyReason = std::string("no process could be started for the change: ") + std::strerror(errno);
            Report(record);
            return;
        }
        Request request;
        request.purpose = Request::Purpose::Apply;
        request.shrink = settings_.shrink;
        request.surveyed = check;
        WriteMessage(change.child.input, PackRequest(request));
        ::close(change.child.input);
        change.child.input = -1;
        changes_.push_back(std::move(change));
    }

    // Waits for answers of workers and changes, and takes in what came.
    void Pump() {
        std::vector<int> fds;
        for (const Worker& worker : workers_) fds.push_back(worker.child.output);
        for (const Change& change : changes_) fds.push_back(change.child.output);
        std::vector<bool> ready;
        if (fds.empty() || !processes::WaitReadable(fds, progress_.Shown() ? 100 : -1, ready)) {
            progress_.Draw();
            return;
        }
        std::vector<std::size_t> endedWorkers, endedChanges;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!ready[k]) continue;
            if (k < workers_.size()) {
                if (!Answers(workers_[k])) endedWorkers.push_back(k);
            } else if (!Collect(changes_[k - workers_.size()])) {
                endedChanges.push_back(k - workers_.size());
            }
        }
        for (auto i = endedChanges.rbegin(); i != endedChanges.rend(); ++i) {
            Finish(changes_[*i]);
            changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(*i));
        }
        for (auto i = endedWorkers.rbegin(); i != endedWorkers.rend(); ++i) {
            Ended(workers_[*i]);
            workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(*i));
        }
        progress_.Draw();
    }

    // A worker's answers; false when the worker has ended.
    bool Answers(Worker& worker) {
        const bool more = worker.inbox.Fill(worker.child.output);
        std::string message;
        Check check;
        while (!worker.waiting.empty() && worker.inbox.Next(message)) {
            worker.waitingBytes -= worker.waiting.front().size() + 8;
            worker.waiting.pop_front();
            if (!UnpackCheck(message, check)) return false;
            Surveyed(check);
        }
        return more;
    }

    // A worker that ended: a file it had alone fails; when it had several,
    // each goes to a worker alone, since any of them may have ended it.
    void Ended(Worker& worker) {
        processes::Release(worker.child);
        const processes::Ending ending = processes::Reap(worker.child.pid);
        worker.child.pid = -1;
        if (worker.waiting.empty()) return;
        if (worker.waiting.size() > 1 || !worker.alone) {
            // Any of them may have done it.
            for (std::string& path : worker.waiting) suspects_.push_back(std::move(path));
            return;
        }
        Check check;
        check.record.path = worker.waiting.front();
        check.record.status = Status::Failed;
        check.record.reason = EndingText("the check", ending);
        // The format stays unknown: reading the file again here could end
        // the survey itself the way it ended the worker.
        Surveyed(check);
    }

    void Stop(processes::Child& child) {
        processes::Release(child);
        if (child.pid > 0) processes::Reap(child.pid);
        child.pid = -1;
    }

    void Surveyed(const Check& check) {
        progress_.Step();
        switch (check.kind) {
            case Kind::NotModule: ++counters_.notModules; return;
            case Kind::Unreadable: ++counters_.unreadable; return Emit(check.record);
            case Kind::Module: break;
        }
        counters_.Surveyed(check.record);
        // With --apply, its line comes with what was done.
        if (settings_.apply && check.record.status == Status::Remove) return spool_.Add(check);
        Emit(check.record);
    }

    // Takes in the answer of a change; false at its end.
    static bool Collect(Change& change) {
        const bool more = change.inbox.Fill(change.child.output);
        std::string message;
        if (!change.answered && change.inbox.Next(message)) change.answered = UnpackCheck(message, change.result);
        return more;
    }

    void Finish(Change& change) {
        processes::Release(change.child);
        const processes::Ending ending = processes::Reap(change.child.pid);
        change.child.pid = -1;
        if (change.answered) return Report(change.result.record);
        Record record = change.surveyed.record;
        record.applied = Applied::Failed;
        record.applyReason = EndingText("the change", ending);
        // Ended after its commit, perhaps: say what the name holds now.
        files::Identity now;
        if (!files::IdentityAt(record.path, now, false) || !(now == change.surveyed.identity)) {
            record.applyReason += "; the module is no longer as it was surveyed";
        }
        Report(record);
    }

    // A module of --apply, done with.
    void Report(const Record& record) {
        progress_.Step();
        counters_.Applied(record);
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
    std::vector<Worker> workers_;
    std::vector<Change> changes_;
    std::vector<std::string> batch_;  // files found, not yet handed out
    std::deque<std::string> suspects_;  // files a worker ended on, or near
    std::size_t batchBytes_ = 0;
    Counters counters_;
    Spool spool_;
    bool pathProblem_ = false;
    bool noWorkers_ = false;
};

// How many regular files the paths hold, for the time left.
std::uint64_t CountFiles(const Settings& settings, Progress& progress) {
    std::uint64_t count = 0;
    auto last = std::chrono::steady_clock::now();
    WalkEvents events;
    events.visit = [&](const tree::Entry& entry) {
        if (entry.kind == tree::Kind::Regular) ++count;
        if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(100)) {
            last = std::chrono::steady_clock::now();
            progress.Show("counting files: " + std::to_string(count));
        }
        return !processes::BreakRequested();
    };
    events.again = [] {};
    events.cantRead = [](const std::string&, int) {};
    events.stop = [] { return processes::BreakRequested(); };
    WalkPaths(settings.paths, events);
    progress.Clear();
    return count;
}

int StatusOf(ExitStatus status) { return static_cast<int>(status); }

}  // namespace

int Main(int argc, char** argv) {
    files::HoldStandardStreams();
    Settings settings;
    switch (ParseCommandLine(argc, argv, settings)) {
        case Parsed::Done: return StatusOf(ExitStatus::Ran);
        case Parsed::Bad:
            Complain("try 'korven-survey --help' for more information");
            return StatusOf(ExitStatus::BadCommandLine);
        case Parsed::Run: break;
    }
    processes::IgnoreBrokenPipes();
    processes::CatchBreak();

    Progress progress(processes::IsTerminal(STDERR_FILENO));
    Output output(processes::IsTerminal(STDOUT_FILENO), progress);
    const std::uint64_t total = progress.Shown() ? CountFiles(settings, progress) : 0;
    Survey survey(settings, progress, output);
    survey.Begin();
    progress.Begin("surveyed", total);
    survey.Walk();
    if (survey.NoWorkers()) return StatusOf(ExitStatus::CannotRun);
    if (settings.apply && !output.Failed()) survey.Apply();
    output.Flush();
    // Whoever reads the output has had enough: no complaint, no summary.
    if (output.PipeClosed()) return StatusOf(survey.Interrupted() ? ExitStatus::Interrupted : ExitStatus::Ran);
    if (output.Failed()) {
        Complain(std::string("cannot write the output: ") + std::strerror(output.Error()));
        return StatusOf(ExitStatus::PathUnreadable);
    }

    const std::string summary =
        SummaryText(survey.Counts(), settings.apply, settings.shrink, survey.Interrupted());
    if (settings.form == Form::Table) {
        output.Add("\n" + summary);
        output.Flush();
    } else {
        processes::WriteAll(STDERR_FILENO, summary);
    }
    if (survey.Interrupted()) return StatusOf(ExitStatus::Interrupted);
    return StatusOf(survey.PathProblem() ? ExitStatus::PathUnreadable : ExitStatus::Ran);
}

}  // namespace korven::survey
