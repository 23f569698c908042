// The program with pipes for input and output: the texts of every way out,
// their exit statuses, and files that detection must leave alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "shell/common.h"
#include "support/oracle.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace {

using shelltest::kOpening;
using shelltest::OpeningFor;

// Compared byte for byte, so a change to the program's help must be made here in the same words.
// Two tests use it after kOpening: a command line without a module gives it with status 2, and
// --help or -h gives it with status 0. The text is the same on both ways out and the status alone
// tells them apart.
const std::string kHelp =
    "Back up your files first!!!!! (JUST IN CASE).\n"
    "I'm not responsible for any fucked up tunes by using this program.\n"
    "\n"
    "This program can't handle any Music Module Compressed ITs!\n"
    "\n"
    "When this program is done rearranging, you have to reload the song\n"
    "in Impulse Tracker, and then save it back to disk.\n"
    "All non-used patterns won't be saved.\n"
    "\n"
    "Email: korven@example.org\n"
    "HomeP: https://korven.example.org/\n"
    "\n"
    "Usage: korven [OPTION]... MODULE...\n"
    "\n"
    "  -n, --dry-run       report what would be done, write nothing\n"
    "  -p, --preserve      keep the module's modification and access times\n"
    "      --shrink        rewrite IT and S3M modules without the unused patterns' data\n"
    "  -h, --help          show this help and end\n"
    "  -V, --version       show the version and end\n"
    "      --              every argument after it is a module\n"
    "\n"
    "Exit status: 0 every module handled, 1 a file problem, 2 a wrong command\n"
    "line, 3 a module left as it was (\"Can't handle this module\"), 100 a module\n"
    "cut short, 101 a short write, other: the system's error number. With\n"
    "several modules, the status of the first that did not end with 0.\n"
    "Ctrl-C ends korven by the signal.\n"
    "\n";

TEST(PlainRun, NoModuleShowsHelpWithStatus2) {
    // The vectors are spelled out because a nested brace list has no type that auto could deduce.
    // An option alone, or "--" with nothing after it, still names no module, so these lines end
    // like the empty one.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-n"},
                             std::vector<std::string>{"-p", "--"}}) {
        run::Result result = run::Plain(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, kOpening + kHelp);
    }
}

// One row of the table of refusals. The argument comes from a function and not from a stored
// string because most rows need a path inside a scratch folder, which exists only once the test
// body runs.
struct Refusal {
    const char* label;
    std::function<std::string(tempdir::TempDir&)> make;  // returns the argument
    std::string message;                                  // after the opening; {} is the argument
    int status;
    std::string error;  // standard error after "korven: NAME: "; a location follows one that ends in ':'
};
// GoogleTest finds this through the type's namespace and prints the label for a failing row
// instead of the raw bytes of the struct.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.label; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, EndWithTheirMessageAndStatus) {
    tempdir::TempDir dir;
    // Makes the file, if the row has one, before the program starts. The folder is declared above
    // and so outlives the run.
    std::string argument = GetParam().make(dir);
    run::Options options;
    // Opening a FIFO that has no writer for reading blocks, so a program that opened before
    // checking the file type would hang on the "fifo" row. The limit is there for such a run.
    options.timeoutMs = 5000;
    run::Result result = run::Plain({argument}, options);
    std::string message = GetParam().message;
    // Puts the argument in place of the first {} and leaves texts without one as they are: "Can't
    // open {}\n" with /dev/null becomes "Can't open /dev/null\n".
    if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, argument);
    EXPECT_EQ(result.status, GetParam().status);
    const std::string opening = OpeningFor(argument);
    // The last character picks the comparison. A text ending in ':' is compared as a prefix, while
    // one ending in a line end has to be the whole output. A row's message must not be empty, or
    // back() has nothing to read.
    if (message.back() == ':') {  // a fatal report: the location follows
        // An output shorter than the prefix makes substr return what there is, so the comparison
        // fails instead of throwing.
        EXPECT_EQ(result.output.substr(0, opening.size() + message.size()), opening + message);
    } else {
        EXPECT_EQ(result.output, opening + message);
    }
    // One line on standard error names the module and says what happened.
    const std::string error = "korven: " + argument + ": " + GetParam().error;
    EXPECT_EQ(result.errors.substr(0, error.size()), error);
    // Together with the prefix above and the check of the last character below, this pins the
    // whole line. If the expected error ends in a line end, that is the single one allowed and
    // also the last character, so nothing can follow it.
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    EXPECT_EQ(result.errors.back(), '\n');
}

