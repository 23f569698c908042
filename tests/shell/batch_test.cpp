// korven among shell tools: several modules a run, reports that name their
// module, failures with their reasons on standard error, the options, dates
// kept, and a Ctrl-C that ends the loop it runs in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/common.h"
#include "support/fixture.h"
#include "support/oracle.h"
#include "support/run.h"
#include "support/screen.h"
#include "support/tempdir.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using shelltest::Heading;
using shelltest::kOpening;

// A module of each format whose pattern 1 no order names.
Bytes WithUnused(Format format) {
    fixture::Song song;
    song.format = format;
    // Orders 0 and 2 of three patterns leave exactly one to remove, the "1 patterns killed" in the
    // option table. Tests compare files with a fresh call of this function, so the builder has to
    // give the same bytes for the same song.
    song.orders = fixture::HasMarkers(format) ? Bytes{0, 2, 255} : Bytes{0, 2};
    song.patternCount = 3;
    return fixture::Build(song);
}

// What is put in the folder under a name, and what korven says of it.
enum class Kind { kModuleIt, kModuleS3m, kModuleXm, kMissing, kFolder, kNotModule, kRefused, kCutShort, kReadOnly };

// What a run on one module of a kind ends with. The tests here compare only as many characters as
// the text has, so it may stop before a part that varies.
struct KindOutcome {
    int status;
    std::string error;  // after "korven: NAME: "; empty for none; a prefix when it ends in ':'
};

