/*
 * Runs the survey program as a child process, captures its two output streams, and turns the text
 * into JSON records or labelled counts. For input it describes a directory tree in memory, writes
 * that to disk, and takes snapshots that can be compared before and after a run. The tree
 * description carries the expected status beside the bytes, so a test can check the records
 * against the list the files came from. Several helpers report trouble as test failures instead of
 * returning it, so they belong inside a running test.
 */
#include "survey/survey_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>

namespace surveytest {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::Format;
using fixture::Song;

// The gap between `patterns` and `orders` decides what is unused: 5 patterns with orders {0, 2, 4,
// 2} leave 1 and 3 unplayed. Callers pass pattern numbers only; the closing 255 is added here for
// formats that have markers.
Song Basic(Format format, unsigned patterns, Bytes orders) {
    Song song;
    song.format = format;
    song.rows = 8;
    song.samples = 1;
    song.patternCount = patterns;
    song.orders = std::move(orders);
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    return song;
}

// `length` must not exceed the current size, or resize would pad with zeros instead of cutting.
Bytes Cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

// The cast comes before the multiplication so the product is computed in 64 bits; 2 s and 5 ns
// give 2000000005.
std::int64_t Ns(const timespec& time) { return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

}  // namespace

std::string SurveyBinary() {
    // The environment variable wins over the path compiled in, and a variable set to nothing still
    // counts as set.
    const char* path = std::getenv("KORVEN_SURVEY_BINARY");
    return path != nullptr ? path : KORVEN_SURVEY_PATH;
}

Outcome Survey(const std::vector<std::string>& args, const Launch& launch) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    // With a prefix, the child becomes the prefix program, so `pid` and the id given to onStart
    // are strace's in a traced run, not the survey's.
    std::vector<std::string> command = launch.prefix;
    command.push_back(SurveyBinary());
    command.insert(command.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Standard input is at end of file from the start, so a program that reads it cannot wait
        // on the terminal.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        // 126 means the working directory could not be entered, 127 below that nothing could be
        // executed. A relative program path is resolved after this change of directory. _exit
        // keeps the forked copy from running the test process's exit handlers.
        if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0) ::_exit(126);
        for (const auto& [name, value] : launch.env) ::setenv(name.c_str(), value.c_str(), 1);
        // These pointers lead into the strings of `command`, which must stay unchanged until
        // execvp.
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now; otherwise the reads below would never see end
    // of file. The callback runs before the deadline is set, so its own time does not count
    // against timeoutMs.
    if (launch.onStart) launch.onStart(pid);
    Outcome outcome;
    std::size_t lineStart = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(launch.timeoutMs);
    bool outOpen = true, errOpen = true;
    // The loop ends when both streams are closed, not when the child exits, so output still in the
    // pipes is collected.
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On timeout the run fails the test but still returns an Outcome holding the output so
        // far.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "korven-survey did not finish in time";
            break;
        }
        // poll ignores a negative descriptor and clears its revents, so a stream that has ended
        // does not wake the loop again and again while the other is open.
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        // A timeout and an interrupted call both go back to the top, where the deadline is
        // checked.
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        // Testing for any event matters: a hangup may come without POLLIN, and only the read that
        // follows marks the stream closed.
        if (fds[0].revents != 0) {
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                outOpen = false;
            } else {
                outcome.out.append(buffer, static_cast<std::size_t>(got));
                // lineStart survives between reads, so a line split across them is delivered once
                // and whole. After "ab" nothing is called; after "c\nd" the callback gets "abc",
                // lineStart becomes 4, and "d" waits for its line end.
                for (std::size_t end; (end = outcome.out.find('\n', lineStart)) != std::string::npos;) {
                    if (launch.onLine) launch.onLine(outcome.out.substr(lineStart, end - lineStart));
                    lineStart = end + 1;
                }
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t got = ::read(err[0], buffer, sizeof buffer);
            if (got <= 0) {
                errOpen = false;
            } else {
                outcome.err.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // Only one of the two applies: a signal leaves status at -1, a normal exit leaves signal at 0.
    if (WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) outcome.signal = WTERMSIG(raw);
    return outcome;
}

Launch Traced(std::vector<std::string> straceOptions, bool signals) {
    Launch launch;
    // strace's own log is discarded so it cannot mix with the standard error that Survey captures.
    launch.prefix = {"strace", "-f", "-qq", "-o", "/dev/null"};
    launch.prefix.insert(launch.prefix.end(), straceOptions.begin(), straceOptions.end());
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Existing options are kept and the new ones put after them: "verbosity=1" with `signals`
    // becomes "verbosity=1:detect_leaks=0:handle_segv=0".
    launch.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0" +
                                 (signals ? ":handle_segv=0" : "");
    return launch;
}

std::vector<json::Value> Records(const std::string& jsonLines) {
    std::vector<json::Value> records;
    std::size_t start = 0;
    while (start < jsonLines.size()) {
        std::size_t end = jsonLines.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last line has no line end";
        if (end == std::string::npos) end = jsonLines.size();
        json::Value value;
        std::string error;
        const std::string line = jsonLines.substr(start, end - start);
        // A bad line fails the test without stopping the loop, and its value is still stored, so
        // record i stays line i of the output.
        EXPECT_TRUE(json::Parse(line, value, error)) << error << ": " << line;
        EXPECT_EQ(value.type, json::Value::Type::Object) << line;
        records.push_back(std::move(value));
        start = end + 1;
    }
    return records;
}

std::map<std::string, std::uint64_t> SummaryNumbers(const std::string& summary) {
    std::map<std::string, std::uint64_t> numbers;
    // A line needs an indent, a lower-case label of at least two letters, and a number; text after
    // the number is dropped. "  files seen   12 (new)" gives "files seen" = 12, while headings
    // without an indent are passed over.
    static const std::regex line(R"(^ +([a-z][a-z ]*[a-z]) +([0-9]+)( .*)?$)");
    std::size_t start = 0;
    while (start < summary.size()) {
        std::size_t end = summary.find('\n', start);
        if (end == std::string::npos) end = summary.size();
        std::smatch match;
        const std::string text = summary.substr(start, end - start);
        // A label that occurs twice keeps its last number.
        if (std::regex_match(text, match, line)) {
            // Under "Applied" the labels are the apply outcomes.
            numbers[match[1].str()] = std::stoull(match[2].str());
        }
        start = end + 1;
    }
    return numbers;
}

std::vector<Entry> MixedTree(const std::string& outside) {
    using K = Entry::Kind;
    std::vector<Entry> tree;
    // Entries made here are regular files marked as modules with an expected status; those from
    // `other` below leave `module` false.
    auto module = [&](std::string name, Bytes bytes, std::string expected, mode_t mode = 0644) {
        Entry entry;
        entry.name = std::move(name);
        entry.bytes = std::move(bytes);
        entry.module = true;
        entry.expected = std::move(expected);
        entry.mode = mode;
        tree.push_back(std::move(entry));
    };
    auto other = [&](std::string name, K kind, Bytes bytes = {}, std::string target = {}) {
        Entry entry;
        entry.name = std::move(name);
        entry.kind = kind;
        entry.bytes = std::move(bytes);
        entry.target = std::move(target);
        tree.push_back(std::move(entry));
    };

    // With unused patterns: in the middle (table entries move), at the end
    // (only the count drops), and renumbered orders.
    module("it/gaps.it", fixture::Build(Basic(Format::Impulse, 5, {0, 2, 4, 2})), "remove");
    module("it/trailing.it", fixture::Build(Basic(Format::Impulse, 4, {0, 1})), "remove");
    module("it/all used.it", fixture::Build(Basic(Format::Impulse, 3, {0, 1, 2})), "nothing");
    module("s3m/gaps.s3m", fixture::Build(Basic(Format::Scream, 5, {0, 3, 4})), "remove");
    module("s3m/all used.s3m", fixture::Build(Basic(Format::Scream, 2, {1, 0})), "nothing");
    module("xm/gaps.xm", fixture::Build(Basic(Format::Extended, 4, {0, 3, 3})), "remove");
    module("xm/all used.xm", fixture::Build(Basic(Format::Extended, 3, {2, 1, 0})), "nothing");
    // A MOD's signature lies at 1080: the walk reads that far.
    module("mod/gaps.mod", fixture::Build(Basic(Format::ProTracker, 5, {0, 3, 4})), "remove");
    module("mod/all used.mod", fixture::Build(Basic(Format::ProTracker, 2, {1, 0})), "nothing");

    // Damaged: cut short inside the tables, refused layouts.
    const Bytes it = fixture::Build(Basic(Format::Impulse, 5, {0, 2, 4}));
    module("damaged/cut.it", Cut(it, fixture::it::LayoutOf(it).afterTable - 3), "cut short");
    const Bytes s3m = fixture::Build(Basic(Format::Scream, 3, {0, 2}));
    module("damaged/cut.s3m", Cut(s3m, 100), "cut short");
    module("damaged/header only.xm", Cut(fixture::Build(Basic(Format::Extended, 2, {0})), 40), "cut short");
    const Bytes mod = fixture::Build(Basic(Format::ProTracker, 3, {0, 2}));
    // A four-channel MOD pattern takes 1024 bytes, so the header is whole and even the first
    // pattern is incomplete.
    module("damaged/cut.mod", Cut(mod, fixture::mod::kPatterns + 1000), "cut short");
    Song eight = Basic(Format::ProTracker, 3, {0, 2});
    // Another 1024 bytes for each of the three patterns makes the file as long as one with eight
    // channels.
    eight.trailing = Bytes(3 * 1024, 0);
    module("damaged/eight channels.mod", fixture::Build(eight), "refused");
    Song old = Basic(Format::Extended, 2, {0});
    old.xmVersion = 0x0101;
    module("damaged/old.xm", fixture::Build(old), "refused");
    Bytes tooMany = fixture::Build(Basic(Format::Impulse, 2, {0, 1}));
    // Only the stored count changes; the file still holds what was built for 2 patterns.
    fixture::Write16(tooMany, fixture::it::kPatternCount, 300);
    module("damaged/too many.it", tooMany, "refused");
    Song silent = Basic(Format::Impulse, 2, {0});
    silent.message = "hello";
    Bytes noMessage = fixture::Build(silent);
    fixture::Write16(noMessage, fixture::it::kMessageLength, 0);
    module("damaged/no message.it", noMessage, "refused");

    // What korven cannot open, or cannot write beside.
    module("locked/read only.it", fixture::Build(Basic(Format::Impulse, 3, {0, 2})), "remove", 0444);
    // Something at the temporary name never stops a rewrite: another name
    // is taken beside it. A name too long for the folder does.
    module("locked/clash.xm", fixture::Build(Basic(Format::Extended, 3, {0, 2})), "remove");
    other("locked/clash.XM_", K::Folder);
    // 252 letters and ".xm" make 255 bytes, the usual limit for one name. The file itself can be
    // created, but a temporary name one character longer, like clash.XM_ above, cannot.
    module("locked/" + std::string(252, 'n') + ".xm", fixture::Build(Basic(Format::Extended, 3, {0, 2})), "failed");

    // Names.
    module("names/with  blanks .s3m", fixture::Build(Basic(Format::Scream, 3, {2})), "remove");
    // The literal is split after \xb6 because a hex escape would otherwise take in the "d" and "e"
    // that follow.
    module("names/\xc3\xbcnic\xc3\xb6" "de \xe2\x99\xaa.xm", fixture::Build(Basic(Format::Extended, 2, {1})), "remove");
    module("names/new\nline.it", fixture::Build(Basic(Format::Impulse, 3, {1, 2})), "remove");
    module("names/not utf-8 \xff\xfe.it", fixture::Build(Basic(Format::Impulse, 2, {0, 1})), "nothing");
    module("names/\"quoted\" back\\slash\ttab.xm", fixture::Build(Basic(Format::Extended, 2, {0, 1})), "nothing");

    // Not modules.
    other("other/empty.it", K::File);
    other("other/notes.txt", K::File, Bytes(std::begin("not a module at all\n"), std::end("not a module at all\n") - 1));
    Bytes noise(600);
    // A fixed formula gives the same bytes in each run, beginning 11, 48, 85.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);
    other("other/noise.s3m", K::File, noise);
    other("other/tiny.xm", K::File, Bytes{'E', 'x', 't'});
    other("other/outside.it", K::Link, {}, outside);
    // A relative target is resolved from the link's own folder, so this leads to it/gaps.it inside
    // the tree.
    other("other/alias.it", K::Link, {}, "../it/gaps.it");
    // Opening a FIFO for reading normally blocks until a writer appears, so a survey that did so
    // would hang until the timeout.
    other("other/pipe.xm", K::Fifo);
    other("other/deeper/and deeper", K::Folder);
    return tree;
}

// Meant for a fresh root: a link or FIFO that already exists makes creation fail. A failed ASSERT
// leaves only this function, and the caller carries on.
void Make(const std::string& root, const std::vector<Entry>& entries) {
    fs::create_directories(root);
    for (const Entry& entry : entries) {
        const fs::path path = fs::path(root) / entry.name;
        fs::create_directories(path.parent_path());
        switch (entry.kind) {
            case Entry::Kind::File:
                fixture::Save(path.string(), entry.bytes);
                // The mode is set after the bytes are saved, since a 0444 file could not be opened
                // for writing by an ordinary user, and chmod is not affected by the umask.
                ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0);
                break;
            case Entry::Kind::Folder: fs::create_directories(path); break;
            case Entry::Kind::Link: fs::create_symlink(entry.target, path); break;
            case Entry::Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        }
    }
}