// Returns the path it wrote to, so that a table row can create its file and name it as the
// argument in one expression.
std::string WriteFile(tempdir::TempDir& dir, const std::string& name, const fixture::Bytes& bytes) {
    fixture::Save(dir / name, bytes);
    return dir / name;
}

// Gives a file of 'x' bytes with the text laid over it from offset at. The text has to fit, at +
// text.size() <= size, because the copy does not grow the vector. The tightest call is 40 bytes
// with "SCRM" at 36, which ends exactly at the end. An empty text leaves nothing but filler.
fixture::Bytes Filled(std::size_t size, const std::string& text, std::size_t at) {
    fixture::Bytes bytes(size, 'x');
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// Each row becomes a test named after its label, so labels must be unique and keep to letters,
// digits and underscores. The rows go from paths that cannot be opened as a module, through
// signatures that are misplaced or misspelt, to files with a valid signature that end too early.
// The 191 bytes are one short of an Impulse Tracker header.
INSTANTIATE_TEST_SUITE_P(
    WaysOut, Refusals,
    ::testing::Values(
        Refusal{"missing", [](tempdir::TempDir& d) { return d / "no such.it"; }, "Can't open {}\n", 1, "Can't open: No such file or directory\n"},
        Refusal{"directory", [](tempdir::TempDir& d) { return d.Path().string(); }, "Can't open {}\n", 1, "Can't open: Is a directory\n"},
        Refusal{"fifo",
                [](tempdir::TempDir& d) {
                    ::mkfifo((d / "pipe.it").c_str(), 0644);
                    return d / "pipe.it";
                },
                "Can't open {}\n", 1, "Can't open: not a regular file\n"},
        Refusal{"device", [](tempdir::TempDir&) { return std::string("/dev/null"); }, "Can't open {}\n", 1, "Can't open: not a regular file\n"},
        Refusal{"read_only",
                [](tempdir::TempDir& d) {
                    // The content is a module that a run handles with status 0, which leaves the
                    // file mode as the reason for the refusal. Mode bits do not hold back root, so
                    // this row needs an ordinary user.
                    std::string path = WriteFile(d, "ro.it", shelltest::EmptyImpulse());
                    ::chmod(path.c_str(), 0444);
                    return path;
                },
                "Can't open {}\n", 1, "Can't open: Permission denied\n"},
        Refusal{"short_191", [](tempdir::TempDir& d) { return WriteFile(d, "short.it", Filled(191, "IMPM", 0)); },
                "Runtime error 100 at 0007:", 100, "Runtime error 100 at 0007:"},
        Refusal{"unknown", [](tempdir::TempDir& d) { return WriteFile(d, "x.bin", Filled(400, "", 0)); },
                "Can't recognize format\n", 1, "Can't recognize format\n"},
        Refusal{"lower_case_it", [](tempdir::TempDir& d) { return WriteFile(d, "l.it", Filled(400, "impm", 0)); },
                "Can't recognize format\n", 1, "Can't recognize format\n"},
        Refusal{"impm_elsewhere", [](tempdir::TempDir& d) { return WriteFile(d, "e.it", Filled(400, "IMPM", 1)); },
                "Can't recognize format\n", 1, "Can't recognize format\n"},
        Refusal{"scrm_at_0", [](tempdir::TempDir& d) { return WriteFile(d, "s.s3m", Filled(400, "SCRM", 0)); },
                "Can't recognize format\n", 1, "Can't recognize format\n"},
        Refusal{"xm_without_blank",
                [](tempdir::TempDir& d) { return WriteFile(d, "x.xm", Filled(400, "Extended Module:x", 0)); },
                "Can't recognize format\n", 1, "Can't recognize format\n"},
        Refusal{"short_xm",
                [](tempdir::TempDir& d) { return WriteFile(d, "x.xm", Filled(60, "Extended Module: ", 0)); },
                "Runtime error 100 at 0007:", 100, "Runtime error 100 at 0007:"}),
    [](const auto& info) { return std::string(info.param.label); });

// Detection looks at the bytes a file has. A signature in a file too short
// for its format's header is a module cut short; a file without one is no
// module, however short; a short module is a module.
enum class Match { Exact, Prefix, Ending };

// One file for the detection test. The bytes can be stored directly, unlike the argument of a
// Refusal, because they do not depend on the scratch folder.
struct Detected {
    const char* label;
    fixture::Bytes bytes;
    int status;
    std::string text;  // the output after the opening, or its start or end
    // Exact suits a refusal, whose output is known in full. Prefix is for fatal reports, where a
    // location follows, and Ending for successful runs, where the module's report comes before the
    // lines of interest.
    Match match = Match::Exact;
};
void PrintTo(const Detected& d, std::ostream* out) { *out << d.label; }

// Repeats the 37-byte line and cuts it at the size asked for: 150 bytes are four whole lines and
// "Gr". The modulo starts the line again each time it has been used up.
fixture::Bytes Text(std::size_t size) {
    const std::string line = "Greetings to everyone in the scene!\r\n";
    fixture::Bytes bytes;
    while (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>(line[bytes.size() % line.size()]));
    return bytes;
}

// A Scream Tracker module whose pattern 1 is in no order, so a run has one pattern to remove. The
// type byte at offset 29 is overwritten after the build, so the modules for 16 and 17 differ in
// that byte alone and the outcome depends on it.
fixture::Bytes Scream(std::uint8_t fileType) {
    fixture::Song song;
    song.format = fixture::Format::Scream;
    song.orders = {0, 2, 255};
    song.patternCount = 3;
    fixture::Bytes bytes = fixture::Build(song);
    bytes[29] = fileType;
    return bytes;
}

// Header size 21 (one order entry), two patterns of no data, no instruments.
fixture::Bytes ShortExtended() {
    fixture::Song song;
    song.format = fixture::Format::Extended;
    // The header size counts its own four bytes: 20 bytes of fixed fields and one order. With the
    // 60 bytes before it and two pattern headers of 9 bytes each, the file comes to 60 + 21 + 18 =
    // 99 bytes. The one order names pattern 0, which leaves pattern 1 to be removed.
    song.headerSize = 21;
    song.orders = {0};
    song.patternCount = 2;
    song.packedSizeOf = {{0, 0}, {1, 0}};
    song.samples = 0;
    return fixture::Build(song);
}

// No instruments and one pattern of 64 empty rows, unpadded.
fixture::Bytes ShortScream() {
    fixture::Song song;
    song.format = fixture::Format::Scream;
    song.orders = {0, 255};
    song.patternCount = 1;
    song.samples = 0;
    fixture::Bytes bytes = fixture::Build(song);
    // Pattern pointers follow the 96-byte header and the two orders, as there are no instruments,
    // and they count in units of 16 bytes. The table ends at 100, so the pattern starts at the
    // next multiple of 16: the pointer is 7 and the offset 112.
    const std::size_t pattern = 16 * std::size_t{fixture::Read16(bytes, 96 + 2)};
    // Drops whatever the builder put from the pattern's start on, so that the bytes below are the
    // entire rest of the file.
    bytes.resize(pattern);
    // The packed length is a little-endian 16-bit number that includes its own two bytes: 2 + 64 =
    // 66, so the high byte after it is 0.
    bytes.push_back(2 + 64);
    bytes.push_back(0);
    // Adds 64 zero bytes, each of which ends one empty row. The file then ends at 112 + 66 = 178
    // without padding.
    bytes.resize(pattern + 2 + 64, 0);
    return bytes;
}

class Detection : public ::testing::TestWithParam<Detected> {};

TEST_P(Detection, StatusAndText) {
    const Detected& d = GetParam();
    tempdir::TempDir dir;
    // All rows use the same file name, whatever their format, so the outcome cannot come from the
    // extension.
    const std::string path = WriteFile(dir, "file.mod", d.bytes);
    run::Result result = run::Plain({path});
    EXPECT_EQ(result.status, d.status) << result.output;
    // An Ending row is compared without the opening, since the report's earlier lines stand
    // between the two.
    const std::string expected = d.match == Match::Ending ? d.text : OpeningFor(path) + d.text;
    switch (d.match) {
        case Match::Exact: EXPECT_EQ(result.output, expected); break;
        case Match::Prefix: EXPECT_EQ(result.output.substr(0, expected.size()), expected); break;
        case Match::Ending:
            // Has to stop the test when it fails: the subtraction below is unsigned and would wrap
            // round, and substr throws for a start beyond the end.
            ASSERT_GE(result.output.size(), expected.size()) << result.output;
            EXPECT_EQ(result.output.substr(result.output.size() - expected.size()), expected) << result.output;
            break;
    }
    const fixture::Bytes after = fixture::Load(path);
    // A run that did not succeed must leave the file identical to the byte. A successful one may
    // rewrite it, so there the module is judged by how it plays and not by its bytes.
    if (d.status != 0) {
        EXPECT_EQ(after, d.bytes);
    } else {
        // Looks at the input and not at the result, because equivalence to a module that players
        // refuse would prove nothing.
        EXPECT_TRUE(oracle::Refusals(d.bytes).empty());  // both players load it
        oracle::Verdict verdict = oracle::Equivalent(d.bytes, after);
        EXPECT_TRUE(verdict.equivalent) << verdict.report;
    }
}

const std::string kUnknown = "Can't recognize format\n";
// Stops at the colon because the digits after it depend on where the read failed. Rows with this
// text therefore use Match::Prefix, while kUnknown above carries its line end and is matched
// exactly.
const std::string kCutShort = "Runtime error 100 at 0007:";

// Pairs of rows mark the borders of detection. The Scream Tracker signature counts at offset 44 in
// 60 bytes but not at 36 in 40, and type 16 is taken where 17 is not. The last two rows show that
// a small file is still handled when its headers are complete.
INSTANTIATE_TEST_SUITE_P(
    Files, Detection,
    ::testing::Values(
        Detected{"empty", {}, 1, kUnknown}, Detected{"six_bytes", Text(6), 1, kUnknown},
        Detected{"text_150", Text(150), 1, kUnknown}, Detected{"text_300", Text(300), 1, kUnknown},
        Detected{"impm_100", Filled(100, "IMPM", 0), 100, kCutShort, Match::Prefix},
        Detected{"xm_signature_60", Filled(60, "Extended Module: ", 0), 100, kCutShort, Match::Prefix},
        Detected{"s3m_signature_60",
                 [] {
                     // The signature alone is not enough: the filler would leave 'x' in the type
                     // byte, so it is set to 16 as well. The file is then recognized, but its 60
                     // bytes end before the 96-byte header does.
                     fixture::Bytes bytes = Filled(60, "SCRM", 44);
                     bytes[29] = 16;
                     return bytes;
                 }(),
                 100, kCutShort, Match::Prefix},
        Detected{"s3m_signature_40", Filled(40, "SCRM", 36), 1, kUnknown},  // no room for it at 44
        Detected{"s3m_type_16", Scream(16), 0,
                 "1 patterns killed.\nNow reload this song in Scream Tracker and save it again!\n\n", Match::Ending},
        Detected{"s3m_type_17", Scream(17), 1, kUnknown},
        Detected{"xm_99_bytes", ShortExtended(), 0, "1 patterns killed\n", Match::Ending},
        Detected{"s3m_178_bytes", ShortScream(), 0, "FP : 100\nNo patterns removed...they are all used!\n\n",
                 Match::Ending}),
    [](const auto& info) { return std::string(info.param.label); });

// Guards the table above. If the builder began to pad its modules, those rows could still pass but
// would no longer test files this short.
TEST(Detection, TheShortModulesAreAsShortAsTheyShouldBe) {
    EXPECT_EQ(ShortExtended().size(), 99u);
    EXPECT_EQ(ShortScream().size(), 178u);
}

// A fatal report names the failing call site; the rest of the line is fixed.
TEST(PlainRun, ShortFileReportsTheReadThatFailed) {
    tempdir::TempDir dir;
    std::string path = WriteFile(dir, "short.it", Filled(191, "IMPM", 0));
    run::Result result = run::Plain({path});
    EXPECT_EQ(result.status, 100);
    // The location has four characters, so the length is fixed whatever the digits are. The zeros
    // are placeholders that are counted and not compared. Stopping here on failure also keeps the
    // index size() - 2 below within the output.
    ASSERT_EQ(result.output.size(), OpeningFor(path).size() + std::string("Runtime error 100 at 0007:0000.\n").size());
    EXPECT_EQ(result.output.back(), '\n');
    EXPECT_EQ(result.output[result.output.size() - 2], '.');
}

TEST(PlainRun, DetectionNeverChangesTheFile) {
    tempdir::TempDir dir;
    // Two files with a signature but too few bytes and one of plain filler. The tables above check
    // statuses and texts, so this loop looks at the file alone.
    for (const auto& bytes : {Filled(191, "IMPM", 0), Filled(4000, "", 0), Filled(79, "Extended Module: ", 0)}) {
        std::string path = WriteFile(dir, "m.bin", bytes);
        run::Plain({path});
        EXPECT_EQ(fixture::Load(path), bytes);
    }
}

// The module is one that ends with status 0, the way out that brings up the key prompt on a
// terminal. Here the run must end by itself, both with the input left at its default and with an
// input set.
TEST(PlainRun, NoEscapeSequencesAndNoWaitingWithoutATerminal) {
    tempdir::TempDir dir;
    std::string path = WriteFile(dir, "song.it", shelltest::EmptyImpulse());
    for (bool withInput : {false, true}) {
        run::Options options;
        if (withInput) options.input = "";
        options.timeoutMs = 5000;
        run::Result result = run::Plain({path}, options);
        EXPECT_EQ(result.status, 0);
        // ESC starts the sequences for colours, cursor moves and clearing alike, so one search
        // covers them all.
        EXPECT_EQ(result.output.find('\x1b'), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Press a key"), std::string::npos);
    }
}

// The program does run in a pseudo-terminal here, so TERM is what has to turn the sequences off.
// No module is given, which brings up the help, a text shown in colour on a capable terminal.
TEST(PlainRun, DumbTerminalCountsAsNone) {
    run::Options options;
    options.env["TERM"] = "dumb";
    run::Pty session({}, options);
    run::Result result = session.Finish();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos);
}

// Reads a whole file as text. It shares its name with the filler function above, and the argument
// type chooses between them. A file that cannot be opened gives an empty string, which the strace
// test below relies on to notice that no trace was written.
std::string Text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// ---- the argument as typed, and the options

fixture::Bytes SmallXm() {
    // The single order names pattern 1 and leaves pattern 0 unused, so a run has something to
    // remove and gets as far as the temporary file and the rename.
    fixture::Song song;
    song.format = fixture::Format::Extended;
    song.orders = {1};
    song.patternCount = 2;
    return fixture::Build(song);
}

struct Shown {
    const char* label;
    std::string name;   // the argument, in the scratch folder
    std::string shown;  // as the message shows it
};

// A name is the user's text: UTF-8 as typed, never a control character or
// a stray byte, which are spelled out.
const Shown kNames[] = {
    {"utf8", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.it", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.it"},
    {"escape", "a\x1b[2Jb.it", "a\\x1b[2Jb.it"},
    {"bell_and_tab", "a\x07\tb.it", "a\\x07\\x09b.it"},
    {"delete", "a\x7f.it", "a\\x7f.it"},
    {"c1_control", "a\xc2\x9b" "1m.it", "a\\xc2\\x9b" "1m.it"},
    {"latin1_byte", "caf\xe9.it", "caf\\xe9.it"},
    {"cut_sequence", "a\xe2\x82.it", "a\\xe2\\x82.it"},
    {"right_to_left_override", "a\xe2\x80\xaeti.exe", "a\\xe2\\x80\\xaeti.exe"},
};

// No file is created, so each run ends at the failed open and the file system need not accept such
// names. Working inside the scratch folder lets the argument be the bare name. Valid UTF-8 is not
// enough to be shown as typed: \xe2\x80\xae encodes U+202E, which reverses the text after it, and
// is spelled out too.
TEST(PlainRun, TheArgumentIsShownAsTypedAndControlsSpelledOut) {
    for (const Shown& name : kNames) {
        tempdir::TempDir dir;
        run::Options options;
        options.directory = dir.Path().string();
        run::Result result = run::Plain({name.name}, options);
        EXPECT_EQ(result.status, 1) << name.label;
        EXPECT_EQ(result.output, OpeningFor(name.shown) + "Can't open " + name.shown + "\n") << name.label;
        EXPECT_EQ(result.errors, "korven: " + name.shown + ": Can't open: No such file or directory\n") << name.label;
    }
}

TEST(PlainRun, TemporaryFileAndRenameMessagesShowTheNameAsTyped) {
    const std::string name = "\xc3\xa9t\xc3\xa9\x1b.xm";
    const std::string shown = "\xc3\xa9t\xc3\xa9\\x1b";
    {
        // A name that leaves no room for the temporary one's longer ending.
        const std::string longer = "\xc3\xa9t\xc3\xa9\x1b" + std::string(246, 'x');
        // The accented letters take two bytes each, so the start is 6 bytes and the name 6 + 246 +
        // 3 = 255, the longest that common Linux file systems allow. The module can be saved, but
        // a name even one byte longer cannot be created.
        tempdir::TempDir dir;
        fixture::Save(dir / (longer + ".xm"), SmallXm());
        run::Options options;
        options.directory = dir.Path().string();
        run::Result result = run::Plain({longer + ".xm"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, OpeningFor(shown + std::string(246, 'x') + ".xm") + "Can't write temporary file " + shown +
                                     std::string(246, 'x') + ".XM_\n");
        // rfind with position 0 can match at the start alone, so this asks whether the line begins
        // with the text.
        EXPECT_EQ(result.errors.rfind("korven: " + shown + std::string(246, 'x') + ".xm: Can't write temporary file ", 0), 0u)
            << result.errors;
    }
    {
        tempdir::TempDir dir;
        fixture::Save(dir / name, SmallXm());
        run::Options options;
        options.directory = dir.Path().string();
        // The preloaded library makes the rename fail, a failure that is hard to bring about with
        // files alone. Its path is a macro that has to be defined when the test is compiled.
        options.env["LD_PRELOAD"] = KORVEN_FAIL_RENAME_LIBRARY;
        // AddressSanitizer refuses to start when another library is loaded ahead of its runtime,
        // which the preload causes. A build without the sanitizer ignores the variable.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        run::Result result = run::Plain({name}, options);
        EXPECT_EQ(result.status, 1);
        const std::string message = "Can't rename temporary file to " + shown + ".xm\n";
        ASSERT_GE(result.output.size(), message.size());
        EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
        EXPECT_EQ(result.errors.rfind("korven: " + shown + ".xm: Can't rename temporary file to ", 0), 0u) << result.errors;
    }
}

struct Asked {
    const char* argument;
    std::string output;
};

// Each run starts in an empty folder, because a file named like the option would be taken as the
// module instead, as the next test shows.
TEST(PlainRun, HelpAndVersionOptionsWhenNoFileHasTheirName) {
    const std::string version = std::string("korven ") + KORVEN_VERSION + "\n";
    // The banner is written out by hand in the shared header. This ties it to the version the
    // program is built with, so the two have to be raised together.
    EXPECT_NE(shelltest::kBannerLine.find(std::string("v") + KORVEN_VERSION), std::string::npos);
    for (const Asked& asked : {Asked{"--help", kOpening + kHelp}, Asked{"-h", kOpening + kHelp},
                               Asked{"--version", version}, Asked{"-V", version}}) {
        tempdir::TempDir dir;
        run::Options options;
        options.directory = dir.Path().string();
        run::Result result = run::Plain({asked.argument}, options);
        EXPECT_EQ(result.status, 0) << asked.argument;
        EXPECT_EQ(result.output, asked.output) << asked.argument;
    }
}

// Three kinds of entry bear an option's name: a module that can be handled, a file of no known
// format and a folder. The folder shows that existing is enough, since -h then fails to open as a
// module and brings up no help.
TEST(PlainRun, AFileNamedLikeAnOptionIsTakenAsTheModule) {
    tempdir::TempDir dir;
    fixture::Save(dir / "--help", shelltest::ImpulseWithUnusedPattern());
    fixture::Save(dir / "-V", fixture::Bytes(400, 'x'));
    std::filesystem::create_directory(dir.Path() / "-h");
    run::Options options;
    options.directory = dir.Path().string();
    run::Result help = run::Plain({"--help"}, options);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Song Title : fixture song"), std::string::npos) << help.output;
    // The file differs from what was saved, so the run processed it and did not merely report on
    // it.
    EXPECT_NE(fixture::Load(dir / "--help"), shelltest::ImpulseWithUnusedPattern());
    run::Result version = run::Plain({"-V"}, options);
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.output, OpeningFor("-V") + "Can't recognize format\n");
    run::Result folder = run::Plain({"-h"}, options);
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.output, OpeningFor("-h") + "Can't open -h\n");
}

