// korven-survey: its records say what korven does with each module, it
// changes nothing, --apply leaves every file as korven alone would, and
// its output survives any bytes in a name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "handlers/handler_support.h"
#include "support/run.h"
#include "support/screen.h"
#include "support/tempdir.h"
#include "survey/record.h"
#include "survey/survey_support.h"

namespace {

namespace fs = std::filesystem;
using surveytest::Entry;
using surveytest::Records;
using surveytest::Survey;

// Each JSON record is checked for all of these names, and a field whose value is null still counts
// as present. The TSV header in this file has one column fewer, since cuts_withheld is not among
// its columns.
const std::vector<std::string> kFields = {"path",     "format",          "title",         "tracker",
                                          "orders",   "patterns_stored", "patterns_used", "patterns_removed",
                                          "entries_renumbered", "bytes_saved", "bytes_orphaned",  "status",
                                          "writable", "reason", "patterns_kept", "kept_reason", "cuts_withheld"};

// Gives the empty string for a missing field, for null and for a value of another type alike. A
// check against "" therefore can't tell an empty field from an absent one; checks that care about
// the difference call Find themselves.
std::string Text(const json::Value& record, const std::string& key) {
    const json::Value* value = record.Find(key);
    return value != nullptr && value->type == json::Value::Type::String ? value->text : "";
}

// A missing field, null or a value that is not an unsigned number gives the largest 64-bit value
// rather than 0. An expectation of zero, such as bytes_saved in the .it case, then fails when the
// field is absent instead of passing by accident.
std::uint64_t Count(const json::Value& record, const std::string& key) {
    const json::Value* value = record.Find(key);
    return value != nullptr && value->IsUnsigned() ? value->Unsigned() : ~std::uint64_t{0};
}

// The records by path, with "./" taken off.
std::map<std::string, json::Value> ByPath(const std::vector<json::Value>& records) {
    // Run without a path argument, the survey lists "./it/gaps.it" where the tree's entries say
    // "it/gaps.it", so the prefix has to go before the two can be matched. Paths that were given
    // as an argument keep their full form, and callers look them up that way.
    std::map<std::string, json::Value> byPath;
    for (const json::Value& record : records) {
        std::string path = Text(record, "path");
        if (path.rfind("./", 0) == 0) path = path.substr(2);
        // A second record for one path fails the test here, because the map would otherwise hide
        // it: the assignment below just overwrites the first.
        EXPECT_EQ(byPath.count(path), 0u) << "listed twice: " << path;
        byPath[path] = record;
    }
    return byPath;
}

// A tree in a scratch folder, with a module outside it that a link names.
struct Tree {
    // Must stay the first member. Members are initialised in the order of their declaration, and
    // root and outside are both built from this folder's path.
    tempdir::TempDir dir;
    std::string root = dir / "tree";
    std::string outside = dir / "outside.it";
    std::vector<Entry> entries;

