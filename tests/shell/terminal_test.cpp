// The program in the shell's idioms and on terminals of every shape: loops
// that feed it names, input that is not a terminal, narrow and resized
// windows, a stop and a continue. Screens are read back through a terminal
// emulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/common.h"
#include "support/run.h"
#include "support/screen.h"
#include "support/tempdir.h"

namespace {

using shelltest::FastPrompt;

// The text is 23 characters long. The start columns expected further down follow from centring it,
// with (columns - 23) / 2 spaces in front, rounded down.
const std::string kPrompt = "Press a key to continue";

std::string RightTrimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Rows that hold any piece of the prompt's text (a word of it will do).
std::vector<int> RowsWithPromptText(const screen::Screen& screen, int rows) {
    std::vector<int> found;
    for (int row = 1; row <= rows; ++row) {
        const std::string text = screen.Row(row);
        // "cont" is there for the narrowest terminal, where the prompt is clipped to "Press a key
        // to cont". A prompt that wrapped would leave words on two rows, which callers notice by
        // the number of rows returned.
        for (const char* word : {"Press", "key", "continue", "cont"}) {
            if (text.find(word) != std::string::npos) {
                found.push_back(row);
                // One word is enough, and stopping here keeps a row from being listed twice.
                break;
            }
        }
    }
    return found;
}

// ---- standard input and output that are not both terminals

TEST(ShellIdioms, WhileReadLoopProcessesEveryFile) {
    tempdir::TempDir dir;
    const fixture::Bytes module = shelltest::ImpulseWithUnusedPattern();
    for (const char* name : {"a.it", "b.it", "c.it"}) fixture::Save(dir / name, module);
    run::Options options = FastPrompt();
    options.directory = dir.Path().string();
    // The program inherits the loop's input, which is the pipe of names. If it read a key from
    // there it would swallow names meant for later turns, and fewer than three reports would
    // appear. A failing run ends the loop with status 9, which becomes the status of the whole
    // pipeline.
    options.program = run::Shell("ls *.it | while read -r f; do \"$KORVEN\" \"$f\" || exit 9; done");
    run::Pty session({}, options);
    run::Result result = session.Finish(10000);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Count(result.output, "Unused pattern remover"), 3u);
    EXPECT_EQ(result.output.find("Press"), std::string::npos);
    for (const char* name : {"a.it", "b.it", "c.it"}) EXPECT_NE(fixture::Load(dir / name), module) << name;
}

// With only one side a terminal there is no prompt; the run ends by itself.
TEST(ShellIdioms, OneSideNotATerminalMeansNoPrompt) {
    struct Case {
        const char* label;
        const char* line;
        bool escapes;  // the output is a terminal
    };
    const Case cases[] = {
        {"input_from_dev_null", "\"$KORVEN\" song.it < /dev/null", true},
        {"input_from_a_pipe", "echo x | \"$KORVEN\" song.it", true},
        {"output_into_a_pipe", "\"$KORVEN\" song.it | cat", false},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder and a new copy of the module, because a run changes the
        // file in place and the last check compares it with the bytes from before.
        tempdir::TempDir dir;
        const fixture::Bytes module = shelltest::ImpulseWithUnusedPattern();
        fixture::Save(dir / "song.it", module);
        run::Options options = FastPrompt();
        options.directory = dir.Path().string();
        options.program = run::Shell(c.line);
        run::Pty session({}, options);
        run::Result result = session.Finish(5000);
        EXPECT_EQ(result.status, 0) << c.label;
        EXPECT_EQ(result.output.find("Press"), std::string::npos) << c.label;
        EXPECT_EQ(result.output.find("\x1b[?25l"), std::string::npos) << c.label;  // no hidden cursor
        // Both sides are booleans: escape sequences must be present when the output is a terminal
        // and absent when it goes into a pipe.
        EXPECT_EQ(result.output.find("\x1b[") != std::string::npos, c.escapes) << c.label;
        EXPECT_NE(fixture::Load(dir / "song.it"), module) << c.label;
        screen::Screen screen;
        screen.Feed(result.output);
        bool reported = false;
        // The report is looked for on the emulated screen, since escape sequences may stand
        // between the characters in the raw output.
        for (int row = 1; row <= 25; ++row) reported |= screen.Row(row).find("Song Title") != std::string::npos;
        EXPECT_TRUE(reported) << c.label;
    }
}