TEST(PlainRun, OptionsOnATerminalLeaveTheScreenAsItWas) {
    run::Pty session({"--version"});
    run::Result result = session.Finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.find("\x1b[2J"), std::string::npos);
    // Searches instead of comparing the whole output, because a terminal may turn the line end
    // into a carriage return and a line feed.
    EXPECT_NE(result.output.find(std::string("korven ") + KORVEN_VERSION), std::string::npos);
}

// ---- closed standard streams

// A standard stream the caller closed would be the number the module is
// opened on next, and the report would then go into the module. Whatever
// is closed, the module ends as a run with open streams leaves it.
TEST(PlainRun, ClosedStandardStreamsNeverReceiveTheReport) {
    const fixture::Bytes song = shelltest::ImpulseWithUnusedPattern();
    fixture::Bytes changed;
    {
        tempdir::TempDir alone;
        fixture::Save(alone / "m.it", song);
        // The reference is made with all streams open and in a folder of its own. Without a
        // successful run there is nothing to hold the others against, so the test stops here.
        ASSERT_EQ(run::Plain({alone / "m.it"}).status, 0);
        changed = fixture::Load(alone / "m.it");
    }
    // Cut inside its pattern table: a fatal end with the module open.
    const fixture::Bytes cut(song.begin(),
                             song.begin() + static_cast<std::ptrdiff_t>(fixture::it::LayoutOf(song).patternTable + 2));
    struct Module {
        const char* label;
        fixture::Bytes bytes;
        fixture::Bytes after;
    };
    // The first module is rewritten by a run, the second ends in a fatal error and must stay as it
    // was. Between them they cover a report and an error message that might land in the file.
    const Module modules[] = {{"changed", song, changed}, {"cut_short", cut, cut}};
    // Shell redirections that close standard input, output, error and then all three. A newly
    // opened file gets the lowest free number, so each case frees a different one for the module.
    for (const char* closing : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
        for (const Module& module : modules) {
            tempdir::TempDir dir;
            fixture::Save(dir / "m.it", module.bytes);
            run::Options options;
            options.directory = dir.Path().string();
            options.program = run::Shell(std::string("\"$KORVEN\" m.it ") + closing);
            // The result is not looked at, since the streams that would carry it may be closed.
            // The module's bytes and the number of files in the folder are the evidence.
            run::Plain({}, options);
            EXPECT_EQ(fixture::Load(dir / "m.it"), module.after) << module.label << " " << closing;
            std::size_t entries = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
                (void)entry;
                ++entries;
            }
            // The module must be alone in the folder, so a temporary file left behind fails the
            // test too.
            EXPECT_EQ(entries, 1u) << module.label << " " << closing;
        }
    }
}

