// Modules korven cannot handle safely, and modules cut short, in all three
// formats: each is left byte for byte as it was, nothing else is left in its
// folder, and the last line of the report says why.
#include <gtest/gtest.h>

#include <functional>

#include "handlers/handler_support.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;
namespace it = fixture::it;
namespace s3m = fixture::s3m;
namespace xm = fixture::xm;

constexpr int kRefused = 3;
constexpr int kShortRead = 100;

// What korven says and returns: the report's last line (for a short read,
// how it begins) and the exit status.
struct Expected {
    int status = kRefused;
    std::string line;
};
Expected Refused(const std::string& reason) {
    return {kRefused, "Can't handle this module: " + reason + "; it is left as it was"};
}
const Expected kCutShort{kShortRead, "Runtime error 100 at "};

struct Refusal {
    std::string label;
    Song song;
    Expected expected;
    std::function<void(Bytes&)> damage;  // on the module as built
};
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.label; }

Song Of(Format format, std::vector<std::uint8_t> orders, unsigned patterns, unsigned samples = 2,
        const std::function<void(Song&)>& change = {}) {
    Song song;
    song.format = format;
    song.orders = std::move(orders);
    song.patternCount = patterns;
    song.samples = samples;
    if (change) change(song);
    return song;
}

// The damage of each case sees the layout of the module before it.
template <typename Layout>
using Damage = std::function<void(Bytes&, const Layout&)>;

Refusal ItCase(std::string label, Song song, Expected expected, Damage<it::Layout> damage) {
    return {"it_" + label, std::move(song), std::move(expected), [damage](Bytes& m) { damage(m, it::LayoutOf(m)); }};
}
Refusal S3mCase(std::string label, Song song, Expected expected, Damage<s3m::Layout> damage) {
    return {"s3m_" + label, std::move(song), std::move(expected),
            [damage](Bytes& m) { damage(m, s3m::LayoutOf(m)); }};
}
Refusal XmCase(std::string label, Song song, Expected expected, Damage<xm::Layout> damage) {
    return {"xm_" + label, std::move(song), std::move(expected), [damage](Bytes& m) { damage(m, xm::LayoutOf(m)); }};
}

// Room for tables that the counts say are longer.
void Grow(Bytes& m) { m.resize(m.size() + 2000, 0); }

std::string NameFor(Format format) {
    return "refused." + fixture::NameOf(format);
}

std::vector<Refusal> ImpulseCases() {
    const Song plain = Of(Format::Impulse, {0, 2, 255}, 3);
    const Song message = Of(Format::Impulse, {0, 2, 255}, 3, 2, [](Song& s) { s.message = "hi"; });
    const Song tables = Of(Format::Impulse, {0, 2, 255}, 3, 2, [](Song& s) { s.instruments = 2; });
    const Expected inside = Refused("its data lies inside the tables that would be rewritten");
    const Expected longPattern = Refused("a pattern runs past the end of the file");
    // Every read comes before the first write.
    auto cut = [&](std::string label, std::function<std::size_t(const it::Layout&)> length) {
        return ItCase("cut_" + label, tables, kCutShort,
                      [length](Bytes& m, const it::Layout& l) { m.resize(length(l)); });
    };
    return {
        ItCase("patterns_255", Of(Format::Impulse, {0, 255}, 1), Refused("it has more than 254 patterns"),
               [](Bytes& m, const it::Layout&) {
                   fixture::Write16(m, it::kPatternCount, 255);
                   Grow(m);
               }),
        // Found by fuzzing: an offset into the header or the tables would read
        // bytes that the write-back changes. Inside the table, the pattern's
        // length word is an offset, and it runs past the end.
        ItCase("pattern_in_the_header", plain, inside,
               [](Bytes& m, const it::Layout& l) { fixture::Write32(m, l.patternTable + 4 * 2, 16); }),
        ItCase("pattern_in_the_table", plain, longPattern,
               [](Bytes& m, const it::Layout& l) {
                   fixture::Write32(m, l.patternTable + 4 * 2, static_cast<std::uint32_t>(l.patternTable + 2));
               }),
        // Found by fuzzing: a name chunk that runs into the first data would be
        // read from other bytes once the block moves.
        ItCase("channel_names_into_the_data",
               Of(Format::Impulse, {0, 3, 255}, 5, 2, [](Song& s) { s.channelNames = true; }),
               Refused("the data after its pattern table runs into its patterns or samples"),
               [](Bytes& m, const it::Layout& l) {
                   ASSERT_EQ(l.channelNames, l.afterTable);
                   fixture::Write32(m, l.channelNames + 4, 20 * 4 + 100);  // past the first sample header
               }),
        // MIDI macros announced with no room for them before the first data:
        // loaders read them from the data now, and from other bytes once
        // the count drops.
        ItCase("midi_macros_into_the_data", plain,
               Refused("the data after its pattern table runs into its patterns or samples"),
               [](Bytes& m, const it::Layout& l) {
                   ASSERT_EQ(l.firstData, l.afterTable);
                   const unsigned special = fixture::Read16(m, it::kSpecial) | 0x0008;  // MIDI macros
                   fixture::Write16(m, it::kSpecial, static_cast<std::uint16_t>(special));
               }),
        // Found by fuzzing: a message at offset 0 is read from the header
        // itself, bytes that change.
        ItCase("message_at_offset_0", message, inside,
               [](Bytes& m, const it::Layout&) { fixture::Write32(m, it::kMessageOffset, 0); }),
        ItCase("message_flag_without_a_message", message, Refused("it announces a song message of no length"),
               [](Bytes& m, const it::Layout&) { fixture::Write16(m, it::kMessageLength, 0); }),
        ItCase("pattern_longer_than_the_file", plain, longPattern,
               [](Bytes& m, const it::Layout& l) { fixture::Write16(m, l.patterns[2], 60000); }),  // its length
        cut("before_the_orders", [](const it::Layout& l) { return l.orders; }),
        cut("in_the_orders", [](const it::Layout& l) { return l.orders + 1; }),
        cut("in_the_instrument_offsets", [](const it::Layout& l) { return l.instrumentOffsets + 3; }),
        cut("in_the_sample_offsets", [](const it::Layout& l) { return l.sampleOffsets + 5; }),
        cut("in_the_pattern_offsets", [](const it::Layout& l) { return l.patternTable + 1; }),
        cut("at_the_last_pattern_offset", [](const it::Layout& l) { return l.afterTable - 1; }),
    };
}

