// The program in an 80x25 pseudo-terminal, its screen read back through a
// terminal emulator: colours, rows, the closing prompt and the way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "shell/common.h"
#include "support/run.h"
#include "support/screen.h"
#include "support/tempdir.h"

namespace {

// The emulator reports ECMA-48 colour numbers; these are the PC palette's
// light grey 7, light blue 9, light cyan 11, light red 12 and white 15.
constexpr int kLightGrey = 7, kLightBlue = 12, kLightCyan = 14, kLightRed = 9, kWhite = 15;

run::Options Fast() {
    run::Options options;
    options.env["KORVEN_RETRACE_HZ"] = "1400";  // twenty times the real rate
    return options;
}

std::string RightTrimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void ExpectTerminalBack(const run::Pty& session, const screen::Screen& screen) {
    termios mode = session.Mode();
    EXPECT_TRUE(mode.c_lflag & ECHO);
    EXPECT_TRUE(mode.c_lflag & ICANON);
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_TRUE(screen.AttributesReset());
}

// The help with its options and statuses takes more rows than the PC screen
// had: a taller window shows it whole.
constexpr int kHelpRows = 40;

TEST(Screen, BannerAndHelpInTheirColours) {
    run::Pty session({}, {}, kHelpRows);
    run::Result result = session.Finish();
    EXPECT_EQ(result.status, 2);
    screen::Screen screen(kHelpRows);
    screen.Feed(result.output);

    EXPECT_EQ(screen.Row(1), shelltest::kBannerLine);
    EXPECT_EQ(screen.Foreground(1, 1), kLightCyan);
    EXPECT_EQ(screen.Foreground(1, 56), kLightCyan);  // the blank before the credit
    EXPECT_EQ(screen.Foreground(1, 57), kWhite);
    EXPECT_EQ(screen.Foreground(1, 80), kWhite);
    // The full row wraps at once, so its line end leaves a row empty; the
    // driver's own line end makes the second.
    EXPECT_EQ(RightTrimmed(screen.Row(2)), "");
    EXPECT_EQ(RightTrimmed(screen.Row(3)), "");
    EXPECT_EQ(RightTrimmed(screen.Row(4)), "Back up your files first!!!!! (JUST IN CASE).");
    EXPECT_EQ(screen.Foreground(4, 1), kLightRed);
    EXPECT_EQ(screen.Foreground(5, 1), kLightRed);
    EXPECT_EQ(RightTrimmed(screen.Row(7)), "This program can't handle any Music Module Compressed ITs!");
    EXPECT_EQ(screen.Foreground(7, 1), kLightGrey);
    EXPECT_EQ(RightTrimmed(screen.Row(16)), "Usage: korven [OPTION]... MODULE...");
    EXPECT_EQ(screen.Foreground(16, 1), kLightGrey);
    EXPECT_EQ(RightTrimmed(screen.Row(18)).substr(0, 15), "  -n, --dry-run");
    EXPECT_EQ(screen.Foreground(18, 3), kLightGrey);
    ExpectTerminalBack(session, screen);
}

TEST(Screen, NoColourKeepsTheLayout) {
    run::Options options;
    options.env["NO_COLOR"] = "1";
    run::Pty session({}, options, kHelpRows);
    run::Result result = session.Finish();
    EXPECT_EQ(result.output.find("\x1b[25;"), std::string::npos);
    screen::Screen screen(kHelpRows);
    screen.Feed(result.output);
    EXPECT_EQ(screen.Row(1), shelltest::kBannerLine);
    EXPECT_EQ(screen.Foreground(1, 1), -1);
    EXPECT_EQ(RightTrimmed(screen.Row(4)), "Back up your files first!!!!! (JUST IN CASE).");
}

// The frames of the prompt, as the transcript holds them: each starts by
// going to the first letter it changes on the prompt row (column 29 for the
// first frame, which draws the whole text). The wipe's moves are the only
// others, and each is followed by its blank.
struct Frames {
    int row = 0;
    std::vector<std::size_t> starts;  // transcript offsets of each frame
};

Frames FindFrames(const std::string& transcript) {
    Frames frames;
    std::regex goTo("\x1b\\[([0-9]+);([0-9]+)H[^ ]");
    for (auto it = std::sregex_iterator(transcript.begin(), transcript.end(), goTo); it != std::sregex_iterator(); ++it) {
        frames.row = std::stoi((*it)[1]);
        frames.starts.push_back(static_cast<std::size_t>(it->position()));
    }
    return frames;
}

int HighlightedLetter(const screen::Screen& screen, int row) {
    int found = 0;
    for (int column = 29; column <= 51; ++column) {
        if (screen.Foreground(row, column) == kWhite) {
            EXPECT_EQ(found, 0) << "two letters picked out";
            found = column - 28;
        }
    }
    return found;
}

TEST(Screen, PromptBouncesOnTheCurrentRowAndWipesAfterAKey) {
    tempdir::TempDir dir;
    fixture::Save(dir / "song.it", shelltest::EmptyImpulse());
    run::Pty session({dir / "song.it"}, Fast());
    // Let it run past the far end of the text and back.
    ASSERT_TRUE(session.WaitFor("\x1b[91m", 5000));
    while (FindFrames(session.Transcript()).starts.size() < 30) ASSERT_TRUE(session.Pump(50));
    session.Send("x");
    run::Result result = session.Finish();
    EXPECT_EQ(result.status, 0);

    const std::string& transcript = result.output;
    Frames frames = FindFrames(transcript);
    ASSERT_GE(frames.starts.size(), 30u);
    screen::Screen screen;
    std::size_t fed = 0;
    std::vector<int> highlights;
    for (std::size_t i = 1; i < frames.starts.size(); ++i) {
        screen.Feed(transcript.substr(fed, frames.starts[i] - fed));
        fed = frames.starts[i];
        highlights.push_back(HighlightedLetter(screen, frames.row));
        if (i == 1) {
            const int row = frames.row;
            EXPECT_EQ(RightTrimmed(screen.Row(row)), std::string(28, ' ') + "Press a key to continue");
            EXPECT_EQ(screen.Foreground(row, 29), kLightRed);   // before the highlight
            EXPECT_EQ(screen.Foreground(row, 31), kLightBlue);  // after it
            EXPECT_EQ(screen.Background(row, 31), 0);
            EXPECT_FALSE(screen.CursorVisible());
        }
    }
    std::vector<int> expected;
    for (int h = 2; h <= 23; ++h) expected.push_back(h);
    for (int h = 22; h >= 1; --h) expected.push_back(h);
    for (int h = 2; expected.size() < highlights.size(); ++h) expected.push_back(h);
    expected.resize(highlights.size());
    EXPECT_EQ(highlights, expected);

    screen.Feed(transcript.substr(fed));
    EXPECT_EQ(RightTrimmed(screen.Row(frames.row)), "");
    EXPECT_EQ(screen.CursorRow(), frames.row + 1);
    EXPECT_EQ(screen.CursorColumn(), 1);
    ExpectTerminalBack(session, screen);
}

TEST(Screen, KeysTypedBeforeThePromptAreDrainedWithNoFrameDrawn) {
    tempdir::TempDir dir;
    fixture::Save(dir / "song.it", shelltest::EmptyImpulse());
    termios quiet{};
    quiet.c_iflag = ICRNL;
    quiet.c_oflag = OPOST | ONLCR;
    quiet.c_cflag = CS8 | CREAD;
    quiet.c_lflag = ISIG;
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VINTR] = 3;
    cfsetispeed(&quiet, B38400);
    cfsetospeed(&quiet, B38400);
    run::Pty session({dir / "song.it"}, Fast(), 25, 80, &quiet);
    session.Send("ab\x1b[A\x1b[24~q");  // typed while the module is processed
    run::Result result = session.Finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.find("Press"), std::string::npos);
    screen::Screen screen;
    screen.Feed(result.output);
    // The wipe still ran over columns 29 to 51, and left the cursor below.
    std::regex goTo("\x1b\\[([0-9]+);(29|51)H");
    EXPECT_EQ(std::distance(std::sregex_iterator(result.output.begin(), result.output.end(), goTo),
                            std::sregex_iterator()),
              2);
    EXPECT_EQ(screen.CursorColumn(), 1);
    // Nothing of what was typed reached the screen.
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(screen.Row(row).find("ab"), std::string::npos);
}