// ---- terminals of other widths

struct Width {
    int columns;
    int column;       // where the text starts
    int length;       // how much of it is shown
    bool animated;
};
// GoogleTest finds this overload by argument lookup and uses it to name the parameter in failure
// messages instead of dumping its bytes.
void PrintTo(const Width& width, std::ostream* out) { *out << width.columns << " columns"; }

class NarrowTerminals : public ::testing::TestWithParam<Width> {};

TEST_P(NarrowTerminals, KeepThePromptOnItsRowAndNeverScroll) {
    const Width width = GetParam();
    constexpr int kRows = 12;
    tempdir::TempDir dir;
    fixture::Save(dir / "song.it", shelltest::ImpulseWithUnusedPattern());
    run::Pty session({dir / "song.it"}, FastPrompt(), kRows, width.columns);
    // At 20 columns 19 characters are shown, so the tail waited for is "cont"; at 24 and 40
    // columns it is "inue". Waiting for the full word would time out on the narrowest terminal.
    const std::string shown = kPrompt.substr(0, static_cast<std::size_t>(width.length));
    ASSERT_TRUE(session.WaitFor(shown.substr(shown.size() - 4), 5000));
    // This offset splits the transcript into what came up to the first drawing of the prompt and
    // what later frames added. The checks below treat the two parts differently.
    const std::size_t firstFrame = session.Transcript().size();
    session.Pump(300);  // a hundred frames at this pace
    const std::string beforeTheKey = session.Transcript();
    if (!width.animated) {
        EXPECT_EQ(beforeTheKey.size(), firstFrame) << "text that does not move is drawn once";
    }
    session.Send(" ");
    run::Result result = session.Finish();
    EXPECT_EQ(result.status, 0);

    screen::Screen screen(kRows, width.columns);
    // The report printed above the prompt may itself scroll a 12-row screen, so the count is taken
    // after the first frame, and later frames may not raise it.
    screen.Feed(beforeTheKey.substr(0, firstFrame));
    const int scrolled = screen.ScrolledOff();
    screen.Feed(beforeTheKey.substr(firstFrame));
    EXPECT_EQ(screen.ScrolledOff(), scrolled) << "the prompt scrolled the screen";
    const std::vector<int> rows = RowsWithPromptText(screen, kRows);
    ASSERT_EQ(rows.size(), 1u) << "the prompt's text on more than one row";
    const int row = rows[0];
    // At 40 columns this is 8 spaces and all 23 characters; at 20 columns it is no spaces and 19
    // characters, which leaves the last column empty.
    EXPECT_EQ(RightTrimmed(screen.Row(row)), std::string(static_cast<std::size_t>(width.column - 1), ' ') + shown);

    // The result holds the output of the whole session, so the part past the earlier copy is what
    // the key press brought: the row blanked, the cursor back at the left edge and shown again.
    screen.Feed(result.output.substr(beforeTheKey.size()));
    EXPECT_EQ(RightTrimmed(screen.Row(row)), "");
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_TRUE(screen.CursorVisible());
}

// 40 columns leave 17 spare, half of which is 8, so the text starts in column 9. 24 columns leave
// 1 spare and the text starts in column 1. At 20 the text does not fit, so it is clipped and
// stands still.
INSTANTIATE_TEST_SUITE_P(Widths, NarrowTerminals,
                         ::testing::Values(Width{40, 9, 23, true}, Width{24, 1, 23, true},
                                           Width{20, 1, 19, false}),
                         [](const auto& info) { return std::to_string(info.param.columns) + "_columns"; });

// The emulator follows the window at the point of the transcript where the
// program was told.
struct Session {
    run::Pty pty;
    // Each entry pairs an offset into the transcript with the rows and columns that hold from
    // there on. Offsets are in rising order, because the transcript only grows.
    std::vector<std::pair<std::size_t, std::pair<int, int>>> resizes;