std::vector<Refusal> ScreamCases() {
    const Song plain = Of(Format::Scream, {0, 2, 255}, 3);
    const Song four = Of(Format::Scream, {0, 3, 255}, 4);
    const Expected inside = Refused("its data lies inside the tables that would be rewritten");
    const Expected pastTheEnd = Refused("it points past the end of the file");
    const Expected longPattern = Refused("a pattern runs past the end of the file");
    // Long tables, so that each one reaches past the 192 bytes of detection.
    std::vector<std::uint8_t> manyOrders(150, 0);
    manyOrders.back() = 255;
    const Song longOrders = Of(Format::Scream, manyOrders, 1);
    const Song manySamples = Of(Format::Scream, {0, 2, 255}, 3, 60);
    auto cut = [&](std::string label, const Song& song, std::function<std::size_t(const s3m::Layout&)> length) {
        return S3mCase("cut_" + label, song, kCutShort,
                       [length](Bytes& m, const s3m::Layout& l) { m.resize(length(l)); });
    };
    return {
        cut("in_the_orders", longOrders, [](const s3m::Layout& l) { return l.orders + 104; }),
        cut("in_the_instrument_pointers", manySamples,
            [](const s3m::Layout& l) { return l.instrumentPointers + 101; }),
        cut("in_the_pattern_table", manySamples, [](const s3m::Layout& l) { return l.patternTable + 1; }),
        cut("at_the_last_pattern_pointer", manySamples, [](const s3m::Layout& l) { return l.patternTable + 5; }),
        S3mCase("orders_300", Of(Format::Scream, {0, 255}, 1), Refused("it has more than 256 orders"),
                [](Bytes& m, const s3m::Layout&) {
                    fixture::Write16(m, s3m::kOrderCount, 300);
                    Grow(m);
                }),
        S3mCase("patterns_300", Of(Format::Scream, {0, 255}, 1), Refused("it has more than 254 patterns"),
                [](Bytes& m, const s3m::Layout&) {
                    fixture::Write16(m, s3m::kPatternCount, 300);
                    Grow(m);
                }),
        // An instrument header past the end of the file: libxmp refuses the
        // module, libopenmpt reads no instrument.
        S3mCase("instrument_past_the_end", plain, pastTheEnd,
                [](Bytes& m, const s3m::Layout& l) { fixture::Write16(m, l.instrumentPointers + 2, 0xFFF0); }),
        // Found by fuzzing: a parapointer into the tables would read bytes that
        // the write-back changes (paragraph 1: offset 16).
        S3mCase("instrument_in_the_header", plain, inside,
                [](Bytes& m, const s3m::Layout& l) { fixture::Write16(m, l.instrumentPointers, 1); }),
        S3mCase("pattern_in_the_header", plain, inside,
                [](Bytes& m, const s3m::Layout& l) { fixture::Write16(m, l.patternTable + 2 * 2, 1); }),
        // Found by fuzzing: sample data inside the tables would change with them.
        S3mCase("sample_data_in_the_orders", plain, inside,
                [](Bytes& m, const s3m::Layout& l) {
                    m[l.instruments[0] + s3m::kDataParagraphHigh] = 0;
                    fixture::Write16(m, l.instruments[0] + s3m::kDataParagraphLow,
                                     static_cast<std::uint16_t>(l.orders / s3m::kParagraph));
                }),
        // Found by fuzzing: libxmp reads an empty instrument's data (type 0)
        // from its paragraph all the same: paragraph 0 is the header.
        S3mCase("empty_slot_data_at_the_start", plain, inside,
                [](Bytes& m, const s3m::Layout& l) {
                    m[l.instruments[1] + s3m::kInstrumentType] = 0;
                    m[l.instruments[1] + s3m::kDataParagraphHigh] = 0;
                    fixture::Write16(m, l.instruments[1] + s3m::kDataParagraphLow, 0);
                }),
        // Found by fuzzing: a pattern whose data runs past the end of the file
        // is taken by libxmp only in the last slot, and slots are what change.
        S3mCase("pattern_longer_than_the_file", four, longPattern,
                [](Bytes& m, const s3m::Layout& l) { fixture::Write16(m, l.patterns[3], 60000); }),  // its length
        // Found by fuzzing: the rows of the last pattern may run past the end of
        // the file although its length word fits; players read rows, not lengths.
        S3mCase("rows_past_the_end", Of(Format::Scream, {0, 3, 255}, 4, 0), longPattern,
                [](Bytes& m, const s3m::Layout& l) {
                    const std::size_t start = l.patterns[3];
                    ASSERT_EQ(start, l.patterns.back());
                    m.resize(start + fixture::Read16(m, start) - 5);  // the last rows are gone
                    fixture::Write16(m, start, static_cast<std::uint16_t>(m.size() - start));
                }),
    };
}

