// How korven reads its command line into settings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shell/options.h"

namespace {

using korven::Asked;

// Runs argument lists through ReadCommandLine and compares the settings that come back with a
// table of expectations. Each row is input and answer in one: the arguments and the existing names
// go in, the remaining fields must come out. Whether a name exists is answered from the row
// itself, so the rows need no files on disk. A separate test walks the program's own option rows
// and checks that they are filled in and distinct.
struct Line {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    std::vector<std::string> arguments;
    std::set<std::string> existing;  // names something has
    Asked asked;
    // In the order given. Names around a question are still expected, as in "a.it -h b.it", but a
    // name after an unknown option is not: "-x a.it" leaves this empty.
    std::vector<std::string> modules;
    // The flags are filled by position and default to false, so a row may stop early, but one that
    // sets shrink must spell out the two before it.
    bool dryRun = false;
    bool preserve = false;
    bool shrink = false;
    // The option at fault alone: "-nx" gives "-x", with dryRun already set by the n before it. A
    // long one is kept whole, value included.
    std::string unknown = {};
};
// Must stay in Line's namespace, where googletest looks it up; otherwise failures print the row's
// raw bytes.
void PrintTo(const Line& line, std::ostream* out) { *out << line.label; }

class CommandLines : public ::testing::TestWithParam<Line> {};

TEST_P(CommandLines, ResolveIntoSettings) {
    const Line& line = GetParam();
    // The callback settles the lone-argument case: "--help" by itself is a module when the row
    // lists it as existing, and a question when it does not.
    const korven::Settings settings = korven::ReadCommandLine(
        line.arguments, [&line](const std::string& name) { return line.existing.count(name) > 0; });
    EXPECT_EQ(settings.asked, line.asked);
    EXPECT_EQ(settings.modules, line.modules);
    EXPECT_EQ(settings.options.dryRun, line.dryRun);
    EXPECT_EQ(settings.options.preserve, line.preserve);
    EXPECT_EQ(settings.options.shrink, line.shrink);
    EXPECT_EQ(settings.unknownOption, line.unknown);
}

// Also expected for an empty command line and for options alone, so it does not promise that
// modules holds anything.
const Asked kModules = Asked::kModules;

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLines,
    ::testing::Values(
        Line{"nothing", {}, {}, kModules, {}},
        Line{"one_module", {"a.it"}, {}, kModules, {"a.it"}},
        Line{"several_modules", {"a.it", "b.s3m", "c.xm"}, {}, kModules, {"a.it", "b.s3m", "c.xm"}},
        Line{"dry_run_short", {"-n", "a.it"}, {}, kModules, {"a.it"}, true},
        Line{"dry_run_long", {"--dry-run", "a.it"}, {}, kModules, {"a.it"}, true},
        Line{"preserve_short", {"-p", "a.it"}, {}, kModules, {"a.it"}, false, true},
        Line{"preserve_long", {"--preserve", "a.it"}, {}, kModules, {"a.it"}, false, true},
        Line{"shrink", {"--shrink", "a.it"}, {}, kModules, {"a.it"}, false, false, true},
        Line{"joined_shorts", {"-np", "a.it"}, {}, kModules, {"a.it"}, true, true},
        Line{"options_among_modules", {"a.it", "-p", "b.it"}, {}, kModules, {"a.it", "b.it"}, false, true},
        Line{"all_three", {"-n", "--preserve", "--shrink", "a.it"}, {}, kModules, {"a.it"}, true, true, true},
        Line{"dashes_end_options", {"--", "-n", "--help"}, {}, kModules, {"-n", "--help"}},
        Line{"options_before_dashes", {"-n", "--", "-p"}, {}, kModules, {"-p"}, true},
        Line{"second_dashes_is_a_module", {"--", "--"}, {}, kModules, {"--"}},
        Line{"lone_dash_is_a_module", {"-"}, {}, kModules, {"-"}},
        Line{"dot_slash_reaches_a_dash_name", {"./-n"}, {}, kModules, {"./-n"}},
        Line{"options_alone", {"-n"}, {}, kModules, {}, true},
        Line{"help", {"--help"}, {}, Asked::kHelp, {}},
        Line{"help_short", {"-h"}, {}, Asked::kHelp, {}},
        Line{"version", {"--version"}, {}, Asked::kVersion, {}},
        Line{"version_short", {"-V"}, {}, Asked::kVersion, {}},
        Line{"help_among_modules", {"a.it", "-h", "b.it"}, {}, Asked::kHelp, {"a.it", "b.it"}},
        Line{"first_question_counts", {"-V", "-h"}, {}, Asked::kVersion, {}},
        Line{"help_after_dashes_is_a_module", {"a.it", "--", "--help"}, {}, kModules, {"a.it", "--help"}},
        Line{"unknown_short", {"-x", "a.it"}, {}, Asked::kUnknownOption, {}, false, false, false, "-x"},
        Line{"unknown_in_a_join", {"-nx", "a.it"}, {}, Asked::kUnknownOption, {}, true, false, false, "-x"},
        Line{"unknown_long", {"--frob"}, {}, Asked::kUnknownOption, {}, false, false, false, "--frob"},
        Line{"long_with_a_value", {"--preserve=yes"}, {}, Asked::kUnknownOption, {}, false, false, false,
             "--preserve=yes"},
        Line{"unknown_after_dashes_is_a_module", {"--", "-x"}, {}, kModules, {"-x"}},
        // A lone argument that names a file is that file, as always.
        Line{"lone_help_file", {"--help"}, {"--help"}, kModules, {"--help"}},
        Line{"lone_option_file", {"-n"}, {"-n"}, kModules, {"-n"}},
        Line{"lone_unknown_file", {"-x"}, {"-x"}, kModules, {"-x"}},
        // With anything beside it, an option is an option.
        Line{"help_file_among_others", {"--help", "a.it"}, {"--help"}, Asked::kHelp, {"a.it"}},
        Line{"dry_run_file_among_others", {"-n", "a.it"}, {"-n"}, kModules, {"a.it"}, true}),
    [](const ::testing::TestParamInfo<Line>& info) { return std::string(info.param.label); });

TEST(OptionRows, EveryRowHasALongNameAndHelp) {
    std::set<std::string> names;
    for (const korven::OptionRow& row : korven::OptionRows()) {
        EXPECT_FALSE(row.longName.empty());
        EXPECT_FALSE(row.help.empty()) << row.longName;
        // The insert reports false for a name already in the set, so the second of two rows
        // sharing a long name fails.
        EXPECT_TRUE(names.insert(std::string(row.longName)).second) << row.longName;
    }
}

}  // namespace