    // Right after a frame has come, so that none is under way at the old
    // size while the window changes.
    void Resize(int rows, int columns) {
        const std::size_t size = pty.Transcript().size();
        // The wait is bounded: if no frame comes in 1000 pumps, the window is resized anyway.
        for (int wait = 0; wait < 1000 && pty.Transcript().size() == size; ++wait) pty.Pump(1);
        pty.Resize(rows, columns);
        resizes.push_back({pty.Transcript().size(), {rows, columns}});
    }
    // Feeds the bytes from `fed` up to `end` and resizes the emulator at the recorded offsets
    // between them. With fed at 0, a resize at 500 and end at 900, it feeds 0 to 500, resizes,
    // then feeds 500 to 900. Offsets behind `fed` are skipped, so repeated calls carry on where
    // the last one stopped.
    void FeedUpTo(screen::Screen& screen, std::size_t& fed, std::size_t end) const {
        for (const auto& [at, size] : resizes) {
            if (at < fed || at > end) continue;
            screen.Feed(pty.Transcript().substr(fed, at - fed));
            screen.Resize(size.first, size.second);
            fed = at;
        }
        screen.Feed(pty.Transcript().substr(fed, end - fed));
        fed = end;
    }
};

TEST(Resize, DuringThePromptDrawsItAgainCentredOnTheCursorRow) {
    tempdir::TempDir dir;
    fixture::Save(dir / "song.it", shelltest::ImpulseWithUnusedPattern());
    run::Options options;
    options.env["KORVEN_RETRACE_HZ"] = "140";  // a frame every 29 ms
    Session session{run::Pty({dir / "song.it"}, options, 12, 40), {}};
    ASSERT_TRUE(session.pty.WaitFor("continue", 5000));
    session.pty.Pump(100);

    struct Step {
        int rows, columns;
        int column;  // where the text starts after it
    };
    // The emulator starts at the size the terminal was opened with and is kept across all steps,
    // so each resize acts on what the earlier ones left.
    screen::Screen screen(12, 40);
    std::size_t fed = 0;
    for (const Step& step : {Step{10, 32, 5}, Step{10, 60, 19}, Step{12, 26, 2}}) {
        // Taken before the resize, so the search for the blanked row does not find an erase from
        // an earlier step.
        const std::size_t before = session.pty.Transcript().size();
        session.Resize(step.rows, step.columns);
        // Drawn again: the row blanked, the text written anew.
        for (int wait = 0; wait < 100 && session.pty.Transcript().find("\x1b[2K", before) == std::string::npos; ++wait) {
            ASSERT_TRUE(session.pty.Pump(20));
        }
        ASSERT_NE(session.pty.Transcript().find("\x1b[2K", before), std::string::npos) << step.columns;
        // The redraw gets time to finish before the scroll count is read. Lines pushed off by the
        // resize itself are thereby left out, and the frames that follow are held to that count.
        ASSERT_TRUE(session.pty.Pump(50));
        session.FeedUpTo(screen, fed, session.pty.Transcript().size());
        const int scrolled = screen.ScrolledOff();
        ASSERT_TRUE(session.pty.Pump(400));  // a dozen frames
        session.FeedUpTo(screen, fed, session.pty.Transcript().size());
        EXPECT_EQ(screen.ScrolledOff(), scrolled) << "the prompt scrolled a " << step.columns << "-column screen";
        const std::vector<int> rows = RowsWithPromptText(screen, step.rows);
        ASSERT_EQ(rows.size(), 1u) << "the prompt's text on more than one row at " << step.columns << " columns";
        // The step's column comes from the same centring: 32 columns leave 9 spare, so 4 spaces
        // and column 5; 60 give column 19; 26 give column 2.
        EXPECT_EQ(RightTrimmed(screen.Row(rows[0])),
                  std::string(static_cast<std::size_t>(step.column - 1), ' ') + kPrompt)
            << step.columns;
        EXPECT_EQ(rows[0], screen.CursorRow());
    }
    session.pty.Send(" ");
    run::Result result = session.pty.Finish();
    EXPECT_EQ(result.status, 0);
    session.FeedUpTo(screen, fed, result.output.size());
    EXPECT_TRUE(RowsWithPromptText(screen, 12).empty());
    EXPECT_EQ(screen.CursorColumn(), 1);
}