std::vector<Refusal> ExtendedCases() {
    const Song two = Of(Format::Extended, {0, 1}, 2);
    const Song longTable = Of(Format::Extended, {0, 2}, 3, 2, [](Song& s) { s.orderTail.assign(200, 0); });
    const Expected longSong = Refused("its song is longer than its order table");
    const Expected shortHeader = Refused("a pattern header is shorter than 9 bytes");
    // Before 1.04: three instruments (the second without samples) before
    // the patterns, the sample data after them.
    auto old = [](std::uint16_t version) {
        return Of(Format::Extended, {0, 2}, 3, 3, [version](Song& s) {
            s.xmVersion = version;
            s.samplesIn = {{1, 0}};
        });
    };
    const Song old102 = old(0x0102), old103 = old(0x0103);
    const Expected disagree = Refused("players disagree on where its instruments end");
    const Expected oldCut = Refused("it is cut short inside its instruments");
    // Every read comes before the temporary file is made.
    auto cut = [&](std::string label, std::function<std::size_t(const xm::Layout&)> length) {
        return XmCase("cut_" + label, longTable, kCutShort,
                      [length](Bytes& m, const xm::Layout& l) { m.resize(length(l)); });
    };
    return {
        // Before 1.02 libopenmpt reads 1.03's pattern headers, libxmp 1.02's.
        XmCase("version_1_01", old102, Refused("players read the pattern headers of XM versions before 1.02 in two ways"),
               [](Bytes& m, const xm::Layout&) { fixture::Write16(m, xm::kVersion, 0x0101); }),
        XmCase("version_0", old102, Refused("players read the pattern headers of XM versions before 1.02 in two ways"),
               [](Bytes& m, const xm::Layout&) { fixture::Write16(m, xm::kVersion, 0); }),
        // An instrument header size of 0: libopenmpt reads a full header of
        // 263 bytes, libxmp reads the same place again as the next one.
        XmCase("old_instrument_size_0", old102, disagree,
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.instruments[1], 0); }),
        // libxmp steps back by a negative size, libopenmpt runs out of the file.
        XmCase("old_instrument_size_negative", old102, Refused("an instrument's header size points back before it"),
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.instruments[1], 0xFFFFFFE0u); }),
        XmCase("old_instruments_past_the_end", old102, oldCut,
               [](Bytes& m, const xm::Layout&) { fixture::Write16(m, xm::kInstrumentCount, 250); }),
        XmCase("old_cut_in_an_instrument", old102, oldCut,
               [](Bytes& m, const xm::Layout& l) { m.resize(l.instruments[1] + 100); }),
        XmCase("old_cut_in_a_sample_header", old102, oldCut,
               [](Bytes& m, const xm::Layout& l) { m.resize(l.instruments[2] + 263 + 10); }),
        XmCase("old_cut_before_the_patterns", old102, kCutShort,
               [](Bytes& m, const xm::Layout& l) { m.resize(l.firstPattern + 3); }),
        XmCase("old_cut_in_a_pattern", old102, kCutShort,
               [](Bytes& m, const xm::Layout& l) { m.resize(l.patterns[1].data + 2); }),
        XmCase("old_pattern_header_7", old102, Refused("a pattern header is shorter than 8 bytes"),
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.patterns[1].at, 7); }),
        XmCase("old_pattern_header_8_in_1_03", old103, shortHeader,
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.patterns[0].at, 8); }),
        XmCase("header_size_20", two, Refused("its header size is too small"),
               [](Bytes& m, const xm::Layout&) { fixture::Write32(m, xm::kHeaderSize, 20); }),
        XmCase("song_past_the_table", two, longSong,
               [](Bytes& m, const xm::Layout&) {
                   fixture::Write32(m, xm::kHeaderSize, 20 + 4);
                   fixture::Write16(m, xm::kSongLength, 5);
               }),
        XmCase("song_length_257", two, longSong,
               [](Bytes& m, const xm::Layout&) { fixture::Write16(m, xm::kSongLength, 257); }),
        XmCase("patterns_257", two, Refused("it has more than 256 patterns"),
               [](Bytes& m, const xm::Layout&) { fixture::Write16(m, xm::kPatternCount, 257); }),
        XmCase("pattern_header_8", two, shortHeader,
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.patterns[0].at, 8); }),
        XmCase("second_pattern_header_0", two, shortHeader,
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.patterns[1].at, 0); }),
        // Found by fuzzing: instruments the file cannot hold.
        XmCase("instruments_past_the_end", two, Refused("it is cut short inside its instruments"),
               [](Bytes& m, const xm::Layout&) { fixture::Write16(m, xm::kInstrumentCount, 250); }),
        // Found by fuzzing: libxmp takes a negative header size as a step
        // back, into the patterns that move when some are dropped.
        XmCase("instrument_size_negative", longTable, Refused("an instrument's header size points back before it"),
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.instruments[0], 0xFFFFFEF8u); }),
        XmCase("second_instrument_size_negative", longTable,
               Refused("an instrument's header size points back before it"),
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.instruments[1], 0xFFFFFF00u); }),
        XmCase("sample_header_size_negative", longTable, Refused("an instrument's header size points back before it"),
               [](Bytes& m, const xm::Layout& l) { fixture::Write32(m, l.instruments[0] + 29, 0xFFFFFFF0u); }),
        cut("in_the_order_table", [](const xm::Layout& l) { return l.orderTable + 120; }),
        cut("before_the_first_pattern", [](const xm::Layout& l) { return l.firstPattern - 1; }),
        cut("in_a_pattern_header", [](const xm::Layout& l) { return l.patterns[0].at + 4; }),
        cut("in_a_patterns_data", [](const xm::Layout& l) { return l.patterns[0].data + 10; }),
        cut("in_the_second_pattern_header", [](const xm::Layout& l) { return l.patterns[1].at + 8; }),
        cut("in_the_second_patterns_data", [](const xm::Layout& l) { return l.patterns[1].data + 1; }),
    };
}