TEST(Screen, PromptLandsOnTheBottomRowOfAShortScrolledTerminal) {
    tempdir::TempDir dir;
    fixture::Save(dir / "song.it", shelltest::EmptyImpulse());
    run::Pty session({dir / "song.it"}, Fast(), 6, 80);
    ASSERT_TRUE(session.WaitFor("continue", 5000));
    const std::string beforeTheKey = session.Transcript();  // a key ends the prompt at once
    session.Send(" ");
    run::Result result = session.Finish();
    Frames frames = FindFrames(result.output);
    ASSERT_FALSE(frames.starts.empty());
    screen::Screen screen(6, 80);
    screen.Feed(beforeTheKey);
    EXPECT_LE(frames.row, 6);
    EXPECT_EQ(RightTrimmed(screen.Row(frames.row)), std::string(28, ' ') + "Press a key to continue");
}

struct Interruption {
    const char* label;
    int signo;         // sent by kill, or 0 to type Ctrl-C
    int status;        // expected exit status, or -1 for death by the signal
};
void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.label; }

class Interruptions : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interruptions, LeaveTheTerminalAsItWasFound) {
    tempdir::TempDir dir;
    fixture::Save(dir / "song.it", shelltest::EmptyImpulse());
    run::Pty session({dir / "song.it"}, Fast());
    ASSERT_TRUE(session.WaitFor("\x1b[91m", 5000));
    if (GetParam().signo == 0) {
        session.Send("\x03");
    } else {
        session.Signal(GetParam().signo);
    }
    run::Result result = session.Finish();
    if (GetParam().status >= 0) {
        EXPECT_EQ(result.status, GetParam().status);
    } else {
        // Ctrl-C too ends korven by SIGINT, so that a shell stops its loop.
        EXPECT_EQ(result.signal, GetParam().signo != 0 ? GetParam().signo : SIGINT);
    }
    screen::Screen screen;
    screen.Feed(result.output);
    if (GetParam().signo == 0) {
        EXPECT_NE(result.output.find("^C\r\n"), std::string::npos);
    }
    ExpectTerminalBack(session, screen);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, Interruptions,
                         ::testing::Values(Interruption{"ctrl_c", 0, -1}, Interruption{"sigint", SIGINT, -1},
                                           Interruption{"sigterm", SIGTERM, -1}, Interruption{"sighup", SIGHUP, -1},
                                           Interruption{"sigquit", SIGQUIT, -1}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

TEST(Screen, TitleBytesShowAsGlyphsAndNeverAct) {
    tempdir::TempDir dir;
    fixture::Song song;
    song.format = fixture::Format::Impulse;
    song.orders = {0, 255};
    song.patternCount = 1;
    song.title = std::string("\x1b[2J\x1b]0;x\x07", 10) + "EVIL" + std::string("\x1b[31m\x0d\x0a\xe1", 8);
    fixture::Save(dir / "evil.it", fixture::Build(song));
    run::Pty session({dir / "evil.it"}, Fast());
    ASSERT_TRUE(session.WaitFor("\x1b[91m", 5000));
    session.Send(" ");
    run::Result result = session.Finish();
    EXPECT_EQ(result.status, 0);
    screen::Screen screen;
    screen.Feed(result.output);
    EXPECT_EQ(screen.Row(1), shelltest::kBannerLine);  // not cleared by the title
    EXPECT_EQ(RightTrimmed(screen.Row(4)), "Song Title : ←[2J←]0;x•EVIL←[31m♪◙ß");
    EXPECT_EQ(screen.Foreground(4, 1), kLightGrey);
    EXPECT_EQ(screen.Foreground(4, 14), kLightCyan);
    EXPECT_EQ(screen.Foreground(4, 26), kLightCyan);  // the title's ESC [31m did nothing
    // The rest of the report in its colours (yellow is 11 to the emulator).
    constexpr int kYellow = 11;
    EXPECT_EQ(RightTrimmed(screen.Row(5)), "Created with Impulse Tracker version 2.14");
    EXPECT_EQ(screen.Foreground(5, 1), kWhite);
    EXPECT_EQ(screen.Foreground(5, 38), kLightCyan);
    EXPECT_EQ(screen.Foreground(5, 39), kWhite);
    EXPECT_EQ(screen.Foreground(6, 1), kLightGrey);
    EXPECT_EQ(screen.Foreground(6, 27), kLightCyan);
    EXPECT_EQ(RightTrimmed(screen.Row(7)), "2 orders used");
    EXPECT_EQ(screen.Foreground(7, 1), kLightCyan);
    EXPECT_EQ(screen.Foreground(7, 3), kWhite);
    EXPECT_EQ(RightTrimmed(screen.Row(8)), "1 patterns used");
    EXPECT_EQ(screen.Foreground(8, 3), kLightGrey);
    EXPECT_EQ(RightTrimmed(screen.Row(9)), "No patterns removed...they are all used!");
    EXPECT_EQ(screen.Foreground(9, 1), kYellow);
}

}  // namespace