    // The outside module has three patterns and plays only pattern 2, so patterns 0 and 1 are
    // unused and korven would have something to remove from it. It is written before the tree,
    // whose entries are made with its path.
    Tree() {
        fixture::Song song;
        song.patternCount = 3;
        song.orders = {2, 255};
        fixture::Save(outside, fixture::Build(song));
        entries = surveytest::MixedTree(outside);
        surveytest::Make(root, entries);
    }
    // The pointers lead into entries, so they hold only while this Tree lives and entries is left
    // alone. Callers keep the Tree in a local variable for the whole test.
    std::vector<const Entry*> Modules() const {
        std::vector<const Entry*> modules;
        for (const Entry& entry : entries) {
            if (entry.module) modules.push_back(&entry);
        }
        return modules;
    }
    // A copy with modes, times, links and the FIFO as they are.
    std::string Copy(const std::string& name) const {
        // Each call on one Tree needs a new name: cp puts the source inside a target folder that
        // already exists, and the copy's paths would then be one level too deep. The single quotes
        // keep blanks in the scratch path from splitting the command.
        const std::string copy = dir / name;
        const std::string command = "cp -a '" + root + "' '" + copy + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return copy;
    }
};

// Runs korven from inside the folder on a single file. The "./" in front makes a name that starts
// with a dash read as a path and not as an option.
run::Result Korven(const std::string& folder, const std::string& name) {
    run::Options options;
    options.directory = folder;
    return run::Plain({"./" + name}, options);
}

// Checks each record twice: against the outcome written down for the entry, and against what
// korven really does when run on a copy of the same file. The survey runs on the tree itself,
// korven only on the copy, so the original bytes stay at hand for comparison.
TEST(SurveyRecords, EveryRecordSaysWhatKorvenThenDoes) {
    Tree tree;
    const auto before = surveytest::Snapshot(tree.root, false);
    surveytest::Launch launch;
    launch.directory = tree.root;
    const surveytest::Outcome outcome = Survey({"--json", "-j3"}, launch);
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // No byte, mode or time stamp of the tree changed, access times included.
    const auto after = surveytest::Snapshot(tree.root, false);
    // Both snapshots are taken before the loads further down, because reading a file can itself
    // move its access time and would be blamed on the survey.
    for (const auto& [name, state] : before) {
        ASSERT_EQ(after.count(name), 1u) << name;
        EXPECT_EQ(after.at(name).modified, state.modified) << name;
        EXPECT_EQ(after.at(name).changed, state.changed) << name;
        EXPECT_EQ(after.at(name).accessed, state.accessed) << name;
    }
    // Every earlier name was found again above, so equal sizes mean that the two sets of names are
    // the same and no temporary file was left.
    EXPECT_EQ(after.size(), before.size()) << "the survey left a file behind";
    for (const Entry& entry : tree.entries) {
        if (entry.kind == Entry::Kind::File) {
            EXPECT_EQ(fixture::Load(tree.root + "/" + entry.name), entry.bytes) << entry.name;
        }
    }

    const auto records = ByPath(Records(outcome.out));
    std::set<std::string> listed, modules;
    // Comparing whole sets catches both directions at once: a module the survey missed and a file
    // it took for a module by mistake.
    for (const auto& [path, record] : records) listed.insert(path);
    for (const Entry* entry : tree.Modules()) modules.insert(entry->name);
    EXPECT_EQ(listed, modules) << "the records are not the tree's modules";

    // The copy keeps the modes, so a module that can't be written in the tree can't be written
    // here either, and korven meets the same condition the survey saw.
    const std::string copy = tree.Copy("copy");
    for (const Entry* entry : tree.Modules()) {
        SCOPED_TRACE(entry->name);
        // A missing record has already failed the comparison of the sets; skipping it here keeps
        // at() from throwing and lets the other modules be checked.
        if (records.count(entry->name) == 0) continue;
        const json::Value& record = records.at(entry->name);
        for (const std::string& field : kFields) EXPECT_NE(record.Find(field), nullptr) << field;
        const std::string status = Text(record, "status");
        const std::string reason = Text(record, "reason");
        EXPECT_EQ(status, entry->expected) << reason;

        const run::Result korven = Korven(copy, entry->name);
        const fixture::Bytes changed = fixture::Load(copy + "/" + entry->name);
        const json::Value* writable = record.Find("writable");
        // This case has to come before the ones on status. A read-only module still gets the
        // status korven would decide, for instance "remove" with one pattern, but korven itself
        // ends with status 1 and leaves the bytes alone, which the next branch would reject.
        if (writable != nullptr && !writable->boolean) {
            // What korven would do, had it been allowed to write.
            EXPECT_EQ(korven.status, 1) << korven.output;
            EXPECT_NE(korven.output.find("Can't open"), std::string::npos) << korven.output;
            EXPECT_EQ(changed, entry->bytes);
        } else if (status == "remove" || status == "nothing") {
            EXPECT_EQ(korven.status, 0) << korven.output;
            EXPECT_EQ(reason, "");
            EXPECT_EQ(static_cast<std::uint64_t>(surveytest::ReportedCount(korven.output)),
                      Count(record, "patterns_removed"))
                << korven.output;
            // remove: korven changes the module; nothing: its bytes stay.
            EXPECT_EQ(changed != entry->bytes, status == "remove");
            EXPECT_LE(Count(record, "patterns_used"), Count(record, "patterns_stored"));
        } else if (status == "refused") {
            // The record's reason must be korven's own wording, since it is set into the middle of
            // the full message and searched for as one piece.
            EXPECT_EQ(korven.status, 3) << korven.output;
            EXPECT_NE(korven.output.find("Can't handle this module: " + reason + "; it is left as it was"),
                      std::string::npos)
                << korven.output;
        } else if (status == "cut short") {
            // Only the start of the reason is compared, because the address after "at" is not
            // fixed here; the 100 in the text is also korven's exit status.
            EXPECT_EQ(korven.status, 100) << korven.output;
            EXPECT_EQ(reason.rfind("Runtime error 100 at ", 0), 0u) << reason;
        } else {
            // What is left is a module korven fails on with status 1. The reason must not be
            // empty, because searching the output for an empty string would succeed whatever it
            // says.
            EXPECT_EQ(korven.status, 1) << korven.output;
            EXPECT_FALSE(reason.empty());
            EXPECT_NE(korven.output.find(reason), std::string::npos) << korven.output;
        }
        if (status != "remove") {
            EXPECT_EQ(changed, entry->bytes) << "korven changed a module the survey would not";
        }
        // Counts come with a decision; a module korven cannot open still
        // shows what it would lose.
        const bool decided = status == "remove" || status == "nothing" || reason == "Can't open";
        // When no decision was reached the count is null and not 0, so a reader can tell "not
        // known" from "nothing to remove". The field must exist in both cases, which the loop over
        // kFields has checked.
        EXPECT_EQ(record.Find("patterns_removed")->type == json::Value::Type::Null, !decided);
        // Title and tracker as the report shows them.
        if ((status == "remove" || status == "nothing") && (writable == nullptr || writable->boolean)) {
            const std::string format = Text(record, "format");
            const std::string title = Text(record, "title"), tracker = Text(record, "tracker");
            if (format == "xm") {
                EXPECT_NE(korven.output.find("Songname : " + title), std::string::npos) << title;
                EXPECT_NE(korven.output.find("Tracker  : " + tracker), std::string::npos) << tracker;
            } else if (format == "mod") {
                EXPECT_NE(korven.output.find("Song Title : " + title), std::string::npos) << title;
                EXPECT_NE(korven.output.find("Signature  : " + tracker + "\n"), std::string::npos) << tracker;
            } else {
                // The record joins program and version where the report puts a word between them:
                // "Impulse Tracker 2.14" must appear as "Created with Impulse Tracker version
                // 2.14". Cutting off the program's name leaves "2.14" for the second half.
                const std::string program = format == "it" ? "Impulse Tracker " : "Scream Tracker ";
                EXPECT_NE(korven.output.find("Song Title : " + title), std::string::npos) << title;
                // This must stop the test and not just note a failure: substr throws when its
                // start lies beyond the end, as it would for an empty tracker.
                ASSERT_EQ(tracker.rfind(program, 0), 0u) << tracker;
                EXPECT_NE(korven.output.find("Created with " + program + "version " + tracker.substr(program.size()) + "\n"),
                          std::string::npos)
                    << tracker;
            }
        }
    }
}

// Checks exact values for chosen modules of the tree. The root is passed as an argument, so the
// records carry full paths and the map is filled here without taking a prefix off.
TEST(SurveyRecords, FieldsAndNamesSurviveAsTheyAre) {
    Tree tree;
    const surveytest::Outcome outcome = Survey({"--json", tree.root});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = Records(outcome.out);
    std::map<std::string, json::Value> byPath;
    for (const json::Value& record : records) byPath[Text(record, "path")] = record;

    // Every name comes back byte for byte; one that is not UTF-8 also as hex.
    const std::string odd = tree.root + "/names/not utf-8 \xff\xfe.it";
    ASSERT_EQ(byPath.count(odd), 1u) << outcome.out;
    EXPECT_EQ(Text(byPath[odd], "path_bytes"), korven::survey::Hex(odd));
    EXPECT_NE(outcome.out.find("not utf-8 \\udcff\\udcfe.it"), std::string::npos);
    for (const char* name : {"names/new\nline.it", "names/\"quoted\" back\\slash\ttab.xm", "names/with  blanks .s3m"}) {
        const std::string path = tree.root + "/" + name;
        ASSERT_EQ(byPath.count(path), 1u) << name;
        // The hex form comes only with names that JSON text can't hold as they are. Line breaks,
        // quotes, backslashes and blanks are ordinary characters to it and must not bring the
        // extra field.
        EXPECT_EQ(byPath[path].Find("path_bytes"), nullptr) << name;
    }

    // A std::map keeps its elements in place, so this reference stays good while the later lookups
    // with [] may insert. A path that is missing gives an empty record, whose counts then fail the
    // checks.
    const json::Value& it = byPath[tree.root + "/it/gaps.it"];
    EXPECT_EQ(Text(it, "format"), "it");
    EXPECT_EQ(Text(it, "title"), "fixture song");
    EXPECT_EQ(Text(it, "tracker"), "Impulse Tracker 2.14");  // as the tracker numbers its version 0x0214
    EXPECT_EQ(Count(it, "orders"), 5u);
    EXPECT_EQ(Count(it, "patterns_stored"), 5u);
    EXPECT_EQ(Count(it, "patterns_used"), 3u);
    EXPECT_EQ(Count(it, "entries_renumbered"), 1u);  // 4 becomes 1
    // In place, the file keeps its size: the dropped patterns' data stays.
    EXPECT_EQ(Count(it, "bytes_saved"), 0u);
    EXPECT_GT(Count(it, "bytes_orphaned"), 0u);
    const json::Value& xm = byPath[tree.root + "/xm/gaps.xm"];
    EXPECT_EQ(Text(xm, "tracker"), "KORVEN fixture");
    EXPECT_EQ(Count(xm, "orders"), 3u);
    EXPECT_EQ(Count(xm, "patterns_removed"), 2u);
    EXPECT_EQ(Count(xm, "entries_renumbered"), 2u);  // 3 3 become 1 1
    const json::Value& s3m = byPath[tree.root + "/s3m/all used.s3m"];
    EXPECT_EQ(Text(s3m, "tracker"), "Scream Tracker 3.20");
    const json::Value& mod = byPath[tree.root + "/mod/gaps.mod"];
    EXPECT_EQ(Text(mod, "format"), "mod");
    EXPECT_EQ(Text(mod, "tracker"), "M.K. (ProTracker, 4 channels)");
    EXPECT_EQ(Count(mod, "orders"), 3u);
    EXPECT_EQ(Count(mod, "patterns_stored"), 5u);
    EXPECT_EQ(Count(mod, "patterns_used"), 3u);
    EXPECT_EQ(Count(mod, "patterns_removed"), 2u);
    EXPECT_EQ(Count(mod, "entries_renumbered"), 2u);  // 3 4 become 1 2
    // A pattern with 64 rows, 4 channels and 4 bytes a note takes 1024 bytes. Unlike the .it case
    // above, dropping two of them makes the file shorter by their full size.
    EXPECT_EQ(Count(mod, "bytes_saved"), 2u * 1024);
    EXPECT_EQ(Text(byPath[tree.root + "/damaged/eight channels.mod"], "reason"),
              "its size fits 8 channels, not the 4 of its signature");
    EXPECT_EQ(Count(s3m, "bytes_saved"), 0u);
    EXPECT_EQ(Text(byPath[tree.root + "/damaged/old.xm"], "reason"),
              "players read the pattern headers of XM versions before 1.02 in two ways");
    // Read-only: surveyed as korven would decide it, marked as one it
    // could not change.
    const json::Value& readOnly = byPath[tree.root + "/locked/read only.it"];
    EXPECT_EQ(Text(readOnly, "reason"), "");
    EXPECT_EQ(Count(readOnly, "patterns_removed"), 1u);
    ASSERT_NE(readOnly.Find("writable"), nullptr);
    EXPECT_EQ(readOnly.Find("writable")->type, json::Value::Type::Bool);
    EXPECT_FALSE(readOnly.Find("writable")->boolean);
    // 252 letters and ".xm" make a name of 255 bytes, the longest that common Linux file systems
    // allow. The temporary name ends in ".XM_" and comes to 256, so it can't be created, although
    // the module itself can be read.
    const std::string longName = tree.root + "/locked/" + std::string(252, 'n');
    EXPECT_EQ(Text(byPath[longName + ".xm"], "reason"), "Can't write temporary file " + longName + ".XM_");
}

// Checks that a row stays one line and a column stays one cell whatever a name contains. The
// survey runs without a path argument, so the paths start with "./".
TEST(SurveyOutput, TsvHasAHeaderAndOneEscapedRowPerModule) {
    Tree tree;
    surveytest::Launch launch;
    launch.directory = tree.root;
    const surveytest::Outcome outcome = Survey({"--tsv"}, launch);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> lines;
    // Each turn takes the text up to the next line break and goes on just behind it. Text after
    // the last line break is not collected, so a final row without one would show up as a missing
    // line.
    for (std::size_t start = 0, end; (end = outcome.out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(outcome.out.substr(start, end - start));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "path\tformat\ttitle\ttracker\torders\tpatterns_stored\tpatterns_used\tpatterns_removed\t"
              "entries_renumbered\tbytes_saved\tbytes_orphaned\tstatus\twritable\treason\tpatterns_kept\tkept_reason");
    // One line for the header and one for each module. A line break in a name that was written
    // unescaped would split its row and raise this number.
    EXPECT_EQ(lines.size(), 1 + tree.Modules().size());
    std::set<std::string> paths;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t tabs = 0;
        for (char c : lines[i]) tabs += c == '\t';
        // Sixteen columns are parted by fifteen tabs. A tab from a name has to appear as \t in
        // letters, or its row would count sixteen.
        EXPECT_EQ(tabs, 15u) << lines[i];
        paths.insert(lines[i].substr(0, lines[i].find('\t')));
    }
    EXPECT_EQ(paths.count("./names/new\\nline.it"), 1u);
    // The backslash of the name is doubled, so that a backslash followed by n in the output can
    // only mean an escaped line break. The bytes that are not UTF-8 stay raw in this format, while
    // the table for people writes them as \xff.
    EXPECT_EQ(paths.count("./names/\"quoted\" back\\\\slash\\ttab.xm"), 1u);
    EXPECT_EQ(paths.count("./names/not utf-8 \xff\xfe.it"), 1u);
    // The summary goes to standard error, out of the rows' way.
    EXPECT_NE(outcome.err.find("files seen"), std::string::npos) << outcome.err;
}

// Compares the summary with totals worked out from the tree's own entries and not from the rows,
// so an error shared by the table and the summary still shows.
TEST(SurveyOutput, TableAndSummaryAddUp) {
    Tree tree;
    const surveytest::Outcome outcome = Survey({tree.root});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("status     format  used/stored", 0), 0u) << outcome.out;
    EXPECT_NE(outcome.out.find("new\\nline.it"), std::string::npos);
    EXPECT_NE(outcome.out.find("not utf-8 \\xff\\xfe.it"), std::string::npos);
    EXPECT_EQ(outcome.err, "");  // no progress line when standard error is not a terminal