std::vector<Refusal> AllCases() {
    std::vector<Refusal> all;
    for (const auto& cases : {ImpulseCases(), ScreamCases(), ExtendedCases()}) {
        all.insert(all.end(), cases.begin(), cases.end());
    }
    return all;
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, LeaveTheModuleAsItWasAndNothingElse) {
    const Refusal& refusal = GetParam();
    Bytes module = fixture::Build(refusal.song);
    refusal.damage(module);
    if (HasFatalFailure()) return;
    const std::string name = NameFor(refusal.song.format);
    auto outcome = RunOn(module, name);
    EXPECT_EQ(outcome.result.status, refusal.expected.status) << outcome.result.output;
    EXPECT_EQ(outcome.after, module);
    EXPECT_EQ(outcome.listing, name);
    ASSERT_FALSE(outcome.report.empty());
    ASSERT_EQ(outcome.report.back(), '\n') << outcome.report;
    const std::size_t lineStart = outcome.report.rfind('\n', outcome.report.size() - 2);
    const std::string last = outcome.report.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    if (refusal.expected.status == kShortRead) {
        EXPECT_EQ(last.substr(0, refusal.expected.line.size()), refusal.expected.line) << outcome.report;
    } else {
        EXPECT_EQ(last, refusal.expected.line + "\n") << outcome.report;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