// One case for each kind and no default, so that a compiler can warn when a new kind is added
// without its outcome.
KindOutcome OutcomeOf(Kind kind) {
    switch (kind) {
        case Kind::kModuleIt:
        case Kind::kModuleS3m:
        case Kind::kModuleXm: return {0, ""};
        case Kind::kMissing: return {1, "Can't open: No such file or directory"};
        case Kind::kFolder: return {1, "Can't open: Is a directory"};
        case Kind::kNotModule: return {1, "Can't recognize format"};
        case Kind::kRefused:
            return {3, "Can't handle this module: it has more than 254 patterns; it is left as it was"};
        // The text ends where the place of the error would follow; that part isn't compared.
        case Kind::kCutShort: return {100, "Runtime error 100 at "};
        case Kind::kReadOnly: return {1, "Can't open: Permission denied"};
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

// Makes the file or folder that OutcomeOf describes; the two switches have to agree kind by kind.
// Called again for the same name and kind, it leaves the same thing there.
void Put(tempdir::TempDir& dir, const std::string& name, Kind kind) {
    switch (kind) {
        case Kind::kModuleIt: fixture::Save(dir / name, WithUnused(Format::Impulse)); break;
        case Kind::kModuleS3m: fixture::Save(dir / name, WithUnused(Format::Scream)); break;
        case Kind::kModuleXm: fixture::Save(dir / name, WithUnused(Format::Extended)); break;
        // Nothing is written: the name is only handed to korven.
        case Kind::kMissing: break;
        case Kind::kFolder: std::filesystem::create_directory(dir / name); break;
        case Kind::kNotModule: fixture::Save(dir / name, Bytes(300, 'x')); break;
        case Kind::kRefused: {
            Bytes module = WithUnused(Format::Impulse);
            // Overwrites the count alone, one above the 254 that the message gives as the limit.
            // The module still holds three patterns.
            fixture::Write16(module, fixture::it::kPatternCount, 255);
            fixture::Save(dir / name, module);
            break;
        }
        case Kind::kCutShort: {
            Bytes module = WithUnused(Format::Impulse);
            // The layout is worked out while the module is whole, then the file is cut two bytes
            // into the pattern table, in the middle of its first 4-byte offset.
            module.resize(fixture::it::LayoutOf(module).patternTable + 2);
            fixture::Save(dir / name, module);
            break;
        }
        case Kind::kReadOnly:
            fixture::Save(dir / name, WithUnused(Format::Impulse));
            ::chmod((dir / name).c_str(), 0444);
            break;
    }
}

struct Entry {
    std::string name;
    Kind kind;
};

// Modules for one run, in the order they are named on the command line. The order matters, since
// the status comes from the first that fails.
struct Batch {
    const char* label;
    std::vector<Entry> entries;
    int status;  // the first status that is not 0
};
// Shows a batch by its label in GoogleTest's messages.
void PrintTo(const Batch& batch, std::ostream* out) { *out << batch.label; }

// The newline at the end of the text adds no empty line, and an empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Batches : public ::testing::TestWithParam<Batch> {};

// Each module as a run on it alone leaves it and says it: one report after
// the other under its heading, one line on standard error for each failure,
// and the status of the first that failed.
TEST_P(Batches, EachModuleAsAlone) {
    const Batch& batch = GetParam();
    // Two folders with the same content: korven changes its modules, so the batch and the single
    // runs each need their own.
    tempdir::TempDir dir, alone;
    std::vector<std::string> names;
    for (const Entry& entry : batch.entries) {
        Put(dir, entry.name, entry.kind);
        Put(alone, entry.name, entry.kind);
        names.push_back(entry.name);
    }
    run::Options options;
    options.directory = dir.Path().string();
    const run::Result result = run::Plain(names, options);
    EXPECT_EQ(result.status, batch.status) << result.output << result.errors;

    std::string expectedOutput = kOpening;
    std::vector<std::string> expectedErrors;
    run::Options aloneOptions;
    aloneOptions.directory = alone.Path().string();
    // In the order of the batch, because a name may come twice. For one_name_twice the second
    // single run meets a module the first has already changed, just as the second turn within the
    // batch does.
    for (std::size_t k = 0; k < batch.entries.size(); ++k) {
        const Entry& entry = batch.entries[k];
        const run::Result single = run::Plain({entry.name}, aloneOptions);
        EXPECT_EQ(single.status, OutcomeOf(entry.kind).status) << entry.name << single.output;
        // The opening has to be there before its length is cut off below; substr would throw on an
        // output shorter than that.
        ASSERT_EQ(single.output.rfind(shelltest::OpeningFor(entry.name), 0), 0u) << single.output;
        // Reports are parted by one newline, with none before the first.
        if (k > 0) expectedOutput += "\n";
        expectedOutput += single.output.substr(kOpening.size());
        // at(0) throws if a failed run said nothing, which fails the test instead of reading past
        // the end.
        if (OutcomeOf(entry.kind).status != 0) expectedErrors.push_back(Lines(single.errors).at(0));
        // A missing module and a folder have no bytes to load.
        if (entry.kind != Kind::kMissing && entry.kind != Kind::kFolder) {
            EXPECT_EQ(fixture::Load(dir / entry.name), fixture::Load(alone / entry.name)) << entry.name;
        }
    }
    EXPECT_EQ(result.output, expectedOutput);
    EXPECT_EQ(Lines(result.errors), expectedErrors);
    // Every failure names its module and says why.
    std::size_t line = 0;
    // The comparison above only holds the batch against the single runs, and both could be wrong
    // alike. This walk checks the words themselves: the line index moves on at failures only, so
    // the n-th failing entry meets the n-th line.
    for (const Entry& entry : batch.entries) {
        const KindOutcome outcome = OutcomeOf(entry.kind);
        if (outcome.status == 0) continue;
        // Guards the index below when there are fewer lines than failures.
        ASSERT_LT(line, expectedErrors.size());
        const std::string start = "korven: " + entry.name + ": " + outcome.error;
        EXPECT_EQ(expectedErrors[line].substr(0, start.size()), start);
        ++line;
    }
    // No line is left over that belongs to no failing entry.
    EXPECT_EQ(line, expectedErrors.size());
}

// The statuses tell "first failure" from other rules. In first_failure_counts the runs give 0,
// 100, 3, 1 and the batch 100, so it is neither the last nor the lowest failure; in mixed_log they
// give 0, 1, 1, 0, 3, 1, 100, 0 and the batch 1, so it isn't the highest.
INSTANTIATE_TEST_SUITE_P(
    Runs, Batches,
    ::testing::Values(
        Batch{"all_formats", {{"a.it", Kind::kModuleIt}, {"b.s3m", Kind::kModuleS3m}, {"c.xm", Kind::kModuleXm}}, 0},
        Batch{"first_fails", {{"gone.it", Kind::kMissing}, {"b.s3m", Kind::kModuleS3m}}, 1},
        Batch{"last_fails", {{"a.it", Kind::kModuleIt}, {"bad.it", Kind::kRefused}}, 3},
        Batch{"first_failure_counts",
              {{"a.xm", Kind::kModuleXm}, {"short.it", Kind::kCutShort}, {"bad.it", Kind::kRefused},
               {"gone.it", Kind::kMissing}},
              100},
        Batch{"mixed_log",
              {{"a.it", Kind::kModuleIt},
               {"folder.it", Kind::kFolder},
               {"text.s3m", Kind::kNotModule},
               {"b.s3m", Kind::kModuleS3m},
               {"bad.it", Kind::kRefused},
               {"gone.xm", Kind::kMissing},
               {"short.it", Kind::kCutShort},
               {"c.xm", Kind::kModuleXm}},
              1},
        Batch{"one_name_twice", {{"a.it", Kind::kModuleIt}, {"a.it", Kind::kModuleIt}}, 0},
        Batch{"all_fail", {{"x.it", Kind::kMissing}, {"y.it", Kind::kNotModule}}, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// The README's recipe: many runs into one log, every failure on standard
// error named and with its reason.
TEST(BatchLog, XargsRunsNameEveryModuleAndEveryFailure) {
    tempdir::TempDir dir;
    // gone.it isn't here because nothing is to be made for it; it appears in the command and joins
    // the list for the checks.
    const std::vector<Entry> entries = {{"a.it", Kind::kModuleIt},    {"b.s3m", Kind::kModuleS3m},
                                        {"c.xm", Kind::kModuleXm},    {"folder.it", Kind::kFolder},
                                        {"text.xm", Kind::kNotModule}, {"bad.it", Kind::kRefused},
                                        {"short.it", Kind::kCutShort}};
    for (const Entry& entry : entries) Put(dir, entry.name, entry.kind);
    run::Options options;
    options.directory = dir.Path().string();
    // printf repeats its format for each name and ends each with a zero byte, which xargs -0
    // splits on. -n1 starts one korven for each name and -P4 up to four at a time. The status
    // echoed is that of xargs, the last command of the pipe.
    options.program = run::Shell("printf '%s\\0' a.it b.s3m c.xm folder.it text.xm bad.it short.it gone.it |"
                                 " xargs -0 -n1 -P4 \"$KORVEN\" > log 2> errors; echo $?");
    const run::Result result = run::Plain({}, options);
    EXPECT_EQ(result.output, "123\n");  // xargs: some run ended with 1 to 125
    std::ifstream logFile(dir / "log"), errorsFile(dir / "errors");
    std::stringstream log, errors;
    log << logFile.rdbuf();
    errors << errorsFile.rdbuf();
    // Kept by name, since runs side by side may write their lines in any order.
    std::map<std::string, std::string> errorOf;
    for (const std::string& line : Lines(errors.str())) {
        ASSERT_EQ(line.rfind("korven: ", 0), 0u) << line;
        // Eight is the length of "korven: ". In "korven: bad.it: Can't handle this module: it
        // has..." the next ": " is at 14, so the name is the six characters from 8 and the reason
        // starts at 16. Later colons stay in the reason.
        const std::size_t colon = line.find(": ", 8);
        errorOf[line.substr(8, colon - 8)] = line.substr(colon + 2);
    }
    std::vector<Entry> all = entries;
    all.push_back({"gone.it", Kind::kMissing});
    for (const Entry& entry : all) {
        // A failed module has its heading in the log too, even one that doesn't exist.
        EXPECT_NE(log.str().find(Heading(entry.name)), std::string::npos) << entry.name;
        const KindOutcome outcome = OutcomeOf(entry.kind);
        if (outcome.status == 0) {
            EXPECT_EQ(errorOf.count(entry.name), 0u) << entry.name;
        } else {
            // Stops here when the name is absent: operator[] below would add an empty entry and
            // spoil the count at the end.
            ASSERT_EQ(errorOf.count(entry.name), 1u) << entry.name << "\n" << errors.str();
            EXPECT_EQ(errorOf[entry.name].substr(0, outcome.error.size()), outcome.error) << entry.name;
        }
    }
    // folder.it, text.xm, bad.it, short.it and gone.it. One more would be a line under a name that
    // wasn't given.
    EXPECT_EQ(errorOf.size(), 5u) << errors.str();
}

// ---- options

struct Invocation {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    // Names from the test's folder, without "./": the row that passes "./-n" lists "-n" here.
    std::vector<std::string> changed;  // the modules the run changes
    std::string output;                // on standard output: "" nothing, else a text the output holds
    // Left out by most rows, which then require that standard error stays empty.
    std::string errors = {};           // exactly, on standard error
};
void PrintTo(const Invocation& invocation, std::ostream* out) { *out << invocation.label; }

class Invocations : public ::testing::TestWithParam<Invocation> {};

// The folder: modules named a.it and b.xm, and one each named as options.
TEST_P(Invocations, DoWhatTheyAsk) {
    const Invocation& invocation = GetParam();
    tempdir::TempDir dir;
    // Two modules bear the names of options, so a row shows by which files change whether an
    // argument was taken as an option or as a name.
    const std::vector<std::string> names = {"a.it", "b.xm", "-n", "--help"};
    std::map<std::string, Bytes> before;
    for (const std::string& name : names) {
        before[name] = WithUnused(name == "b.xm" ? Format::Extended : Format::Impulse);
        fixture::Save(dir / name, before[name]);
    }
    run::Options options;
    options.directory = dir.Path().string();
    const run::Result result = run::Plain(invocation.arguments, options);
    EXPECT_EQ(result.status, invocation.status) << result.output << result.errors;
    EXPECT_EQ(result.errors, invocation.errors);
    // Empty is a strict demand for no output, not a row without an opinion.
    if (invocation.output.empty()) {
        EXPECT_EQ(result.output, "");
    } else {
        EXPECT_NE(result.output.find(invocation.output), std::string::npos) << result.output;
    }
    // Checks both ways: the listed modules must differ from what was saved, and the others must be
    // the same to the byte, including those the command never named.
    for (const std::string& name : names) {
        const bool changes = std::find(invocation.changed.begin(), invocation.changed.end(), name) !=
                             invocation.changed.end();
        EXPECT_EQ(fixture::Load(dir / name) != before[name], changes) << name;
    }
    EXPECT_EQ(dir.Listing(), "--help -n a.it b.xm") << "nothing left beside the modules";
}

// The second line that follows each unknown option.
const std::string kTry = "Try 'korven --help'.\n";

// A few rules the rows hold together. A lone argument that names a file is a module, even "-n" or
// "--help"; beside other arguments it is an option unless "--" comes before it. Help, version and
// an unknown option stop the run before any module changes, wherever they stand: {"a.it",
// "--bogus"} leaves a.it alone. In "-nz" only the z is reported. Without a module the usage goes
// to standard output with status 2, and standard error stays empty.
INSTANTIATE_TEST_SUITE_P(
    Table, Invocations,
    ::testing::Values(
        Invocation{"dry_run", {"-n", "a.it", "b.xm"}, 0, {}, "Dry run: nothing was written\n"},
        Invocation{"dry_run_long", {"--dry-run", "b.xm"}, 0, {}, "1 patterns killed\nDry run: nothing was written\n"},
        Invocation{"dry_run_reports_the_removal", {"-n", "a.it"}, 0, {}, "1 patterns killed.\n"},
        Invocation{"preserve", {"-p", "a.it"}, 0, {"a.it"}, "1 patterns killed."},
        Invocation{"preserve_long_and_dry_run", {"--preserve", "-n", "a.it"}, 0, {}, "Dry run"},
        Invocation{"joined", {"-pn", "b.xm"}, 0, {}, "Dry run"},
        Invocation{"shrink_is_known", {"--shrink", "-n", "a.it"}, 0, {}, "==> a.it <=="},
        Invocation{"dashes_reach_an_option_name", {"--", "-n"}, 0, {"-n"}, Heading("-n")},
        Invocation{"dashes_after_options", {"-n", "--", "-n", "--help"}, 0, {}, Heading("--help")},
        Invocation{"dot_slash_reaches_an_option_name", {"./-n", "a.it"}, 0, {"-n", "a.it"}, Heading("./-n")},
        Invocation{"lone_name_of_a_file", {"--help"}, 0, {"--help"}, Heading("--help")},
        Invocation{"lone_option_name_of_a_file", {"-n"}, 0, {"-n"}, Heading("-n")},
        Invocation{"help_among_modules", {"a.it", "--help"}, 0, {}, "Usage: korven [OPTION]... MODULE..."},
        Invocation{"version", {"-V", "a.it"}, 0, {}, "korven 1.01\n"},
        Invocation{"unknown_short", {"-x", "a.it"}, 2, {}, "", "korven: unknown option '-x'\n" + kTry},
        Invocation{"unknown_in_a_join", {"-nz", "a.it"}, 2, {}, "", "korven: unknown option '-z'\n" + kTry},
        Invocation{"unknown_long", {"--frobnicate", "a.it"}, 2, {}, "",
                   "korven: unknown option '--frobnicate'\n" + kTry},
        Invocation{"unknown_after_modules", {"a.it", "--bogus"}, 2, {}, "", "korven: unknown option '--bogus'\n" + kTry},
        Invocation{"unknown_after_dashes_is_a_module", {"--", "-x"}, 1, {}, "Can't open -x",
                   "korven: -x: Can't open: No such file or directory\n"},
        Invocation{"no_module", {"-p"}, 2, {}, "Usage: korven"}),
    [](const auto& info) { return std::string(info.param.label); });

// A dry run says what a real run does, and writes nothing: not the module,
// not its times, no temporary file.
TEST(DryRun, ReportsWhatARunDoesAndWritesNothing) {
    for (Format format : fixture::kAllFormats) {
        const std::string name = "song." + fixture::NameOf(format);
        // The module has the same name in both folders and each run starts in its own, so the two
        // reports can be compared word for word.
        tempdir::TempDir dry, real;
        fixture::Save(dry / name, WithUnused(format));
        fixture::Save(real / name, WithUnused(format));
        ::chmod((dry / name).c_str(), 0444);  // reading is all it needs
        // Taken after the chmod and before the run, so the run alone lies between this and the
        // second look.
        struct stat before{};
        ::stat((dry / name).c_str(), &before);
        run::Options options;
        options.directory = dry.Path().string();
        const run::Result dryRun = run::Plain({"--dry-run", name}, options);
        options.directory = real.Path().string();
        const run::Result realRun = run::Plain({name}, options);
        // The real run is the measure for the dry one, so it has to have succeeded first.
        ASSERT_EQ(realRun.status, 0);
        EXPECT_EQ(dryRun.status, 0) << dryRun.output << dryRun.errors;
        EXPECT_EQ(dryRun.output, realRun.output + "Dry run: nothing was written\n");
        EXPECT_EQ(fixture::Load(dry / name), WithUnused(format));
        struct stat after{};
        ::stat((dry / name).c_str(), &after);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // A file written anew and renamed into place would have another inode, even with equal
        // bytes and times.
        EXPECT_EQ(after.st_ino, before.st_ino);
        // The module is the only thing in the folder, so no temporary file stayed behind.
        EXPECT_EQ(dry.Listing(), name);
    }
}

// ---- --preserve

timespec At(std::time_t seconds, long nanoseconds) { return timespec{seconds, nanoseconds}; }

// The changed module keeps the modification and the access time it had, to
// the nanosecond, for every format; without the option the change dates it.
TEST(Preserve, KeepsBothTimesOfEveryFormat) {
    // Both times have digits down to the last nanosecond, so a copy that kept only seconds or
    // microseconds would show.
    const timespec accessed = At(1000000000, 123456789);  // 2001
    const timespec modified = At(900000000, 987654321);   // 1998
    for (Format format : fixture::kAllFormats) {
        for (bool preserve : {true, false}) {
            const std::string name = "song." + fixture::NameOf(format);
            tempdir::TempDir dir;
            fixture::Save(dir / name, WithUnused(format));
            // utimensat takes the access time first and the modification time second.
            const timespec times[2] = {accessed, modified};
            // Set after the module is saved, as writing it would move the modification time again.
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
            run::Options options;
            options.directory = dir.Path().string();
            std::vector<std::string> arguments = {name};
            // The option goes before the name.
            if (preserve) arguments.insert(arguments.begin(), "--preserve");
            const run::Result result = run::Plain(arguments, options);
            ASSERT_EQ(result.status, 0) << result.output << result.errors;
            EXPECT_EQ(result.errors, "");
            struct stat status{};
            ASSERT_EQ(::stat((dir / name).c_str(), &status), 0);  // before reading it moves the access time
            // A module left alone would keep its times without the option too, so the check of the
            // times needs a real change.
            ASSERT_NE(fixture::Load(dir / name), WithUnused(format)) << "the run changed nothing";
            const std::string label = name + (preserve ? " --preserve" : "");
            if (preserve) {
                EXPECT_EQ(status.st_mtim.tv_sec, modified.tv_sec) << label;
                EXPECT_EQ(status.st_mtim.tv_nsec, modified.tv_nsec) << label;
                EXPECT_EQ(status.st_atim.tv_sec, accessed.tv_sec) << label;
                EXPECT_EQ(status.st_atim.tv_nsec, accessed.tv_nsec) << label;
            } else {
                // The set time lies in 1998, so a change made now is later by far more than this
                // hour.
                EXPECT_GT(status.st_mtim.tv_sec, modified.tv_sec + 3600) << label;
            }
        }
    }
}

// ---- Ctrl-C

// Holds a module's lock, so that a korven run on it waits: a moment where a
// signal certainly finds it.
struct HeldLock {
    // flock works on a descriptor opened for reading only. O_CLOEXEC keeps the descriptor out of
    // programs the test starts; one that inherited it would hold the lock as well. On a failed
    // open fd is -1, which the test checks before it goes on.
    explicit HeldLock(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~HeldLock() {
        // Closing the only descriptor of this open file releases the lock.
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// Without a terminal, SIGINT ends korven by SIGINT too, not by a status: a
// shell loop around it stops.
TEST(Interrupt, EndsBySigintWithoutATerminal) {
    tempdir::TempDir dir;
    fixture::Save(dir / "a.it", WithUnused(Format::Impulse));
    fixture::Save(dir / "b.it", WithUnused(Format::Impulse));
    // On the first of the two modules, so the run is stopped before it has changed anything. It is
    // held until the test ends.
    HeldLock lock(dir / "a.it");
    ASSERT_GE(lock.fd, 0);
    run::Options options;
    options.directory = dir.Path().string();
    // Started in the background, where a shell would make it ignore SIGINT;
    // korven takes the signal over.
    options.program = run::Shell("\"$KORVEN\" a.it b.it > log 2>&1 & k=$!; sleep 0.5; kill -INT $k; wait $k;"
                                 " s=$?; echo \"status $s\"; kill -l $s");
    // The shell gives korven half a second to reach the lock, sends SIGINT and collects its
    // status.
    const run::Result result = run::Plain({}, options);
    // A shell reports death by a signal as 128 plus its number: SIGINT is 2, which gives 130, and
    // kill -l turns 130 back into INT.
    EXPECT_EQ(result.output, "status 130\nINT\n");
    EXPECT_EQ(fixture::Load(dir / "a.it"), WithUnused(Format::Impulse));
    EXPECT_EQ(fixture::Load(dir / "b.it"), WithUnused(Format::Impulse)) << "the run stopped at the first module";
    // The log comes from the redirection; nothing else was left in the folder.
    EXPECT_EQ(dir.Listing(), "a.it b.it log");
}

// An interactive shell on a terminal runs korven in a loop; one Ctrl-C at
// the first closing prompt ends the loop, and the shell lives on.
TEST(Interrupt, CtrlCEndsAShellLoopOnATerminal) {
    tempdir::TempDir dir;
    for (const char* name : {"a.it", "b.it", "c.it"}) fixture::Save(dir / name, WithUnused(Format::Impulse));
    run::Options options = shelltest::FastPrompt();
    options.directory = dir.Path().string();
    // A known prompt to wait for. --norc and --noprofile keep start-up files from setting another.
    options.env["PS1"] = "$ ";
    options.program = {"bash", "--norc", "--noprofile", "-i"};
    run::Pty session({}, options);
    ASSERT_TRUE(session.WaitFor("$ ", 5000)) << session.Transcript();
    // The terminal echoes what is typed, so the transcript holds this line in any case. The sum
    // and the $f keep the echo apart from the result: "loop-42" and "after-a.it" can appear only
    // if the commands ran.
    session.Send("for f in a.it b.it c.it; do \"$KORVEN\" \"$f\"; echo \"after-$f\"; done; echo loop-$((40+2))\n");
    ASSERT_TRUE(session.WaitFor("\x1b[?25l", 10000)) << session.Transcript();  // the prompt hides the cursor
    // The byte that the Ctrl-C key sends.
    session.Send("\x03");
    ASSERT_TRUE(session.WaitFor("^C", 5000)) << session.Transcript();
    session.Pump(300);  // keys that come before korven has gone are its to discard
    // The same trick: the echo shows 6*7, and only a living shell prints shell-42.
    session.Send("echo shell-$((6*7))\n");
    ASSERT_TRUE(session.WaitFor("shell-42", 10000)) << session.Transcript();
    const std::string transcript = session.Transcript();
    EXPECT_EQ(transcript.find("after-a.it"), std::string::npos) << "the loop went on";
    EXPECT_EQ(transcript.find("loop-42"), std::string::npos) << "the line went on";
    // Each korven that starts prints this line, so one banner means that b.it and c.it had no run.
    std::size_t banners = 0;
    for (std::size_t at = transcript.find("Unused pattern remover"); at != std::string::npos;
         at = transcript.find("Unused pattern remover", at + 1)) {
        ++banners;
    }
    EXPECT_EQ(banners, 1u);
    session.Send("exit\n");
    session.Finish(5000);
    EXPECT_NE(fixture::Load(dir / "a.it"), WithUnused(Format::Impulse));  // the run had finished its module
    // Unchanged, as the loop ended before its turn.
    EXPECT_EQ(fixture::Load(dir / "b.it"), WithUnused(Format::Impulse));
}

// ---- several modules on a terminal

// Each report under its heading, then the closing prompt once, after the last.
TEST(Terminal, SeveralModulesThenOnePrompt) {
    tempdir::TempDir dir;
    fixture::Save(dir / "a.it", WithUnused(Format::Impulse));
    fixture::Save(dir / "b.s3m", WithUnused(Format::Scream));
    run::Options options = shelltest::FastPrompt();
    options.directory = dir.Path().string();
    // The missing module stands in the middle, so the run has to go on after a failure to reach
    // b.s3m.
    run::Pty session({"a.it", "gone.it", "b.s3m"}, options, 40, 80);
    ASSERT_TRUE(session.WaitFor("\x1b[?25l", 10000)) << session.Transcript();
    // A key to end the closing prompt, sent only once the hidden cursor shows that the prompt is
    // up.
    session.Send(" ");
    const run::Result result = session.Finish();
    // The status of gone.it; the success after it doesn't hide it.
    EXPECT_EQ(result.status, 1);
    std::size_t hides = 0;
    for (std::size_t at = result.output.find("\x1b[?25l"); at != std::string::npos;
         at = result.output.find("\x1b[?25l", at + 1)) {
        ++hides;
    }
    EXPECT_EQ(hides, 1u) << "one closing prompt";
    // The same size as the session, so that lines wrap and scroll as they did there. The checks
    // below then see the text as displayed, without escape sequences.
    screen::Screen screen(40, 80);
    screen.Feed(result.output);
    std::vector<std::string> rows;
    for (int row = 1; row <= 40; ++row) {
        std::string text = screen.Row(row);
        // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row is
        // erased.
        text.erase(text.find_last_not_of(' ') + 1);
        rows.push_back(text);
    }
    // The row a text fills exactly, counted from 0, or 40 when no row does.
    const auto rowOf = [&rows](const std::string& text) {
        return std::find(rows.begin(), rows.end(), text) - rows.begin();
    };
    EXPECT_LT(rowOf("==> a.it <=="), rowOf("==> gone.it <=="));
    // The reason stands directly below its heading.
    EXPECT_EQ(rowOf("Can't open gone.it"), rowOf("==> gone.it <==") + 1);
    EXPECT_LT(rowOf("==> gone.it <=="), rowOf("==> b.s3m <=="));
    // A missing b.s3m heading would count as row 40 and pass the comparison above, so this makes
    // sure it is really on the screen. The cast keeps both sides signed.
    EXPECT_LT(rowOf("==> b.s3m <=="), static_cast<long>(rows.size()));
    // On the terminal that shows the report, the failure is not said twice.
    EXPECT_EQ(result.output.find("korven: gone.it"), std::string::npos);
}

}  // namespace