    // Only the text from the summary on is read for numbers, which keeps digits in file names and
    // table rows out. The map is not const because [] is used on it below.
    auto numbers = surveytest::SummaryNumbers(outcome.out.substr(outcome.out.find("\nSummary")));
    std::size_t modules = tree.Modules().size();
    std::map<std::string, std::uint64_t> expected;
    // Reading a status that no entry has gives 0 through [], which is the number the summary
    // should then show.
    for (const Entry* entry : tree.Modules()) ++expected[entry->expected];
    std::size_t files = 0;
    // Only regular files count as seen; the links and the FIFO belong to the entries skipped
    // further down.
    for (const Entry& entry : tree.entries) files += entry.kind == Entry::Kind::File;
    EXPECT_EQ(numbers["files seen"], files);
    EXPECT_EQ(numbers["modules"], modules);
    EXPECT_EQ(numbers["with something to remove"], expected["remove"]);
    EXPECT_EQ(numbers["nothing to remove"], expected["nothing"]);
    EXPECT_EQ(numbers["refused"], expected["refused"]);
    EXPECT_EQ(numbers["cut short"], expected["cut short"]);
    EXPECT_EQ(numbers["failed"], expected["failed"]);
    EXPECT_EQ(numbers["not modules"], files - modules);
    EXPECT_EQ(numbers["unreadable"], 0u);
    EXPECT_EQ(numbers["other entries skipped"], 3u);  // two links, one FIFO
    // The parts add up to 25 modules. They are written out by hand, so a module added to or taken
    // from the mixed tree needs a change here, while the totals above follow by themselves.
    EXPECT_NE(outcome.out.find("(it 9, mod 4, s3m 4, xm 8)"), std::string::npos) << outcome.out;
}