// ---- a stop and a continue, under a shell with job control

TEST(Stop, CtrlZThenFgDrawsThePromptWhereTheShellLeftTheCursor) {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash for job control";
    tempdir::TempDir dir;
    fixture::Save(dir / "song.it", shelltest::ImpulseWithUnusedPattern());
    run::Options options = FastPrompt();
    options.directory = dir.Path().string();
    // A fixed prompt, with the startup files switched off below, gives the test a known "$ " to
    // wait for and to find on the screen.
    options.env["PS1"] = "$ ";
    options.program = {"/bin/bash", "--norc", "--noprofile", "-i"};
    run::Pty session({}, options);
    ASSERT_TRUE(session.WaitFor("$ ", 5000));
    session.Send("\"$KORVEN\" song.it\n");
    ASSERT_TRUE(session.WaitFor("continue", 5000));
    session.Pump(100);
    session.Send("\x1a");  // Ctrl-Z
    ASSERT_TRUE(session.WaitFor("Stopped", 5000));
    ASSERT_TRUE(session.WaitFor("$ ", 5000));
    // The word "continue" is already in the transcript from the first drawing, so the search after
    // fg must begin at this offset.
    const std::size_t stopped = session.Transcript().size();
    screen::Screen screen;
    screen.Feed(session.Transcript());
    EXPECT_TRUE(RowsWithPromptText(screen, 25).empty()) << "the prompt stays on screen while stopped";
    EXPECT_TRUE(screen.CursorVisible());

    session.Send("fg\n");
    for (int wait = 0; wait < 100 && session.Transcript().find("continue", stopped) == std::string::npos; ++wait) {
        session.Pump(20);
    }
    session.Pump(100);
    screen.Feed(session.Transcript().substr(stopped));
    std::vector<int> rows = RowsWithPromptText(screen, 25);
    ASSERT_EQ(rows.size(), 1u);
    const int promptRow = rows[0];
    int fgRow = 0;
    // The row where fg was typed anchors the rows checked after it, as the amount of output above
    // it is not fixed here.
    for (int row = 1; row <= 25; ++row) {
        if (RightTrimmed(screen.Row(row)) == "$ fg") fgRow = row;
    }
    ASSERT_GT(fgRow, 0);
    EXPECT_NE(screen.Row(fgRow + 1).find("song.it"), std::string::npos);  // the job bash continued
    // Bash prints the continued command on the row below fg, and the prompt comes on the row after
    // that.
    EXPECT_EQ(promptRow, fgRow + 2);
    // 28 spaces centre the 23 characters on 80 columns: (80 - 23) / 2, rounded down.
    EXPECT_EQ(RightTrimmed(screen.Row(promptRow)), std::string(28, ' ') + kPrompt);
    EXPECT_FALSE(screen.CursorVisible());

    const std::size_t beforeTheKey = session.Transcript().size();
    session.Send("x");
    // Searched from the key press on, since earlier shell prompts are in the transcript too.
    for (int wait = 0; wait < 100 && session.Transcript().find("$ ", beforeTheKey) == std::string::npos; ++wait) {
        session.Pump(20);
    }
    session.Send("exit\n");
    run::Result result = session.Finish(5000);
    screen.Feed(result.output.substr(beforeTheKey));
    EXPECT_NE(screen.Row(fgRow - 1).find("Stopped"), std::string::npos) << "earlier output was written over";
    EXPECT_EQ(RightTrimmed(screen.Row(promptRow)), "");
    EXPECT_EQ(screen.Row(promptRow + 1).substr(0, 2), "$ ");  // the shell's next prompt, below
    EXPECT_TRUE(screen.CursorVisible());
}

}  // namespace
