// corpus_survey CACHE: korven-survey --json over the real modules of the
// corpus cache: every module gets one JSON Lines record with every field,
// and each record says what korven then does with a copy of the module.
// Exit 77 (skipped) when the corpus could not be fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/run.h"
#include "support/tempdir.h"
#include "survey/survey_support.h"

namespace {

namespace fs = std::filesystem;

// Set by main before the tests run.
fs::path cache;

// The path must have an extension, since substr(1) throws on an empty one. "SONG.IT" gives "it".
std::string Extension(const fs::path& path) {
    std::string extension = path.extension().string().substr(1);
    std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
    return extension;
}

TEST(SurveyCorpus, EveryModuleHasARecordWithEveryField) {
    const fs::path modules = cache / "modules";
    std::set<std::string> expected;
    for (const auto& entry : fs::directory_iterator(modules)) expected.insert(entry.path().string());
    // With no modules the loop below would check nothing and the test would pass.
    ASSERT_FALSE(expected.empty());

    const surveytest::Outcome outcome = surveytest::Survey({"--json", modules.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = surveytest::Records(outcome.out);
    // The count catches a module recorded twice, which the comparison of path sets at the end
    // cannot see; that one catches a missing or foreign path.
    EXPECT_EQ(records.size(), expected.size());

    const std::set<std::string> strings = {"path", "format", "title", "tracker", "status", "reason", "kept_reason"};
    const std::set<std::string> counts = {"orders", "patterns_stored", "patterns_used", "patterns_removed",
                                          "entries_renumbered", "bytes_saved", "bytes_orphaned",
                                          "patterns_kept"};
    const std::set<std::string> statuses = {"remove", "nothing", "refused", "cut short", "failed"};
    std::set<std::string> seen;
    tempdir::TempDir scratch;
    for (const json::Value& record : records) {
        std::set<std::string> fields;
        fields.insert(record.keys.begin(), record.keys.end());
        std::set<std::string> wanted = strings;
        wanted.insert(counts.begin(), counts.end());
        wanted.insert("writable");
        wanted.insert("cuts_withheld");
        // Compared as whole sets, so an unexpected field fails the test just as a missing one
        // does, whatever their order.
        EXPECT_EQ(fields, wanted);
        for (const std::string& name : strings) {
            ASSERT_NE(record.Find(name), nullptr) << name;
            EXPECT_EQ(record.Find(name)->type, json::Value::Type::String) << name;
        }
        const std::string path = record.Find("path")->text;
        const std::string status = record.Find("status")->text;
        SCOPED_TRACE(path);
        seen.insert(path);
        EXPECT_EQ(statuses.count(status), 1u) << status;
        EXPECT_EQ(record.Find("format")->text, Extension(path));
        // Only these two statuses mean the module was worked out to the end. For them every count
        // must be an unsigned number; for the others it must be null, so a refused module cannot
        // pass with a count of 0.
        const bool decided = status == "remove" || status == "nothing";
        for (const std::string& name : counts) {
            ASSERT_NE(record.Find(name), nullptr) << name;
            EXPECT_TRUE(decided ? record.Find(name)->IsUnsigned() : record.Find(name)->type == json::Value::Type::Null)
                << name;
        }

        // What korven does with a copy.
        const std::string copy = scratch / ("song." + Extension(path));
        // Modules with the same extension share one copy name, so each copy overwrites the one
        // before. korven works on the copy and the cached corpus stays as it was.
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        const run::Result korven = run::Plain({copy});
        if (decided) {
            EXPECT_EQ(korven.status, 0) << korven.output;
            // The number korven reports for the copy must match the survey's forecast for the
            // original.
            EXPECT_EQ(surveytest::ReportedCount(korven.output), static_cast<long>(record.Find("patterns_removed")->Unsigned()))
                << korven.output;
        } else {
            // An undecided module must make korven fail in the matching way: "refused" expects
            // exit status 3, "cut short" 100 and "failed" 1.
            EXPECT_EQ(korven.status, status == "refused" ? 3 : status == "cut short" ? 100 : 1) << korven.output;
        }
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already taken its own flags out of argv, so exactly the cache path should
    // remain.
    if (argc != 2) {
        std::fprintf(stderr, "usage: corpus_survey CACHE\n");
        return 2;
    }
    cache = argv[1];
    // The "unreachable" mark wins even if "complete" is there too. A cache folder that does not
    // exist has no "complete" and is skipped as well.
    if (fs::exists(cache / "unreachable") || !fs::exists(cache / "complete")) {
        std::printf("skipped: the corpus could not be fetched\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