// On a terminal: the table and the summary stay, the progress line on
// standard error is gone at the end, the terminal's mode is untouched, and
// korven's runs under --apply never wait at its prompt.
TEST(SurveyOutput, OnATerminalTheProgressLineDisappears) {
    tempdir::TempDir dir;
    fixture::Song song;
    song.patternCount = 3;
    // Pattern 1 of the three is never played, so each of the 40 modules has something to remove
    // and the expected number of changes is exactly 40.
    song.orders = {0, 2, 255};
    for (int i = 0; i < 40; ++i) fixture::Save(dir / ("song " + std::to_string(i) + ".it"), fixture::Build(song));
    run::Options options;
    options.env["KORVEN_BINARY"] = surveytest::SurveyBinary();  // the session runs the survey
    run::Pty session({"--apply", "-j2", dir.Path().string()}, options, 25, 100);
    const run::Result result = session.Finish(60000);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(" of 40 files, "), std::string::npos) << "no progress line was drawn";
    screen::Screen screen(25, 100);
    // Replays everything that was written, control sequences included, so that text drawn and
    // later erased does not count as shown.
    screen.Feed(result.output);
    std::string shown;
    for (int row = 1; row <= 25; ++row) shown += screen.Row(row) + "\n";
    EXPECT_EQ(shown.find("files/s"), std::string::npos) << shown;
    EXPECT_NE(shown.find("changed                            40"), std::string::npos) << shown;
    EXPECT_NE(shown.find("-> changed"), std::string::npos) << shown;
    // Line editing and echo must be on once the session has ended; a program that turned them off
    // and left them so would spoil the user's shell.
    const termios mode = session.Mode();
    EXPECT_TRUE(mode.c_lflag & ECHO);
    EXPECT_TRUE(mode.c_lflag & ICANON);
    for (int i = 0; i < 40; ++i) {
        // Building the same song again gives the original bytes to compare with, so the summary's
        // claim of 40 changes is checked against the files themselves.
        EXPECT_NE(fixture::Load(dir / ("song " + std::to_string(i) + ".it")), fixture::Build(song));
    }
}

