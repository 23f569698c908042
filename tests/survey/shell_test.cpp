// korven-survey among the shell's tools and other users: a read-only tree,
// paths that reach one file twice, a reader that stops early, the progress
// line at any width, and files swapped under it by another user while it
// works as root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/json.h"
#include "support/run.h"
#include "support/screen.h"
#include "support/tempdir.h"
#include "survey/survey_support.h"

namespace {

namespace fs = std::filesystem;
using surveytest::Records;
using surveytest::Survey;

constexpr const char* kOtherUser = "nobody";

std::string Text(const json::Value& record, const std::string& key) {
    const json::Value* value = record.Find(key);
    return value != nullptr && value->type == json::Value::Type::String ? value->text : "";
}

fixture::Bytes WithGaps(fixture::Format format, const std::string& title = "fixture song") {
    fixture::Song song;
    song.format = format;
    song.title = title;
    song.rows = 8;
    song.samples = 1;
    song.patternCount = 4;
    song.orders = {0, 3};
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    return fixture::Build(song);
}

// Tests that act as another user need root to become one.
#define SKIP_UNLESS_ROOT()                                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as " << kOtherUser << " too"

uid_t OtherUid() { return 65534; }

// A folder everyone may enter, as a temporary folder of the tests' is not.
void OpenUp(const tempdir::TempDir& dir) { fs::permissions(dir.Path(), fs::perms(0755)); }

// The survey's children: its workers and changes.
std::vector<pid_t> Children(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> pids;
    for (pid_t child; list >> child;) pids.push_back(child);
    return pids;
}

// A read-only collection, surveyed by a user who may read it and not write
// it: every module as korven would decide it, marked not writable, and the
// summary still adds up what could be removed.
TEST(SurveyShell, AReadOnlyTreeIsSurveyedAsKorvenWouldDecide) {
    SKIP_UNLESS_ROOT();
    tempdir::TempDir dir;
    OpenUp(dir);
    std::map<std::string, fixture::Bytes> modules;
    for (fixture::Format format : fixture::kAllFormats) {
        modules[std::string("gaps.") + fixture::NameOf(format)] = WithGaps(format);
    }
    for (const auto& [name, bytes] : modules) fixture::Save(dir / name, bytes);
    surveytest::Launch launch;
    launch.prefix = {"runuser", "-u", kOtherUser, "--"};
    const surveytest::Outcome outcome = Survey({"--json", dir.Path().string()}, launch);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = Records(outcome.out);
    ASSERT_EQ(records.size(), modules.size()) << outcome.out;
    std::uint64_t removable = 0;
    for (const json::Value& record : records) {
        SCOPED_TRACE(Text(record, "path"));
        EXPECT_EQ(Text(record, "status"), "remove") << Text(record, "reason");
        EXPECT_EQ(Text(record, "reason"), "");
        ASSERT_NE(record.Find("writable"), nullptr);
        EXPECT_FALSE(record.Find("writable")->boolean);
        removable += record.Find("patterns_removed")->Unsigned();
    }
    auto numbers = surveytest::SummaryNumbers(outcome.err);
    EXPECT_EQ(numbers["with something to remove"], modules.size());
    EXPECT_EQ(numbers["not writable"], modules.size());
    EXPECT_EQ(numbers["patterns removable"], removable);
    EXPECT_GT(removable, 0u);
    EXPECT_GT(numbers["bytes saved"] + numbers["bytes orphaned"], 0u);
    for (const auto& [name, bytes] : modules) EXPECT_EQ(fixture::Load(dir / name), bytes) << name;
}

// One file, one record, however many of the PATHs reach it.
TEST(SurveyShell, AFileReachedTwiceIsSurveyedOnce) {
    tempdir::TempDir dir;
    fs::create_directories(dir.Path() / "music" / "sub");
    fixture::Save(dir / "music/a.it", WithGaps(fixture::Format::Impulse));
    fixture::Save(dir / "music/sub/b.xm", WithGaps(fixture::Format::Extended));
    fs::create_directory_symlink("music", dir.Path() / "link");
    struct Case {
        std::vector<std::string> paths;  // relative to the folder
        std::size_t twice;               // files reached again
    };
    const std::vector<Case> cases = {
        {{"music", "music"}, 2},
        {{"music", "./music/"}, 2},
        {{"music", "music/sub"}, 1},
        {{"music/sub", "music"}, 1},
        {{"music/a.it", "music", "music/a.it"}, 2},
        {{"link", "music"}, 2},
        {{"music", "link/sub/b.xm"}, 1},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& path : c.paths) shown += path + " ";
        SCOPED_TRACE(shown);
        surveytest::Launch launch;
        launch.directory = dir.Path().string();
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        const surveytest::Outcome outcome = Survey(args, launch);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const auto records = Records(outcome.out);
        EXPECT_EQ(records.size(), 2u) << outcome.out;
        std::set<std::string> names;
        for (const json::Value& record : records) names.insert(fs::path(Text(record, "path")).filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"a.it", "b.xm"}));
        auto numbers = surveytest::SummaryNumbers(outcome.err);
        EXPECT_EQ(numbers["files seen"], 2u);
        EXPECT_EQ(numbers["reached twice"], c.twice) << outcome.err;
    }
}

