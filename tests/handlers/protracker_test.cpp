// The ProTracker MOD handler: the rewritten file byte for byte, the report,
// the count both players derive, the guesses they take from every stored
// pattern, the refusals, and the song in both players.
#include <gtest/gtest.h>

#include "formats/mod/protracker.h"
#include "handlers/handler_support.h"
#include "support/screen.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;
namespace mod = fixture::mod;

Song ModSong(std::vector<std::uint8_t> orders, unsigned patterns, unsigned channels = 4) {
    Song song;
    song.format = Format::ProTracker;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    song.channels = channels;
    return song;
}

std::string Report(const std::string& signature, unsigned orders, unsigned patterns, const std::string& verdict) {
    return "Song Title : fixture song        \n"
           "Signature  : " + signature + "\n" +
           std::to_string(orders) + " orders used\n" + std::to_string(patterns) + " patterns used\n" + verdict + "\n";
}

std::string Killed(unsigned count) { return std::to_string(count) + " patterns killed."; }

// What the module should become: its header with the new order table, the
// kept patterns in stored order, then the samples and all that follows.
Bytes Expected(const Bytes& before, const std::vector<unsigned>& kept, const std::vector<std::uint8_t>& orders) {
    const mod::Layout layout = mod::LayoutOf(before);
    Bytes out(before.begin(), before.begin() + mod::kPatterns);
    std::fill(out.begin() + mod::kOrders, out.begin() + mod::kOrders + 128, 0);
    std::copy(orders.begin(), orders.end(), out.begin() + mod::kOrders);
    for (unsigned p : kept) {
        const auto from = before.begin() + static_cast<long>(mod::kPatterns + p * layout.patternSize);
        out.insert(out.end(), from, from + static_cast<long>(layout.patternSize));
    }
    out.insert(out.end(), before.begin() + static_cast<long>(layout.samples), before.end());
    return out;
}

struct Shape {
    const char* label;
    Song song;
    std::string signature;  // as the report shows it
    std::vector<unsigned> kept;
    std::vector<std::uint8_t> ordersAfter;  // the table's first entries; the rest are 0
};
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.label; }

Shape MakeShape(const char* label, Song song, std::string signature, std::vector<unsigned> kept,
                std::vector<std::uint8_t> ordersAfter, const std::function<void(Song&)>& change = {}) {
    if (change) change(song);
    return {label, std::move(song), std::move(signature), std::move(kept), std::move(ordersAfter)};
}

class ProTrackerShapes : public ::testing::TestWithParam<Shape> {};