// ---- one write per run

// Each run's whole output goes out in one write, whichever way the run ends;
// and a log has no window size to ask about.
TEST(PlainRun, EveryWayOutWritesItsOutputOnce) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
    // Lies outside the range of exit statuses, 0 to 255, so it cannot be mistaken for one.
    constexpr int kByInterrupt = -2;
    struct Traced {
        const char* label;
        std::string straceOptions;
        std::string arguments;
        int status;
    };
    // In the last case -P limits the trace to the named files. The signal is thus tied to the
    // first pread64 on the module and not to one made while libraries load. The output file is
    // named as well, or its writes would be missing from the trace and the count would be 0.
    const Traced cases[] = {
        {"report", "", "song.it", 0},
        {"fatal", "", "short.it", 100},
        {"refusal", "", "x.bin", 1},
        {"cannot_open", "", "missing.it", 1},
        {"usage", "", "", 2},
        {"help", "", "--help", 0},
        // Ctrl-C at the first read of the module, after the banner.
        {"user_break", "-P \"$PWD/song.it\" -P \"$PWD/out\" -e inject=pread64:signal=INT:when=1", "song.it", kByInterrupt},
    };
    for (const Traced& c : cases) {
        tempdir::TempDir dir;
        fixture::Save(dir / "song.it", shelltest::ImpulseWithUnusedPattern());
        fixture::Save(dir / "short.it", Filled(191, "IMPM", 0));
        fixture::Save(dir / "x.bin", Filled(400, "", 0));
        run::Options options;
        options.directory = dir.Path().string();
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak check cannot run under a tracer
        // The trace goes to its own file, which keeps it out of the output being counted. ioctl is
        // traced for the window size request, and signal=none keeps signal lines out of the log.
        options.program = run::Shell("/usr/bin/strace -qq -e trace=read,pread64,write,ioctl -e signal=none " +
                                     c.straceOptions + " -o trace \"$KORVEN\" " + c.arguments + " > out");
        run::Result result = run::Plain({}, options);
        const std::string log = Text(dir / "trace");
        // Tracing can be forbidden even where strace is installed, in containers for instance. The
        // trace is then empty and the case says nothing about the program.
        if (log.empty()) GTEST_SKIP() << "strace cannot trace here: " << result.output;
        if (c.status == kByInterrupt) {
            // Ended by the signal, which the shell reports as 128 + SIGINT.
            EXPECT_TRUE(result.signal == SIGINT || result.status == 128 + SIGINT) << result.status;
        } else {
            EXPECT_EQ(result.status, c.status) << c.label;
        }
        std::size_t writes = 0;
        // Counts calls on descriptor 1. Messages on standard error appear as write(2, and do not
        // match.
        for (std::size_t at = log.find("write(1,"); at != std::string::npos; at = log.find("write(1,", at + 1)) ++writes;
        EXPECT_EQ(writes, 1u) << c.label << "\n" << log;
        EXPECT_EQ(log.find("TIOCGWINSZ"), std::string::npos) << c.label << "\n" << log;
        if (c.status == kByInterrupt) {
            // The banner was due before the interrupted read, yet it arrives in the same single
            // write as the ^C, so the output is held back until the run ends.
            EXPECT_EQ(Text(dir / "out"), OpeningFor("song.it") + "^C\n");
        }
    }
}