// A reader that has had enough (`| head -1`) ends the survey quietly, with
// status 0, so that a pipeline under pipefail goes on; with or without
// --apply, every file is as it was or as korven leaves it.
TEST(SurveyShell, AClosedOutputPipeEndsTheSurveyQuietly) {
    tempdir::TempDir dir;
    const fixture::Bytes module = WithGaps(fixture::Format::Impulse);
    // Far more output than a pipe holds.
    for (int i = 0; i < 3000; ++i) fixture::Save(dir / ("m" + std::to_string(i) + ".it"), module);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json"}, std::vector<std::string>{"--tsv"}, std::vector<std::string>{}}) {
        surveytest::Launch launch;
        launch.prefix = {"/bin/bash", "-c", "set -o pipefail; \"$@\" | head -1 >/dev/null", "bash"};
        std::vector<std::string> all = args;
        all.push_back("-j2");
        all.push_back(dir.Path().string());
        const surveytest::Outcome outcome = Survey(all, launch);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
    }
}

// An output that fails for any other reason (a full disk) ends the
// survey with status 1 and says why on standard error, in every form.
TEST(SurveyShell, AFailedOutputIsSaidSo) {
    tempdir::TempDir dir;
    fixture::Save(dir / "a.it", WithGaps(fixture::Format::Impulse));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json"}, std::vector<std::string>{"--tsv"}, std::vector<std::string>{}}) {
        surveytest::Launch launch;
        launch.prefix = {"/bin/bash", "-c", "\"$@\" >/dev/full", "bash"};
        std::vector<std::string> all = args;
        all.push_back(dir.Path().string());
        const surveytest::Outcome outcome = Survey(all, launch);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find("korven-survey: cannot write the output: No space left on device\n"),
                  std::string::npos)
            << outcome.err;
    }
}