// Used patterns keep their stored order and are numbered from 0; the
// entries past the song become 0, so that every loader derives the new
// count from the table; the samples and what follows them move up.
TEST_P(ProTrackerShapes, RemovesTheUnplayedPatterns) {
    const Shape& shape = GetParam();
    const Bytes before = fixture::Build(shape.song);
    const unsigned stored = mod::LayoutOf(before).patterns;
    ASSERT_EQ(stored, shape.song.patternCount);
    auto outcome = RunOn(before, "SONG.MOD");
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    const unsigned killed = stored - static_cast<unsigned>(shape.kept.size());
    EXPECT_EQ(outcome.report, Report(shape.signature, static_cast<unsigned>(shape.song.orders.size()), stored,
                                     Killed(killed)));
    EXPECT_EQ(outcome.after, Expected(before, shape.kept, shape.ordersAfter));
    EXPECT_EQ(outcome.listing, "SONG.MOD");

    // Both players derive the new count from the table, and play the same.
    const oracle::ModuleView view = oracle::Describe(outcome.after, false);
    ASSERT_TRUE(view.openmpt.loaded) << view.openmpt.error;
    EXPECT_EQ(view.openmpt.patterns, static_cast<int>(shape.kept.size()));
    EXPECT_EQ(view.openmpt.channels, static_cast<int>(shape.song.channels));
    ASSERT_TRUE(view.xmp.loaded) << view.xmp.error;
    EXPECT_EQ(view.xmp.patterns, static_cast<int>(shape.kept.size()));
    EXPECT_EQ(view.xmp.channels, static_cast<int>(shape.song.channels));
    const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after, true, "mod");
    EXPECT_TRUE(verdict.equivalent) << verdict.report;

    // A second run finds every stored pattern played.
    auto again = RunOn(outcome.after, "SONG.MOD");
    EXPECT_EQ(again.report, Report(shape.signature, static_cast<unsigned>(shape.song.orders.size()),
                                   static_cast<unsigned>(shape.kept.size()),
                                   "No patterns removed...they are all used!"));
    EXPECT_EQ(again.after, outcome.after);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProTrackerShapes,
    ::testing::Values(
        // Entries past the song name an unused pattern (the top one) and a used one.
        MakeShape("four_channels", ModSong({2, 0, 2}, 4), "M.K. (ProTracker, 4 channels)", {0, 2}, {1, 0, 1},
                  [](Song& s) { s.orderTail = {3, 1, 0}; }),
        // A sample of an odd number of words, one of a single word.
        MakeShape("six_channels", ModSong({1, 3}, 5, 6), "6CHN (6 channels)", {1, 3}, {0, 1},
                  [](Song& s) {
                      s.orderTail = {4, 1};
                      s.samples = 3;
                      s.sampleLengthOf = {{0, 66}, {1, 2}};
                  }),
        MakeShape("eight_channels", ModSong({0, 0, 5, 2}, 6, 8), "8CHN (8 channels)", {0, 2, 5}, {0, 0, 2, 1}),
        // Trailing data stays after the samples.
        MakeShape("sixteen_channels", ModSong({3}, 8, 16), "16CH (16 channels)", {3}, {0},
                  [](Song& s) {
                      s.orderTail = {7};
                      s.trailing = Bytes(100, 0x55);
                  }),
        MakeShape("trailing_data", ModSong({1, 1, 0}, 3), "M.K. (ProTracker, 4 channels)", {0, 1}, {1, 1, 0},
                  [](Song& s) {
                      s.orderTail = {2};
                      s.trailing = Bytes{'F', 'L', 'E', 'X', 1, 2, 3};
                  }),
        MakeShape("take_tracker", ModSong({0, 2}, 3), "TDZ4 (TakeTracker, 4 channels)", {0, 2}, {0, 1},
                  [](Song& s) { s.signature = "TDZ4"; }),
        // libopenmpt scans patterns of fewer than four channels as four.
        MakeShape("three_channels", ModSong({3, 1}, 5, 3), "3CHN (3 channels)", {1, 3}, {1, 0},
                  [](Song& s) { s.orderTail = {4}; }),
        MakeShape("octalyser", ModSong({1}, 2, 8), "CD81 (Octalyser, 8 channels)", {1}, {0},
                  [](Song& s) { s.signature = "CD81"; })),
    [](const auto& info) { return std::string(info.param.label); });

// A MOD rewrite always frees the bytes: --shrink changes nothing of it.
TEST(ProTracker, ShrinkMakesNoDifference) {
    Song song = ModSong({2, 0}, 4);
    song.orderTail = {3};
    const Bytes before = fixture::Build(song);
    std::vector<std::string> outputs;
    std::vector<Bytes> results;
    for (bool shrink : {false, true}) {
        tempdir::TempDir dir;
        fixture::Save(dir / "song.mod", before);
        run::Options options;
        options.directory = dir.Path().string();
        const run::Result result =
            run::Plain(shrink ? std::vector<std::string>{"--shrink", "song.mod"} : std::vector<std::string>{"song.mod"},
                       options);
        EXPECT_EQ(result.status, 0) << result.output << result.errors;
        outputs.push_back(result.output);
        results.push_back(fixture::Load(dir / "song.mod"));
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[0], Expected(before, {0, 2}, {1, 0}));
}

TEST(ProTracker, EveryPatternPlayedIsOnlyRead) {
    Song song = ModSong({0, 1, 2, 1}, 3);
    song.orderTail = {2, 2};
    const Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "all.mod");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.report,
              Report("M.K. (ProTracker, 4 channels)", 4, 3, "No patterns removed...they are all used!"));
    EXPECT_EQ(outcome.after, before);
    EXPECT_EQ(outcome.listing, "all.mod");
}