std::map<std::string, State> Snapshot(const std::string& root, bool withBytes) {
    std::map<std::string, State> states;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status{};
        // An entry that disappears between the listing and this call is left out.
        if (::lstat(it->path().c_str(), &status) != 0) continue;
        State state;
        state.type = S_ISREG(status.st_mode) ? 'f' : S_ISDIR(status.st_mode) ? 'd' : S_ISLNK(status.st_mode) ? 'l' : 'o';
        state.mode = status.st_mode & 07777;
        state.modified = Ns(status.st_mtim);
        // A program can set the modification time back, but doing so moves the change time, so a
        // rewrite shows here.
        state.changed = Ns(status.st_ctim);
        // Listing a folder may touch its access time; reading a file must not.
        state.accessed = state.type == 'f' ? Ns(status.st_atim) : 0;
        states[fs::relative(it->path(), root).string()] = state;
    }
    // Bytes are loaded in a second pass because reading can move the access times recorded above.
    // A file with no read bit keeps empty bytes.
    if (withBytes) {
        for (auto& [name, state] : states) {
            if (state.type == 'f' && (state.mode & 0444) != 0) state.bytes = fixture::Load((fs::path(root) / name).string());
        }
    }
    return states;
}

// The "No patterns removed" text is looked for first and wins; otherwise the first "N patterns
// killed" anywhere in the output counts.
long ReportedCount(const std::string& output) {
    if (output.find("No patterns removed") != std::string::npos) return 0;
    static const std::regex killed(R"(([0-9]+) patterns killed)");
    std::smatch match;
    if (std::regex_search(output, match, killed)) return std::stol(match[1].str());
    return -1;
}

}  // namespace surveytest