// Runs that share a log never interleave their reports. The modules have
// many patterns, so that each run spends a while between its report's lines.
TEST(PlainRun, ParallelRunsIntoOneLogGiveWholeReports) {
    tempdir::TempDir dir;
    std::map<std::string, std::string> expected;  // title: the report
    for (int i = 1; i <= 24; ++i) {
        char title[16];
        // Two digits give each title exactly 7 characters, from "song 01" to "song 24". The log is
        // taken apart below by that length.
        std::snprintf(title, sizeof title, "song %02d", i);
        fixture::Song song;
        song.title = title;
        song.patternCount = 200;
        // Orders name the even patterns 0 to 198, so 100 of the 200 patterns are unused and have
        // to be removed. The 255 after the loop ends the order list.
        for (unsigned pattern = 0; pattern < song.patternCount; pattern += 2) {
            song.orders.push_back(static_cast<std::uint8_t>(pattern));
        }
        song.orders.push_back(255);
        const fixture::Bytes module = fixture::Build(song);
        // Alone, under the same name: the heading names it as typed.
        tempdir::TempDir alone;
        fixture::Save(alone / (std::string(title) + ".it"), module);
        run::Options by;
        by.directory = alone.Path().string();
        run::Result result = run::Plain({std::string(title) + ".it"}, by);
        ASSERT_EQ(result.status, 0);
        // The report of a run with the log to itself is the measure for the parallel ones.
        expected[title] = result.output;
        fixture::Save(dir / (std::string(title) + ".it"), module);
    }
    run::Options options;
    options.directory = dir.Path().string();
    // The names contain blanks, so they are passed on with NUL between them. xargs starts one run
    // per module and up to eight at a time, all writing to the same open log. Its status is that
    // of the pipeline and is not 0 if a run failed, so the check below covers all 24.
    options.program = run::Shell("printf '%s\\0' *.it | xargs -0 -n1 -P8 \"$KORVEN\" > log");
    run::Result result = run::Plain({}, options);
    ASSERT_EQ(result.status, 0) << result.output;

    const std::string log = Text(dir / "log");
    std::vector<std::string> reports;
    // Cuts the log at each banner, so a piece reaches from one banner up to the next and the last
    // one to the end of the log.
    for (std::size_t at = log.find(shelltest::kBannerLine); at != std::string::npos;) {
        std::size_t next = log.find(shelltest::kBannerLine, at + 1);
        reports.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(reports.size(), 24u);
    // Text ahead of the first banner would belong to no piece and go unnoticed, so the log has to
    // begin with one.
    EXPECT_EQ(log.rfind(shelltest::kBannerLine, 0), 0u);
    std::set<std::string> seen;
    for (const std::string& report : reports) {
        // The banner does not contain "song ", so the first match is in the heading: "==> song
        // 07.it <==" yields "song 07".
        const std::size_t at = report.find("song ");
        ASSERT_NE(at, std::string::npos) << report;
        const std::string title = report.substr(at, 7);
        // A title that was never saved looks up an empty report and so fails the comparison.
        EXPECT_EQ(report, expected[title]) << "a report came out in pieces";
        seen.insert(title);
    }
    // With 24 pieces, 24 different titles mean that each module reported exactly once. A report
    // that came twice in place of another would pass the comparison above but not this.
    EXPECT_EQ(seen.size(), 24u);
}

}  // namespace