// A folder that takes no temporary file: the line names the textual name,
// before the report, and the module stays as it was.
TEST(ProTracker, NoTemporaryFileLeavesTheModule) {
    const std::string name = std::string(251, 'n') + ".mod";  // the temporary name is one too long
    Song song = ModSong({0, 2}, 3);
    const Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, name);
    EXPECT_EQ(outcome.result.status, 1);
    EXPECT_EQ(outcome.report, "Can't write temporary file " + std::string(251, 'n') + ".MOD_\n");
    EXPECT_EQ(outcome.after, before);
    EXPECT_EQ(outcome.listing, name);
}

// The report in the program's colours, on a terminal: labels in grey and
// white, the module's own text and the numbers in cyan, the verdict in yellow.
TEST(ProTracker, ReportInItsColours) {
    // The emulator's numbers for the PC palette's 7, 11, 14 and 15.
    constexpr int kLightGrey = 7, kLightCyan = 14, kYellow = 11, kWhite = 15;
    tempdir::TempDir dir;
    Song song = ModSong({0, 2}, 3);
    song.title = "MOD \x0e song";
    fixture::Save(dir / "song.mod", fixture::Build(song));
    run::Options options;
    options.env["KORVEN_RETRACE_HZ"] = "1400";
    run::Pty session({dir / "song.mod"}, options);
    ASSERT_TRUE(session.WaitFor("\x1b[91m", 5000));  // the prompt
    session.Send(" ");
    const run::Result result = session.Finish();
    EXPECT_EQ(result.status, 0);
    screen::Screen screen;
    screen.Feed(result.output);
    auto trimmed = [&](int row) {
        std::string text = screen.Row(row);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    };
    EXPECT_EQ(trimmed(4), "Song Title : MOD \u266B song");
    EXPECT_EQ(screen.Foreground(4, 1), kLightGrey);
    EXPECT_EQ(screen.Foreground(4, 14), kLightCyan);
    EXPECT_EQ(trimmed(5), "Signature  : M.K. (ProTracker, 4 channels)");
    EXPECT_EQ(screen.Foreground(5, 1), kLightGrey);
    EXPECT_EQ(screen.Foreground(5, 14), kLightCyan);
    EXPECT_EQ(screen.Foreground(5, 19), kWhite);
    EXPECT_EQ(trimmed(6), "2 orders used");
    EXPECT_EQ(screen.Foreground(6, 1), kLightCyan);
    EXPECT_EQ(screen.Foreground(6, 3), kWhite);
    EXPECT_EQ(trimmed(7), "3 patterns used");
    EXPECT_EQ(screen.Foreground(7, 3), kLightGrey);
    EXPECT_EQ(trimmed(8), "1 patterns killed.");
    EXPECT_EQ(screen.Foreground(8, 1), kYellow);
}

TEST(ProTracker, TemporaryNameBesideTheModule) {
    EXPECT_EQ(korven::protracker::TempName("SONG.MOD"), "SONG.MOD_");
    EXPECT_EQ(korven::protracker::TempName("tunes/a.b.mod"), "tunes/a.MOD_");
    EXPECT_EQ(korven::protracker::TempName("tunes/song"), "tunes/MOD_");
}

// ---- the players' guesses from every stored pattern ----------------------

struct Guess {
    const char* label;
    Song song;
    unsigned killed;  // of the stored patterns
    std::function<void(Bytes&)> patch = {};
};
void PrintTo(const Guess& guess, std::ostream* out) { *out << guess.label; }

Song::RawCell Raw(unsigned pattern, unsigned row, unsigned channel, unsigned period, unsigned sample,
                  unsigned effect, unsigned param) {
    return {pattern, row, channel, fixture::ModCell(period, sample, effect, param)};
}

// Pattern 1 is not played; what it holds decides whether it may go.
Guess Guessed(const char* label, unsigned killed, unsigned channels, const std::function<void(Song&)>& change) {
    Song song = ModSong({0, 2, 3}, 4, channels);
    change(song);
    return {label, song, killed};
}

class ProTrackerGuesses : public ::testing::TestWithParam<Guess> {};