// korven alone on every regular file of one copy; the survey with --apply
// on another: the two copies end the same.
TEST(SurveyApply, LeavesEveryFileAsKorvenAloneWould) {
    Tree tree;
    const std::string alone = tree.Copy("alone");
    const std::string applied = tree.Copy("applied");
    // The list is complete before the first run, so files that korven creates on the way are not
    // visited. It covers regular files that are no modules too, and leaves out links and the FIFO,
    // which could make korven wait for a writer.
    for (auto& [name, state] : surveytest::Snapshot(alone, false)) {
        if (state.type == 'f') Korven(alone, name);
    }
    surveytest::Launch launch;
    launch.directory = applied;
    const surveytest::Outcome outcome = Survey({"--apply", "--json"}, launch);
    // The status is 0 although the read-only module can't be changed: a change that fails is told
    // in its record and in the summary, not by the exit status.
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    const auto want = surveytest::Snapshot(alone);
    const auto got = surveytest::Snapshot(applied);
    // Equal sizes together with every wanted name being found mean that the names are the same, so
    // neither side has a temporary file that the other lacks.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, state] : want) {
        ASSERT_EQ(got.count(name), 1u) << name;
        EXPECT_EQ(got.at(name).type, state.type) << name;
        EXPECT_EQ(got.at(name).mode, state.mode) << name;
        EXPECT_EQ(got.at(name).bytes, state.bytes) << name;
    }
    EXPECT_EQ(fixture::Load(tree.outside), fixture::Load(tree.outside));

    // Every module once; the ones to change with what was done.
    const auto records = ByPath(Records(outcome.out));
    EXPECT_EQ(records.size(), tree.Modules().size());
    std::map<std::string, std::uint64_t> applied_;
    std::uint64_t removable = 0, bytes = 0;
    for (const auto& [path, record] : records) {
        // With --apply each record has this field. It is null where the survey found nothing to
        // do, which sets those modules apart from ones that were tried.
        const json::Value* appliedField = record.Find("applied");
        ASSERT_NE(appliedField, nullptr) << path;
        const json::Value* writable = record.Find("writable");
        if (Text(record, "status") == "remove" && writable != nullptr && !writable->boolean) {
            // korven could not change it either.
            EXPECT_EQ(Text(record, "applied"), "failed") << path;
            EXPECT_EQ(Text(record, "apply_reason"), "Can't open: Permission denied") << path;
            ++applied_[Text(record, "applied")];
            // The patterns and bytes of a module that could not be changed are added as well: the
            // summary's totals say what could be removed, not what was.
            removable += Count(record, "patterns_removed");
            bytes += Count(record, "bytes_saved");
        } else if (Text(record, "status") == "remove") {
            EXPECT_EQ(Text(record, "applied"), "changed") << path << ": " << Text(record, "apply_reason");
            ++applied_[Text(record, "applied")];
            removable += Count(record, "patterns_removed");
            bytes += Count(record, "bytes_saved");
        } else {
            EXPECT_EQ(appliedField->type, json::Value::Type::Null) << path;
        }
    }
    auto numbers = surveytest::SummaryNumbers(outcome.err);
    // A module to change ends in one of these three ways here. Skipped ones are not part of the
    // sum, because nothing replaces a file while this test runs.
    EXPECT_EQ(numbers["changed"] + numbers["unchanged"] + numbers["failed to change"],
              numbers["with something to remove"]);
    EXPECT_EQ(numbers["changed"], applied_["changed"]);
    EXPECT_EQ(numbers["failed to change"], applied_["failed"]);
    EXPECT_EQ(numbers["not writable"], 1u);
    EXPECT_EQ(numbers["patterns removable"], removable);
    EXPECT_EQ(numbers["bytes saved"], bytes);
    EXPECT_EQ(numbers["modules"], numbers["with something to remove"] + numbers["nothing to remove"] +
                                      numbers["refused"] + numbers["cut short"] + numbers["failed"]);
    EXPECT_EQ(numbers["files seen"], numbers["modules"] + numbers["not modules"] + numbers["unreadable"]);

    // Nothing is left to do afterwards.
    launch.directory = applied;
    const auto again = ByPath(Records(Survey({"--json"}, launch).out));
    for (const auto& [path, record] : again) {
        // The read-only module is left out because it still has its unused pattern and rightly
        // comes up as "remove" again. For the others this shows that one run is enough.
        if (record.Find("writable")->boolean) {
            EXPECT_NE(Text(record, "status"), "remove") << path;
        }
    }
}

// A module that changes after the survey and before korven would run on it:
// the same file with other bytes is surveyed again, left alone when it no
// longer needs korven and changed as it now is when it still does; another
// file put in its place is skipped, whatever it holds.
TEST(SurveyApply, SurveysAgainWhatChangedSinceTheSurvey) {
    tempdir::TempDir dir;
    fixture::Song song;
    // The surveyed module plays patterns 0 and 3 of four, so 1 and 2 can go. The second version
    // plays all four and needs nothing, the third plays only pattern 2 and still needs korven.
    song.patternCount = 4;
    song.orders = {0, 3, 255};
    const fixture::Bytes surveyed = fixture::Build(song);
    song.orders = {0, 1, 2, 3, 255};
    const fixture::Bytes allUsed = fixture::Build(song);
    song.orders = {2, 255};
    song.title = "another song";
    const fixture::Bytes other = fixture::Build(song);
    // What korven makes of the third version by itself. If it came out unchanged, "changed as it
    // now is" could not be told from "left alone", so the test stops in that case.
    const fixture::Bytes otherChanged = handlertest::RunOn(other, "other.it").after;
    ASSERT_NE(otherChanged, other);
    struct Change {
        fixture::Bytes bytes;
        bool inPlace;  // written into the same file, or a new file renamed over it
    };
    const std::map<std::string, Change> changes = {
        {"a.it", {allUsed, true}}, {"b.it", {allUsed, false}}, {"c.it", {other, true}}, {"d.it", {other, false}}};
    for (const auto& [name, change] : changes) fixture::Save(dir / name, surveyed);
    // This module has no unused pattern, so no change is made to it. The callback below takes the
    // line that names it as the signal to alter the other four.
    fixture::Save(dir / "done.it", allUsed);

    // Every change waits two seconds for its lock: time to change the
    // modules once the survey has written its records.
    surveytest::Launch launch = surveytest::Traced({"-e", "trace=flock", "-e", "inject=flock:delay_enter=2000000"});
    launch.onLine = [&](const std::string& line) {
        if (line.find("done.it") == std::string::npos) return;
        for (const auto& [name, change] : changes) {
            if (change.inPlace) {
                // Saving over the existing name keeps the same file with other contents, which the
                // survey has to notice and survey again.
                fixture::Save(dir / name, change.bytes);
            } else {
                fixture::Save(dir / ("new-" + name), change.bytes);
                // The rename swaps in a finished file in one step, so the name is never missing or
                // half written. The new file has its own identity, by which the survey knows that
                // it is not the one it looked at.
                fs::rename(dir / ("new-" + name), dir / name);
            }
        }
    };
    const surveytest::Outcome outcome = Survey({"--apply", "--json", "-j1", dir.Path().string()}, launch);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = ByPath(Records(outcome.out));
    ASSERT_EQ(records.size(), 5u) << outcome.out;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const json::Value& record = records.at(dir / name);
        const std::string reason = Text(record, "apply_reason");
        // b.it needs no change and d.it does, yet both must be skipped with the same reason and
        // keep the bytes they were given: the content of a replacing file plays no part.
        if (!change.inPlace) {
            EXPECT_EQ(Text(record, "applied"), "skipped") << reason;
            EXPECT_EQ(reason, "another file has its name now, not the file surveyed");
            EXPECT_EQ(fixture::Load(dir / name), change.bytes);
            continue;
        }
        EXPECT_NE(reason.find("changed after the survey"), std::string::npos) << reason;
        // a.it now plays all of its patterns and must stay as it is. c.it still has unused ones
        // and must end exactly as korven alone would leave the new content, not the surveyed one.
        if (change.bytes == allUsed) {
            EXPECT_EQ(Text(record, "applied"), "unchanged") << reason;
            EXPECT_EQ(fixture::Load(dir / name), allUsed);
        } else {
            EXPECT_EQ(Text(record, "applied"), "changed") << reason;
            EXPECT_EQ(fixture::Load(dir / name), otherChanged);
        }
    }
    const auto numbers = surveytest::SummaryNumbers(outcome.err);
    EXPECT_EQ(numbers.at("skipped"), 2u) << outcome.err;
}