// The progress line is cut to the terminal's width, so that no redraw
// leaves a part of it behind, at any width.
TEST(SurveyShell, TheProgressLineLeavesNoTrailAtAnyWidth) {
    tempdir::TempDir dir;
    const fixture::Bytes module = WithGaps(fixture::Format::Scream);
    for (int i = 0; i < 60; ++i) fixture::Save(dir / ("m" + std::to_string(i) + ".s3m"), module);
    for (int columns : {20, 40, 80}) {
        SCOPED_TRACE(columns);
        run::Options options;
        options.env["KORVEN_BINARY"] = surveytest::SurveyBinary();
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        options.timeoutMs = 60000;
        // Each file's open held 20 ms: several redraws of the line.
        options.program = run::Shell("exec strace -f -qq -o /dev/null -e trace=openat -e inject=openat:delay_enter=20000 "
                                     "\"$KORVEN\" -j1 --json " + dir.Path().string() + " >/dev/null");
        run::Pty session({}, options, 100, columns);
        const run::Result result = session.Finish(60000);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("surveyed"), std::string::npos) << "no progress line was drawn";
        screen::Screen screen(100, columns);
        screen.Feed(result.output);
        std::string shown;
        for (int row = 1; row <= 100; ++row) shown += screen.Row(row) + "\n";
        EXPECT_EQ(shown.find("surveyed"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("files/s"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("counting"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Summary"), std::string::npos) << shown;
    }
}

// Root applies over a folder another user owns, while that user swaps the
// surveyed module for a link to root's own module, at chosen moments of the
// change: root's module never changes, nothing appears beside it, and the
// record says why the file was left.
TEST(SurveySwap, ALinkSwappedInDuringApplyIsNeverFollowed) {
    SKIP_UNLESS_ROOT();
    struct Case {
        fixture::Format format;
        std::string held;  // the system call the change is held in when the swap comes
    };
    const std::vector<Case> cases = {
        {fixture::Format::Impulse, "flock"},
        {fixture::Format::Scream, "flock"},
        {fixture::Format::Extended, "flock"},
        {fixture::Format::Extended, "fsync"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fixture::NameOf(c.format)) + " held in " + c.held);
        tempdir::TempDir dir;
        OpenUp(dir);
        fs::create_directory(dir.Path() / "shared");
        fs::create_directory(dir.Path() / "private");
        fs::permissions(dir.Path() / "private", fs::perms(0700));
        const std::string name = std::string("song.") + fixture::NameOf(c.format);
        const std::string shared = dir / ("shared/" + name);
        const std::string mine = dir / ("private/" + name);
        fixture::Save(shared, WithGaps(c.format, "the other user's"));
        const fixture::Bytes root = WithGaps(c.format, "root's own");
        fixture::Save(mine, root);
        fs::permissions(mine, fs::perms(0600));
        ASSERT_EQ(::chown((dir / "shared").c_str(), OtherUid(), OtherUid()), 0);
        ASSERT_EQ(::chown(shared.c_str(), OtherUid(), OtherUid()), 0);

        surveytest::Launch launch = surveytest::Traced(
            {"-e", "trace=" + c.held, "-e", "inject=" + c.held + ":delay_enter=1500000"});
        std::thread swapper;
        launch.onStart = [&](pid_t strace) {
            swapper = std::thread([strace, shared, mine] {
                for (int wait = 0; wait < 2000; ++wait) {
                    const std::vector<pid_t> survey = Children(strace);
                    if (!survey.empty() && Children(survey[0]).size() >= 2) {
                        // The change has started: let it reach the held call.
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        const std::string line = "ln -s '" + mine + "' '" + shared + ".new' && mv -T '" + shared +
                                                 ".new' '" + shared + "'";
                        const std::string command = "runuser -u nobody -- /bin/sh -c \"" + line + "\"";
                        EXPECT_EQ(std::system(command.c_str()), 0) << command;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ADD_FAILURE() << "the change never started";
            });
        };
        const surveytest::Outcome outcome = Survey({"--apply", "--json", "-j1", dir / "shared"}, launch);
        swapper.join();
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(fs::is_symlink(shared));
        EXPECT_EQ(fixture::Load(mine), root) << "root's own module changed";
        std::set<std::string> inPrivate;
        for (const auto& entry : fs::directory_iterator(dir.Path() / "private")) {
            inPrivate.insert(entry.path().filename().string());
        }
        EXPECT_EQ(inPrivate, std::set<std::string>{name});
        struct stat status{};
        ASSERT_EQ(::stat(mine.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        const auto records = Records(outcome.out);
        ASSERT_EQ(records.size(), 1u) << outcome.out;
        const std::string applied = Text(records[0], "applied");
        EXPECT_TRUE(applied == "skipped" || applied == "failed") << applied;
        EXPECT_NE(Text(records[0], "apply_reason"), "") << outcome.out;
    }
}

// A FIFO put in a surveyed file's place after the folder was listed is
// never opened: a writer waiting for a reader on it goes on waiting.
TEST(SurveySwap, AFifoSwappedInAfterTheListingIsNeverOpened) {
    tempdir::TempDir dir;
    const std::string song = dir / "song.it";
    fixture::Save(song, WithGaps(fixture::Format::Impulse));
    const std::string fifo = dir / "fifo";
    const std::string opened = dir / "opened";
    // The worker's first look at the file is held; the FIFO comes then.
    surveytest::Launch launch =
        surveytest::Traced({"-P", "song.it", "-e", "trace=openat", "-e", "inject=openat:delay_enter=2000000:when=1"});
    pid_t writer = -1;
    launch.onStart = [&](pid_t strace) {
        // The first worker starts once the walk has listed the file.
        for (int wait = 0; wait < 2000; ++wait) {
            const std::vector<pid_t> survey = Children(strace);
            if (!survey.empty() && !Children(survey[0]).empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        // In the file's place before the writer looks: a writer that came
        // first would open the module itself.
        fs::rename(fifo, song);
        writer = ::fork();
        if (writer == 0) {
            // Blocks until a reader opens the FIFO.
            const int fd = ::open(song.c_str(), O_WRONLY);
            if (fd >= 0) fixture::Save(opened, {'x'});
            ::_exit(0);
        }
    };
    const surveytest::Outcome outcome = Survey({"--json", "-j1", dir.Path().string()}, launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    int raw = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::waitpid(writer, &raw, WNOHANG), 0) << "the writer was let through";
    EXPECT_FALSE(fs::exists(opened));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, &raw, 0);
    const auto records = Records(outcome.out);
    ASSERT_EQ(records.size(), 1u) << outcome.out;
    EXPECT_EQ(Text(records[0], "reason"), "Can't open");
}

// What the files lose and what stays in them unowned are two numbers,
// never one: each record has both, the table a column for each, and the
// summary a line for each that says which it is, with and without
// --shrink.
TEST(SurveyShrink, SavedAndOrphanedBytesAreToldApart) {
    tempdir::TempDir dir;
    for (fixture::Format format : fixture::kAllFormats) {
        fixture::Save(dir / (std::string("gaps.") + fixture::NameOf(format)), WithGaps(format));
    }
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--shrink"}}) {
        SCOPED_TRACE(mode.empty() ? "in place" : "--shrink");
        std::vector<std::string> args = mode;
        args.push_back("--json");
        args.push_back(dir.Path().string());
        const surveytest::Outcome outcome = Survey(args, {});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::uint64_t saved = 0, orphaned = 0;
        for (const json::Value& record : Records(outcome.out)) {
            SCOPED_TRACE(Text(record, "path"));
            ASSERT_NE(record.Find("bytes_saved"), nullptr);
            ASSERT_NE(record.Find("bytes_orphaned"), nullptr);
            saved += record.Find("bytes_saved")->Unsigned();
            orphaned += record.Find("bytes_orphaned")->Unsigned();
            // An XM or MOD rewrite always drops its patterns' data; IT and S3M
            // keep it in place and lose it with --shrink.
            if (Text(record, "format") == "xm" || Text(record, "format") == "mod" || !mode.empty()) {
                EXPECT_GT(record.Find("bytes_saved")->Unsigned(), 0u);
                EXPECT_EQ(record.Find("bytes_orphaned")->Unsigned(), 0u);
            } else {
                EXPECT_EQ(record.Find("bytes_saved")->Unsigned(), 0u);
                EXPECT_GT(record.Find("bytes_orphaned")->Unsigned(), 0u);
            }
        }
        auto numbers = surveytest::SummaryNumbers(outcome.err);
        EXPECT_EQ(numbers["bytes saved"], saved);
        EXPECT_EQ(numbers["bytes orphaned"], orphaned);
        EXPECT_NE(outcome.err.find("(the files' size change"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("(left in the files, owned by nothing"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("--shrink frees them") != std::string::npos, mode.empty()) << outcome.err;

        std::vector<std::string> table = mode;
        table.push_back(dir.Path().string());
        const surveytest::Outcome shown = Survey(table, {});
        EXPECT_EQ(shown.out.rfind("status     format  used/stored  removed  renumbered  bytes saved  orphaned  path\n", 0),
                  0u)
            << shown.out;
    }
}

// A shrink that cannot know where a compressed sample ends keeps what lies
// after it, and the record says so; one whose blocks can be walked does not.
TEST(SurveyShrink, ARecordSaysWhenCutsWereWithheld) {
    tempdir::TempDir dir;
    fixture::Song song;
    song.format = fixture::Format::Impulse;
    song.orders = {0, 2, 255};
    song.patternCount = 4;
    song.samples = 2;
    song.rows = 16;
    song.placeOf = {{3, fixture::Place::AfterSamples}};
    const std::pair<const char*, std::uint16_t> cases[] = {{"walked.it", 10}, {"without_an_end.it", 60000}};
    for (const auto& [name, firstBlock] : cases) {
        fixture::Bytes module = fixture::Build(song);
        const std::size_t header = fixture::it::LayoutOf(module).samples.back();
        module[header + 0x12] |= 0x08;  // compressed
        fixture::Write16(module, fixture::Read32(module, header + fixture::it::kSampleDataPointer), firstBlock);
        fixture::Save(dir / name, module);
    }
    const surveytest::Outcome outcome = Survey({"--shrink", "--json", dir.Path().string()}, {});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const json::Value& record : Records(outcome.out)) {
        const std::string path = Text(record, "path");
        SCOPED_TRACE(path);
        ASSERT_NE(record.Find("cuts_withheld"), nullptr);
        EXPECT_EQ(record.Find("cuts_withheld")->boolean, path.find("without_an_end") != std::string::npos);
    }
}

// --apply --shrink changes each file by exactly what its record said.
TEST(SurveyShrink, ApplyShrinksEachFileByWhatItsRecordSaid) {
    tempdir::TempDir dir;
    std::map<std::string, std::uint64_t> before;
    for (fixture::Format format : fixture::kAllFormats) {
        const std::string name = std::string("gaps.") + fixture::NameOf(format);
        fixture::Save(dir / name, WithGaps(format));
        before[dir / name] = fs::file_size(dir / name);
    }
    const surveytest::Outcome outcome = Survey({"--apply", "--shrink", "--json", dir.Path().string()}, {});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = Records(outcome.out);
    ASSERT_EQ(records.size(), before.size()) << outcome.out;
    for (const json::Value& record : records) {
        const std::string path = Text(record, "path");
        SCOPED_TRACE(path);
        EXPECT_EQ(Text(record, "applied"), "changed") << Text(record, "apply_reason");
        EXPECT_EQ(before.at(path) - fs::file_size(path), record.Find("bytes_saved")->Unsigned());
    }
}

}  // namespace