// A pattern the song never plays stays when dropping it would change how
// a player guesses the song is to be played; one that changes nothing goes.
TEST_P(ProTrackerGuesses, KeepWhatPlayersGuessFrom) {
    const Guess& guess = GetParam();
    Bytes before = fixture::Build(guess.song);
    if (guess.patch) guess.patch(before);
    auto outcome = RunOn(before, "guess.mod");
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    EXPECT_NE(outcome.report.find("\n" + Killed(guess.killed) + "\n"), std::string::npos) << outcome.report;
    EXPECT_EQ(mod::LayoutOf(outcome.after).patterns, 4 - guess.killed);
    const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after, true, "mod");
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProTrackerGuesses,
    ::testing::Values(
        Guessed("nothing_to_guess_from", 1, 4, [](Song&) {}),
        // A note below the Amiga's range: libopenmpt drops the Amiga limits
        // and NoiseTracker rules, libxmp takes an unknown tracker.
        Guessed("note_past_the_amiga_range", 0, 4, [](Song& s) { s.rawCells = {Raw(1, 5, 2, 100, 1, 0, 0)}; }),
        // The same note in a played pattern: the unplayed one may go.
        Guessed("note_past_the_amiga_range_also_played", 1, 4,
                [](Song& s) { s.rawCells = {Raw(1, 5, 2, 100, 1, 0, 0), Raw(2, 5, 2, 100, 1, 0, 0)}; }),
        // A tempo below 100 BPM in a ProTracker song: libopenmpt may take
        // VBlank timing (and no longer NoiseTracker rules).
        Guessed("tempo_for_vblank", 0, 4, [](Song& s) { s.rawCells = {Raw(1, 9, 0, 0, 0, 0xF, 0x30)}; }),
        // 8xx up to 80 in the played patterns is 7-bit panning unless some
        // stored pattern pans past it.
        Guessed("panning_past_seven_bits", 0, 4,
                [](Song& s) {
                    s.signature = "4CHN";
                    s.rawCells = {Raw(0, 3, 1, 0, 0, 8, 0x40), Raw(1, 3, 1, 0, 0, 8, 0xC0)};
                }),
        // Seven changes of the LED filter in all stored patterns turn the
        // Amiga's resampling off.
        Guessed("led_filter", 0, 4,
                [](Song& s) {
                    for (unsigned row = 0; row < 6; ++row) {
                        s.rawCells.push_back(Raw(0, 10 + row, 3, 0, 0, 0xE, row % 2));
                    }
                    s.rawCells.push_back(Raw(1, 10, 3, 0, 0, 0xE, 0));
                }),
        // Four sample changes without a note in a row turn sample swapping on.
        Guessed("sample_swapping", 0, 6,
                [](Song& s) {
                    for (unsigned row = 0; row < 5; ++row) {
                        s.rawCells.push_back(Raw(1, 40 + row, 5, 0, 1 + row % 2, 0, 0));
                    }
                }),
        // libxmp guesses SoundTracker when the restart byte is the stored
        // count (and a sample has a SoundTracker name): dropping pattern 1
        // would make it so.
        [] {
            Guess guess = Guessed("restart_byte_is_the_count", 0, 4, [](Song& s) { s.restart = 3; });
            guess.patch = [](Bytes& bytes) { std::memcpy(&bytes[mod::kSampleHeaders], "st-01:fixture", 13); };
            return guess;
        }()),
    [](const auto& info) { return std::string(info.param.label); });

// The last kept pattern is one the song does not play: the first entry past
// the song names it, so that both players still count it.
TEST(ProTracker, AnUnplayedLastPatternKeptIsNamedPastTheSong) {
    Song song = ModSong({0, 2}, 4);
    song.orderTail = {3};
    song.rawCells = {Raw(3, 5, 2, 100, 1, 0, 0)};  // a note below the Amiga's range
    const Bytes before = fixture::Build(song);
    auto outcome = RunOn(before, "top.mod");
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    EXPECT_EQ(outcome.report, Report("M.K. (ProTracker, 4 channels)", 2, 4, Killed(1)));
    EXPECT_EQ(outcome.after, Expected(before, {0, 2, 3}, {0, 1, 2}));
    const oracle::ModuleView view = oracle::Describe(outcome.after, false);
    EXPECT_EQ(view.openmpt.patterns, 3);
    EXPECT_EQ(view.xmp.patterns, 3);
    const oracle::Verdict verdict = oracle::Equivalent(before, outcome.after, true, "mod");
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
}