// Ctrl-C during --apply: the korven run under way finishes, no other
// starts, every module is still listed, and the summary says so.
TEST(SurveyApply, CtrlCStartsNoFurtherChange) {
    tempdir::TempDir dir;
    fixture::Song gaps;
    gaps.patternCount = 4;
    gaps.orders = {0, 3, 255};
    const fixture::Bytes module = fixture::Build(gaps);
    for (const char* name : {"1.it", "2.it", "3.it"}) fixture::Save(dir / name, module);
    // Each change waits a second for its lock, long enough to press Ctrl-C
    // during one.
    surveytest::Launch launch = surveytest::Traced({"-e", "trace=flock", "-e", "inject=flock:delay_enter=1000000"});
    std::thread breaker;
    // The watching needs its own thread, because Survey comes back only when the program has
    // ended. The process number is captured by value, since the callback's parameter is gone once
    // it returns.
    launch.onStart = [&](pid_t strace) {
        breaker = std::thread([strace] {
            auto children = [](pid_t pid) {
                // Linux lists the direct children of a process's main thread in this file, parted
                // by blanks. If the process has ended the file can't be opened and the list comes
                // back empty, so the caller just tries again.
                std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
                std::vector<pid_t> pids;
                for (pid_t child; list >> child;) pids.push_back(child);
                return pids;
            };
            // The survey is strace's one child; once it has a second child
            // beside its worker, the first change is under way.
            for (int wait = 0; wait < 1000; ++wait) {
                const std::vector<pid_t> survey = children(strace);
                // With -j1 the survey has a single worker, so a second child can only be the
                // korven run. The delay at the lock keeps that run alive much longer than the
                // pause between two looks.
                if (!survey.empty() && children(survey[0]).size() >= 2) {
                    ::kill(survey[0], SIGINT);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    };
    const surveytest::Outcome outcome = Survey({"--apply", "--json", "-j1", dir.Path().string()}, launch);
    // The thread must be joined before its object goes out of scope, or the program would be
    // terminated.
    breaker.join();
    // 130 is the shell's usual number for a run ended by Ctrl-C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(outcome.status, 130) << outcome.err;
    const auto records = Records(outcome.out);
    ASSERT_EQ(records.size(), 3u) << outcome.out;
    unsigned changed = 0, left = 0;
    for (const json::Value& record : records) {
        const std::string path = Text(record, "path");
        if (Text(record, "applied") == "changed") {
            ++changed;
            EXPECT_NE(fixture::Load(path), module) << path;
        } else {
            ++left;
            EXPECT_EQ(Text(record, "applied"), "unchanged") << path;
            EXPECT_EQ(Text(record, "apply_reason"), "the survey was interrupted before korven ran on it");
            EXPECT_EQ(fixture::Load(path), module) << path;
        }
    }
    // Exactly one, and not at most one: the run that was under way when the signal came has to
    // finish its module.
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(left, 2u);
    EXPECT_NE(outcome.err.find("Summary (interrupted by Ctrl-C)"), std::string::npos) << outcome.err;
}

// A worker that dies costs the survey one record, marked failed; the rest
// goes on.
TEST(SurveyRobustness, AWorkerThatDiesFailsOnlyItsModule) {
    // The signal goes only to the process that opens gaps.it. The other modules must still get the
    // status they have in an undisturbed run, so work is not lost along with the process that
    // died.
    Tree tree;
    const std::string victim = tree.root + "/it/gaps.it";
    // strace limits itself to calls on that name and delivers the signal at the openat call, so
    // the process dies at a known point without any change to the program.
    const surveytest::Launch launch =
        // The worker opens it by its name in its folder.
        surveytest::Traced({"-P", "gaps.it", "-e", "trace=openat", "-e", "inject=openat:signal=SIGSEGV"}, true);
    const surveytest::Outcome outcome = Survey({"--json", "-j2", tree.root}, launch);
    // A module whose check failed does not make the survey itself fail; the failure is told in its
    // record alone.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = Records(outcome.out);
    EXPECT_EQ(records.size(), tree.Modules().size());
    std::map<std::string, std::string> expected;
    for (const Entry* entry : tree.Modules()) expected[tree.root + "/" + entry->name] = entry->expected;
    for (const json::Value& record : records) {
        const std::string path = Text(record, "path");
        if (path == victim) {
            EXPECT_EQ(Text(record, "status"), "failed");
            EXPECT_EQ(Text(record, "reason"), "the check ended with signal 11 (Segmentation fault)");
        } else {
            EXPECT_EQ(Text(record, "status"), expected[path]) << path << ": " << Text(record, "reason");
        }
    }
}

// With standard output closed, no file the survey opens (its list of
// modules to change) takes the stream's number: the output fails, status
// 1, instead of filling that list with the records. Each file ends as it
// was or as korven alone leaves it (how far --apply gets before the
// failed output shows depends on how much was buffered).
TEST(SurveyRobustness, AClosedStandardOutputFailsTheOutputAlone) {
    Tree tree;
    const std::string alone = tree.Copy("alone");
    for (auto& [name, state] : surveytest::Snapshot(alone, false)) {
        if (state.type == 'f') Korven(alone, name);
    }
    // Together with the snapshot taken before the run, this gives the two states each file may end
    // in: untouched, or as korven leaves it.
    const auto changed = surveytest::Snapshot(alone);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--apply"}, std::vector<std::string>{"--apply", "--json"}}) {
        // The two runs need folders of different names, since each copy must go to a path that
        // does not exist yet.
        const std::string applied = tree.Copy(args.size() == 1 ? "table" : "json");
        const auto before = surveytest::Snapshot(applied);
        surveytest::Launch launch;
        launch.directory = applied;
        // The shell takes the last "sh" as its own name and the survey's command as "$@". It
        // closes standard output with >&- and then replaces itself through exec, so the status and
        // signal seen here are the survey's own.
        launch.prefix = {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"};
        const surveytest::Outcome outcome = Survey(args, launch);
        EXPECT_EQ(outcome.signal, 0) << outcome.err;
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        const auto after = surveytest::Snapshot(applied);
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [name, state] : after) {
            // Judged file by file, so a run that stopped halfway may leave a mixture. A file that
            // is neither the old nor the finished version, such as one cut off during writing,
            // fails.
            EXPECT_TRUE(state.bytes == before.at(name).bytes || state.bytes == changed.at(name).bytes) << name;
        }
    }
}

// Cut at every length, every module gets a record of its own, as korven
// would decide it.
TEST(SurveyRobustness, ModulesCutAtEveryLength) {
    tempdir::TempDir dir;
    std::vector<std::pair<std::string, fixture::Bytes>> cuts;
    for (fixture::Format format : {fixture::Format::Impulse, fixture::Format::Scream, fixture::Format::Extended}) {
        fixture::Song song;
        song.format = format;
        song.rows = 4;
        song.samples = 1;
        song.patternCount = 3;
        song.orders = {2, 0};
        // Only the formats with markers in their order list get the closing 255; in the others it
        // would be read as an ordinary entry.
        if (fixture::HasMarkers(format)) song.orders.push_back(255);
        const fixture::Bytes whole = fixture::Build(song);
        const std::string extension = fixture::NameOf(format);
        // Goes up byte by byte to length 400 and by 7 from there: 399, 400, 407, 414. The start of
        // the file, where the headers are, is covered fully, and the rest often enough.
        for (std::size_t length = 1; length <= whole.size(); length += length < 400 ? 1 : 7) {
            const std::string name = std::to_string(length) + "." + extension;
            cuts.emplace_back(name, fixture::Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
            fixture::Save(dir / name, cuts.back().second);
        }
    }
    surveytest::Launch launch;
    launch.directory = dir.Path().string();
    const surveytest::Outcome outcome = Survey({"--json"}, launch);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = ByPath(Records(outcome.out));
    tempdir::TempDir scratch;
    for (const auto& [name, bytes] : cuts) {
        // korven gets its own copy in a second folder, so the files the survey looked at are not
        // the ones being changed.
        fixture::Save(scratch / name, bytes);
        const run::Result korven = Korven(scratch.Path().string(), name);
        if (records.count(name) == 0) {
            // Not a module: too short for any signature.
            EXPECT_TRUE(korven.status == 100 || korven.status == 1) << name << ": " << korven.output;
            continue;
        }
        const std::string status = Text(records.at(name), "status");
        // Turns the record's status into the exit status korven should have: 0, 3 or 100. Any
        // other status gives -1, which no program can exit with, so a cut module marked as failed
        // makes the test fail and prints its reason.
        const int expected = status == "remove" || status == "nothing" ? 0 : status == "refused" ? 3
                             : status == "cut short" ? 100 : -1;
        EXPECT_EQ(korven.status, expected) << name << ": " << status << " " << Text(records.at(name), "reason")
                                           << "\n" << korven.output;
        ::unlink((scratch / name).c_str());
    }
}

// One call of the survey and what it should answer. An empty out or err matches any text, so it
// asks for nothing.
struct CommandLineCase {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected at the start of standard output
    std::string err;  // expected somewhere in standard error
};
// GoogleTest finds this function through the type's namespace and uses it to name the case in its
// messages, so it has to stay in the same namespace as the struct. Without it, a failure would
// show the struct's raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out) {
    *out << "korven-survey";
    for (const std::string& arg : c.args) *out << ' ' << arg;
}

class SurveyCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(SurveyCommandLine, StatusAndText) {
    const CommandLineCase& c = GetParam();
    tempdir::TempDir dir;
    // Takes the bytes of the first entry of the mixed tree, so that entry has to stay an .it
    // module. The empty link target does not matter, because no tree is made from these entries.
    fixture::Save(dir / "a.it", surveytest::MixedTree("")[0].bytes);
    surveytest::Launch launch;
    launch.directory = dir.Path().string();
    const surveytest::Outcome outcome = Survey(c.args, launch);
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.rfind(c.out, 0), 0u) << outcome.out;
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
}

// Status 2 stands for a wrong command line, and 1 for a path that could not be read while the
// others were still surveyed. The paths show how they were reached: found in the current folder
// they begin with "./", named on the command line they stay as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, SurveyCommandLine,
    ::testing::Values(CommandLineCase{{"--help"}, 0, "Usage: korven-survey [OPTION]... [PATH]...\n", ""},
                      CommandLineCase{{"-h"}, 0, "Usage: korven-survey", ""},
                      CommandLineCase{{"--version"}, 0, "korven-survey 1.01\n", ""},
                      CommandLineCase{{"--bogus"}, 2, "", "unknown option --bogus"},
                      CommandLineCase{{"-j", "0"}, 2, "", "number of jobs"},
                      CommandLineCase{{"--jobs=x"}, 2, "", "number of jobs"},
                      CommandLineCase{{"-j"}, 2, "", "needs a number"},
                      CommandLineCase{{"--json", "--tsv"}, 2, "", "cannot be given together"},
                      CommandLineCase{{"-j2", "--json"}, 0, "{\"path\":\"./a.it\"", ""},
                      CommandLineCase{{"--tsv", "--", "a.it"}, 0, "path\tformat", ""},
                      CommandLineCase{{"--json", "missing", "a.it"}, 1, "{\"path\":\"a.it\"",
                                      "cannot read missing: No such file or directory"}));

// The help's first lines name every format the survey reads.
TEST(SurveyHelp, NamesEveryFormat) {
    const surveytest::Outcome outcome = Survey({"--help"});
    // Takes the text before the first blank line. A format mentioned only further down in the help
    // therefore does not count.
    const std::string lead = outcome.out.substr(0, outcome.out.find("\n\n"));
    for (const fixture::Format format : fixture::kAllFormats) {
        std::string name = fixture::NameOf(format);
        // The step through unsigned char is needed because toupper is undefined for negative
        // values, which a plain char can have.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(lead.find(name), std::string::npos) << name << " in:\n" << lead;
    }
}

TEST(SurveyWalk, AFolderThatCannotBeListedIsReportedAndTheRestSurveyed) {
    // Root may read a folder whatever its mode, so the error this test waits for would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    tempdir::TempDir dir;
    fs::create_directories(dir / "shut");
    fixture::Save(dir / "a.it", surveytest::MixedTree("")[0].bytes);
    ::chmod((dir / "shut").c_str(), 0);
    // The folder's mode is taken away just before this run and given back right after it, ahead of
    // all checks, so that a failed check can't leave a folder that the clean-up is unable to
    // enter.
    const surveytest::Outcome outcome = Survey({"--json", dir.Path().string()});
    ::chmod((dir / "shut").c_str(), 0755);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cannot read " + dir / "shut"), std::string::npos) << outcome.err;
    EXPECT_EQ(Records(outcome.out).size(), 1u);
}

// ---- the record's texts -----------------------------------------------------

class JsonStrings : public ::testing::TestWithParam<std::string> {};

// Whatever the bytes, the JSON string parses and gives them back.
TEST_P(JsonStrings, ParseBackToTheSameBytes) {
    const std::string bytes = GetParam();
    const std::string literal = korven::survey::JsonString(bytes);
    json::Value value;
    std::string error;
    ASSERT_TRUE(json::Parse(literal, value, error)) << error << ": " << literal;
    EXPECT_EQ(value.text, bytes) << literal;
    // The escape must appear exactly when the bytes are not valid UTF-8, so the validity check and
    // the writer can't drift apart.
    EXPECT_EQ(korven::survey::IsUtf8(bytes), literal.find("\\udc") == std::string::npos) << literal;
}

// The later cases are each invalid in their own way: a stray byte, sequences cut short, an
// overlong form (c0 af), a surrogate (ed a0 80), a value past U+10FFFF (f4 90 80 80) and bare
// continuation bytes. The last, ed b2 80, would decode to U+DC80, the very code that stands for a
// lone byte 80, so it must be escaped byte by byte to come back right.
INSTANTIATE_TEST_SUITE_P(Cases, JsonStrings,
                         ::testing::Values("", "plain.it", "\"quote\" and \\", "tab\tline\nreturn\r",
                                           std::string("\x00\x01\x1f\x7f", 4), "\xc3\xbc \xe2\x99\xaa \xf0\x9f\x8e\xb5",
                                           "\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                           "\xe2\x99", "\x80\xbf", "\xed\xb2\x80"));

TEST(RecordTexts, TitlesShowAsTheReportDoes) {
    using korven::survey::Shown;
    EXPECT_EQ(Shown(std::string("song\0\0\0", 7)), "song");
    // Blanks at the end go, while those at the front and between words stay, as titles are often
    // laid out with them.
    EXPECT_EQ(Shown("  two  words   "), "  two  words");
    // The bytes are read as code page 437, where even control codes have a picture: 01 is a
    // smiling face, 0d a note and e1 a sharp s. ff is a no-break space there and is dropped as a
    // blank at the end.
    EXPECT_EQ(Shown(std::string("\x01\x0d\xe1\xff", 4)), "\u263a\u266a\u00df");
    // A zero byte inside the title becomes a blank, unlike those at the end. The explicit length
    // is needed, since the literal would otherwise stop at the zero.
    EXPECT_EQ(Shown(std::string("a\0b", 3)), "a b");
}

TEST(RecordTexts, PrintableEscapesWhatATerminalWouldObey) {
    using korven::survey::Printable;
    EXPECT_EQ(Printable("a\nb\tc"), "a\\nb\\tc");
    // The escape byte is what makes a terminal act on a sequence. Once it is written out as \x1b,
    // the rest is harmless text and can stay.
    EXPECT_EQ(Printable("\x1b[31m"), "\\x1b[31m");
    EXPECT_EQ(Printable("\xc3\xbc\xff"), "\xc3\xbc\\xff");
}

TEST(RecordTexts, PackedRecordsComeBackWhole) {
    korven::survey::Record record;
    // Nine bytes with a zero in the middle and one that is not UTF-8: packing has to carry the
    // length, since a string that ended at the zero would come back as "odd".
    record.path = std::string("odd\0name\xff", 9);
    record.format = "xm";
    record.title = "t";
    record.tracker = "FastTracker v2.00";
    record.counted = true;
    record.orders = 300;
    record.patternsStored = 256;
    record.patternsUsed = 1;
    record.patternsRemoved = 255;
    record.entriesRenumbered = 7;
    // Needs 41 bits, so a field packed in 32 would lose it. The 300 orders and 256 patterns do the
    // same for fields of a single byte.
    record.bytesSaved = std::uint64_t{1} << 40;
    record.patternsKept = 3;
    record.keptReason = "libopenmpt's loudness follows the channels it reaches";
    record.status = korven::survey::Status::Remove;
    record.applied = korven::survey::Applied::Failed;
    record.applyReason = "Runtime error 101 at 0002:0001.";
    korven::survey::Record back;
    ASSERT_TRUE(korven::survey::Unpack(korven::survey::Pack(record), back));
    // The two records are compared through their JSON lines, so a field that the line does not
    // show is not covered by this check.
    EXPECT_EQ(korven::survey::JsonLine(back, true), korven::survey::JsonLine(record, true));
    // A record that breaks off after 20 bytes must be turned down and not accepted half filled.
    EXPECT_FALSE(korven::survey::Unpack(korven::survey::Pack(record).substr(0, 20), back));
}

}  // namespace

namespace {

// Unused patterns kept for what players derive from them have a field of
// their own, with the reason; they are not counted as removed.
TEST(SurveyOutput, PatternsKeptForPlayersHaveTheirOwnField) {
    tempdir::TempDir dir;
    fixture::Song song;
    song.format = fixture::Format::Impulse;
    // Patterns 0 and 1 are played, 2 and 3 are not. Pattern 2 has twelve channels and is kept for
    // that, so only pattern 3 goes: two used, one kept and one removed make up the four stored.
    song.orders = {0, 1, 255};
    song.patternCount = 4;
    song.channelsOf = {{2, 12}};  // wider than the played patterns
    song.createdWith = 0x0214;    // as ModPlug Tracker saved it
    song.compatibleWith = 0x0202;
    fixture::Save(dir / "wide.it", fixture::Build(song));
    const surveytest::Outcome outcome = Survey({"--json", dir.Path().string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<json::Value> records = Records(outcome.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Count(records[0], "patterns_removed"), 1u);
    EXPECT_EQ(Count(records[0], "patterns_used"), 2u);
    EXPECT_EQ(Count(records[0], "patterns_kept"), 1u);
    EXPECT_EQ(Text(records[0], "kept_reason"), "libopenmpt's loudness follows the channels it reaches");
}

}  // namespace