// ---- refusals -------------------------------------------------------------

struct Refusal {
    const char* label;
    std::function<Bytes()> module;
    std::string reason;
};
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.label; }

Bytes Built(const std::function<void(Song&)>& change) {
    Song song = ModSong({0, 2}, 3);
    song.orderTail = {1};
    change(song);
    return fixture::Build(song);
}

class ProTrackerRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProTrackerRefusals, LeaveTheModuleAsItWas) {
    const Refusal& refusal = GetParam();
    const Bytes before = refusal.module();
    auto outcome = RunOn(before, "refused.mod");
    EXPECT_EQ(outcome.result.status, 3);
    EXPECT_EQ(outcome.report, "Can't handle this module: " + refusal.reason + "; it is left as it was\n");
    EXPECT_EQ(outcome.after, before);
    EXPECT_EQ(outcome.listing, "refused.mod");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProTrackerRefusals,
    ::testing::Values(
        Refusal{"flt8", [] { return Built([](Song& s) { s.channels = 8; s.signature = "FLT8"; }); },
                "FLT8 modules store each pattern as a pair"},
        Refusal{"fest", [] { return Built([](Song& s) { s.signature = "FEST"; }); },
                "His Master's Noise instruments keep their waveforms in patterns"},
        Refusal{"his_masters_noise_instrument",
                [] {
                    Bytes bytes = Built([](Song& s) { s.signature = "M&K!"; });
                    std::memcpy(&bytes[mod::kSampleHeaders], "Mupp\x02\x00\x20", 7);
                    return bytes;
                },
                "His Master's Noise instruments keep their waveforms in patterns"},
        Refusal{"no_orders",
                [] {
                    Bytes bytes = Built([](Song&) {});
                    bytes[mod::kSongLength] = 0;
                    return bytes;
                },
                "its song has no orders"},
        Refusal{"song_past_the_table",
                [] {
                    Bytes bytes = Built([](Song&) {});
                    bytes[mod::kSongLength] = 129;
                    return bytes;
                },
                "its song is longer than its order table"},
        Refusal{"entry_128_past_the_song", [] { return Built([](Song& s) { s.orderTail = {1, 128}; }); },
                "an order entry is 128 or more"},
        Refusal{"entry_255_in_the_song", [] { return Built([](Song& s) { s.orders.push_back(255); }); },
                "an order entry is 128 or more"},
        Refusal{"samples_cut_short",
                [] {
                    Bytes bytes = Built([](Song&) {});
                    bytes.resize(bytes.size() - 2);
                    return bytes;
                },
                "its size does not fit its patterns and samples"},
        // Some trackers wrote 8-channel songs under "M.K.".
        Refusal{"mk_that_fits_eight_channels",
                [] { return Built([](Song& s) { s.trailing = Bytes(3 * 1024, 0); }); },
                "its size fits 8 channels, not the 4 of its signature"},
        Refusal{"mk_that_fits_eight_channels_and_a_byte",
                [] { return Built([](Song& s) { s.trailing = Bytes(3 * 1024 + 1, 0); }); },
                "its size fits 8 channels, not the 4 of its signature"}),
    [](const auto& info) { return std::string(info.param.label); });

// Without a signature of the family there is no module: the 15-sample
// modules of the oldest trackers included.
TEST(ProTracker, NoSignatureIsNoModule) {
    for (const char* signature : {"\0\0\0\0", "N.T.", "1CHN", "33CH", "FLT5", "M.K "}) {
        Bytes bytes = Built([](Song&) {});
        std::memcpy(&bytes[mod::kSignature], signature, 4);
        auto outcome = RunOn(bytes, "plain.mod");
        EXPECT_EQ(outcome.result.status, 1) << signature;
        EXPECT_EQ(outcome.report, "Can't recognize format\n") << signature;
        EXPECT_EQ(outcome.after, bytes);
    }
    const Bytes whole = Built([](Song&) {});
    auto cut = RunOn(Bytes(whole.begin(), whole.begin() + 1083), "cut.mod");
    EXPECT_EQ(cut.result.status, 1);
    EXPECT_EQ(cut.report, "Can't recognize format\n");
}

}  // namespace
