/*
 * Turns a Song description into the bytes of a complete module in one of four tracker formats, and
 * works out from such bytes where each block lies. Build picks a builder by format; the builders
 * take their notes from ContentOf and their waveforms from WaveOf, and append everything to one
 * growing buffer. Where a format stores offsets, the builder first writes zeros and patches them
 * with Write16 or Write32 once the block's position is known, so blocks must be appended in file
 * order. The LayoutOf functions share nothing with the builders: they follow the counts, lengths
 * and pointers in the finished bytes. Save and Load move such buffers to and from disk.
 */
#include "support/fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {
namespace {

// Both the default length of a sample in bytes and the period of its waveform, so a default sample
// holds exactly one cycle.
constexpr unsigned kSampleLength = 64;
// Lies outside the 0-95 note range, so a cell can carry an effect alone; the Impulse and Scream
// packers then leave out both note and instrument.
constexpr unsigned kEmptyNote = 0xFFFF;

// One cell of logical content: a note in semitones from C-0 (0-95), a
// 1-based sample or instrument, and an optional effect.
struct Cell {
    // Cells are filled by position as {row, channel, note, instrument, effect, param}, so
    // reordering these fields would silently change what ContentOf builds. Rows and channels count
    // from 0.
    unsigned row = 0;
    unsigned channel = 0;
    unsigned note = kEmptyNote;
    unsigned instrument = 0;
    unsigned effect = 0;  // IT/S3M letter number (1 = A); 0 for none
    unsigned param = 0;
};

// Keeps the low 8 bits only. The wider writers split their values through it, and a value too
// large for its field is cut without an error.
void Put8(Bytes& out, unsigned value) { out.push_back(static_cast<std::uint8_t>(value)); }
// Low byte first, as the Impulse, Scream and Extended formats store numbers; ProTracker's
// big-endian fields go through PutBE16 instead.
void Put16(Bytes& out, unsigned value) {
    Put8(out, value & 0xFF);
    Put8(out, (value >> 8) & 0xFF);
}
void Put32(Bytes& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}
// Fills a fixed-width field: longer text is cut and shorter text is padded with zeros. Text that
// fills the width gets no terminating zero, which four-letter block marks such as IMPM rely on.
void PutText(Bytes& out, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) Put8(out, i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}
void PutZeros(Bytes& out, std::size_t count) { out.insert(out.end(), count, 0); }
// Scream Tracker pointers count 16-byte paragraphs, so a block that started at any other offset
// could not be addressed: dividing by 16 would drop the remainder.
void Align16(Bytes& out) {
    while (out.size() % 16 != 0) Put8(out, 0);
}

// Scream Tracker and ProTracker patterns have 64 rows by format, so both the per-pattern override
// and the song's default are ignored for them.
unsigned RowsOf(const Song& song, unsigned pattern) {
    auto found = song.rowsOf.find(pattern);
    if (song.format == Format::Scream || song.format == Format::ProTracker) return 64;
    return found != song.rowsOf.end() ? found->second : song.rows;
}

// The content of pattern p. The first two notes spell out p itself, so no
// two patterns are alike; the rest give it a tune of its own.
std::vector<Cell> ContentOf(const Song& song, unsigned pattern, unsigned rows) {
    // Deterministic: the same song, pattern and row count give the same cells. PackExtendedPattern
    // depends on this, as it calls once per candidate row count to count the notes and again to
    // write them.
    std::vector<Cell> cells;
    // An Impulse song with instruments plays its notes through instruments, so numbers are drawn
    // from their count; otherwise from the samples. The floor of 1 keeps the modulo below from
    // dividing by zero in a song with neither.
    const unsigned samples = std::max(1u, song.format == Format::Impulse && song.instruments > 0
                                              ? song.instruments
                                              : song.samples);
    auto wider = song.channelsOf.find(pattern);
    const unsigned channels = std::max(1u, wider != song.channelsOf.end() ? wider->second : song.channels);
    // Numbers are 1-based and shift by one from pattern to pattern. With 3 samples, pattern 5 and
    // i = 2 give 1 + 7 % 3 = 2.
    auto instrument = [&](unsigned i) { return 1 + (pattern + i) % samples; };
    // The note holds the pattern number modulo 48 and the next cell holds the quotient. Pattern 50
    // gives 26 then 25, while pattern 2 gives 26 then 24. A pattern of one row has only the first
    // of the two.
    cells.push_back({0, 0, 24 + pattern % 48, instrument(0)});
    if (rows > 1) cells.push_back({1, 1 % channels, 24 + (pattern / 48) % 48, instrument(1)});
    // Up to six notes from row 4 on, an eighth of the pattern apart but at least 2 rows. 64 rows
    // give rows 4, 12, 20, 28, 36 and 44; 10 rows give 4, 6 and 8; 4 rows or fewer give none.
    for (unsigned i = 2, row = 4; i < 8 && row < rows; ++i, row += std::max(2u, rows / 8)) {
        cells.push_back({row, i % channels, 36 + (pattern * 7 + i * 5) % 36, instrument(i)});
    }
    if (song.midiConfig && rows > 2) {
        // The parameter runs from 0x10 to 0x6F, below 0x80, where Impulse Tracker would turn to
        // the fixed macros instead of the channel's own.
        cells.push_back({2, 0, kEmptyNote, 0, 26, 0x10 + pattern % 0x60});  // Zxx through the SF0 macro
    }
    // Row 3 is used by no other cell here, so the removal of duplicates below cannot drop this
    // one.
    if (wider != song.channelsOf.end() && channels > 1 && rows > 3) {
        cells.push_back({3, channels - 1, 30 + pattern % 24, instrument(3)});  // the last channel it reaches
    }
    if (auto zxx = song.zxxOf.find(pattern); zxx != song.zxxOf.end() && rows > 2) {
        for (unsigned c = 0; c < channels; ++c) cells.push_back({2, c, kEmptyNote, 0, 26, zxx->second});
    }
    // The packers walk the rows with a single cursor that moves forward only, so a cell out of row
    // order would be skipped, along with those after it. The removal of duplicates needs the order
    // too, since std::unique compares neighbours only.
    std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
        return a.row != b.row ? a.row < b.row : a.channel < b.channel;
    });
    // One cell per row and channel.
    cells.erase(std::unique(cells.begin(), cells.end(),
                            [](const Cell& a, const Cell& b) { return a.row == b.row && a.channel == b.channel; }),
                cells.end());
    return cells;
}

// `sample` counts from 0. An explicit length for that sample wins, then the song's length for the
// first sample, then the default.
std::size_t LengthOf(const Song& song, unsigned sample) {
    auto found = song.sampleLengthOf.find(sample);
    if (found != song.sampleLengthOf.end()) return found->second;
    return sample == 0 ? song.firstSampleLength : kSampleLength;
}

// A looped waveform with a period of 64, different for each sample.
Bytes WaveOf(unsigned sample, std::size_t length = kSampleLength) {
    // The result holds signed 8-bit values in unsigned bytes. Each format changes them as it
    // needs: Scream Tracker flips the sign bit, Extended Module stores differences, the other two
    // write them as they are.
    Bytes wave;
    wave.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned phase = i % kSampleLength;
        // Even samples are a square wave of 90 and -90; odd ones a ramp that climbs by 4 a step,
        // from -128 at phase 0 to 124 at phase 63.
        int value = (sample % 2 == 0) ? (phase < kSampleLength / 2 ? 90 : -90)
                                      : static_cast<int>(phase * 256 / kSampleLength) - 128;
        // Scales by 4/7 to 7/7 according to sample % 4, so the value still fits a signed byte.
        // Sample 0 peaks at 90 * 4 / 7 = 51, and sample 3 keeps its full range.
        value = value * static_cast<int>(4 + sample % 4) / 7;
        wave.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(value)));
    }
    return wave;
}

// ---- Impulse Tracker ----------------------------------------------------

Bytes PackImpulsePattern(const Song& song, unsigned pattern) {
    // Each cell is a channel byte, a mask byte and the fields the mask names; a zero byte ends
    // each row. A row without cells is therefore that zero alone, and it must still be written or
    // later rows would move up.
    const unsigned rows = RowsOf(song, pattern);
    Bytes data;
    std::vector<Cell> cells = ContentOf(song, pattern, rows);
    std::size_t next = 0;
    for (unsigned row = 0; row < rows; ++row) {
        for (; next < cells.size() && cells[next].row == row; ++next) {
            const Cell& cell = cells[next];
            unsigned mask = 0;
            if (cell.note != kEmptyNote) mask |= 1 | 2;
            if (cell.effect != 0) mask |= 8;
            // Channels are stored from 1, because 0 ends the row. The top bit says that a mask
            // byte follows; it is set for each cell, so no cell leans on the mask a previous one
            // left for its channel.
            Put8(data, (cell.channel + 1) | 0x80);
            Put8(data, mask);
            // Impulse Tracker's note numbers lie an octave above the cell's: note 24 is stored as
            // 36.
            if (mask & 1) Put8(data, cell.note + 12);
            if (mask & 2) Put8(data, cell.instrument);
            if (mask & 8) {
                Put8(data, cell.effect);
                Put8(data, cell.param);
            }
        }
        Put8(data, 0);
    }
    Bytes out;
    // The length covers the packed rows only, not the 8-byte header written here, so the rows are
    // packed into their own buffer first.
    Put16(out, static_cast<unsigned>(data.size()));
    Put16(out, rows);
    PutZeros(out, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes MidiConfiguration() {
    // 9 global macros, 16 for SF0 to SFF and 128 fixed ones, each 32 bytes wide: 153 * 32 = 4896
    // bytes. The format has no length field for this block, and it::LayoutOf steps over it by that
    // number.
    Bytes config;
    auto macro = [&](const std::string& text) { PutText(config, text, 32); };
    const char* global[9] = {"FF", "FC", "", "9c n v", "9c n 0", "", "Cc p", "", ""};
    for (const char* text : global) macro(text);
    macro("F0F000z");  // SF0: filter cutoff
    for (int i = 1; i < 16; ++i) macro("");
    for (int i = 0; i < 128; ++i) {
        char text[16];
        // Even values from 00 to 7E, then the same again: entry 63 gives 7E and entry 64 starts
        // over at 00. Taking the remainder keeps each value within the 7 bits a MIDI data byte can
        // hold.
        std::snprintf(text, sizeof text, "F0F001%02X", i * 2 % 128);
        macro(text);
    }
    return config;
}

Place PlaceOf(const Song& song, unsigned pattern) {
    // A pattern without a stated place goes before the sample data.
    auto it = song.placeOf.find(pattern);
    return it == song.placeOf.end() ? Place::BeforeSamples : it->second;
}

Bytes BuildImpulse(const Song& song) {
    const unsigned instruments = song.instruments;
    const unsigned samples = song.samples;
    const unsigned patterns = song.patternCount;
    std::uint16_t special = 0x0004;  // row highlights
    // Each of these bits promises a block written further down. A reader finds the edit history
    // and the MIDI configuration by these bits and by position, so bit and block have to depend on
    // the same condition.
    if (!song.message.empty()) special |= 0x0001;
    if (song.editHistory) special |= 0x0002;
    if (song.midiConfig) special |= 0x0008;

    Bytes out;
    PutText(out, "IMPM", 4);
    PutText(out, song.title, 26);
    Put8(out, 4);
    Put8(out, 16);
    Put16(out, static_cast<unsigned>(song.orders.size()));
    Put16(out, instruments);
    Put16(out, samples);
    Put16(out, patterns);
    Put16(out, song.createdWith);
    Put16(out, song.compatibleWith);
    Put16(out, 0x0001 | 0x0008 | (instruments > 0 ? 0x0004 : 0));  // stereo, linear slides
    Put16(out, special);
    Put8(out, 128);  // global volume
    Put8(out, 48);   // mix volume
    Put8(out, 6);    // speed
    Put8(out, 125);  // tempo
    Put8(out, 128);  // separation
    Put8(out, 0);
    // The message's length and offset are not known yet; their positions are kept so putMessage
    // can fill them in. Without a message both stay 0.
    const std::size_t messageLengthAt = out.size();
    Put16(out, 0);
    const std::size_t messageOffsetAt = out.size();
    Put32(out, 0);
    Put32(out, 0);
    // Channels in use alternate between left and right; the 128 added for the rest marks them as
    // disabled.
    for (unsigned c = 0; c < 64; ++c) Put8(out, c < song.channels ? (c % 2 == 0 ? 16 : 48) : 32 | 128);
    for (unsigned c = 0; c < 64; ++c) Put8(out, 64);
    out.insert(out.end(), song.orders.begin(), song.orders.end());
    // The three offset tables directly follow the orders and start as zeros, each entry filled in
    // when its block is appended. A pattern in emptyPatterns keeps its 0, which Impulse Tracker
    // reads as an empty pattern of 64 rows.
    const std::size_t instrumentTable = out.size();
    PutZeros(out, 4 * instruments);
    const std::size_t sampleTable = out.size();
    PutZeros(out, 4 * samples);
    const std::size_t patternTable = out.size();
    PutZeros(out, 4 * patterns);

    // From here the order is fixed: history, MIDI configuration, pattern names, channel names. No
    // table points to these blocks, so a reader can only find each one by stepping over those
    // before it.
    if (song.editHistory) {
        Put16(out, song.editHistoryEntries);
        for (unsigned i = 0; i < song.editHistoryEntries; ++i) {
            Put16(out, 0x5A21 + i);      // FAT date
            Put16(out, 0x6000 + i * 7);  // FAT time
            Put32(out, 1000 * (i + 1));  // time spent, in ticks
        }
    }
    if (song.midiConfig) {
        Bytes config = MidiConfiguration();
        out.insert(out.end(), config.begin(), config.end());
    }
    if (song.patternNames) {
        PutText(out, "PNAM", 4);
        Put32(out, 32 * patterns);
        for (unsigned p = 0; p < patterns; ++p) PutText(out, "pattern name " + std::to_string(p), 32);
    }
    if (song.channelNames) {
        PutText(out, "CNAM", 4);
        Put32(out, 20 * song.channels);
        for (unsigned c = 0; c < song.channels; ++c) PutText(out, "voice " + std::to_string(c + 1), 20);
    }
    // Called at each place a message may go, but writes only at the one the song asks for. The
    // offset is taken from the buffer's size before the text is appended, so that patch must come
    // first. The length counts the closing zero: "hi" gives 3. Line breaks become carriage
    // returns, as the format wants.
    auto putMessage = [&](MessageAt at) {
        if (song.message.empty() || song.messageAt != at) return;
        Write32(out, messageOffsetAt, static_cast<std::uint32_t>(out.size()));
        Write16(out, messageLengthAt, static_cast<std::uint16_t>(song.message.size() + 1));
        for (char c : song.message) Put8(out, c == '\n' ? '\r' : static_cast<std::uint8_t>(c));
        Put8(out, 0);
    };
    putMessage(MessageAt::AfterTables);
    for (unsigned i = 0; i < instruments; ++i) {
        Write32(out, instrumentTable + 4 * i, static_cast<std::uint32_t>(out.size()));
        // Marks where this header begins, so its end can be padded to 554 bytes whatever is
        // written between.
        const std::size_t start = out.size();
        PutText(out, "IMPI", 4);
        PutText(out, "inst" + std::to_string(i) + ".iti", 12);
        Put8(out, 0);
        Put8(out, 0);       // NNA cut
        Put8(out, 0);
        Put8(out, 0);
        Put16(out, 256);    // fade-out
        Put8(out, 0);
        Put8(out, 60);
        Put8(out, 128);     // global volume
        Put8(out, 32 | 128);  // default pan off
        Put8(out, 0);
        Put8(out, 0);
        Put16(out, 0x0214);
        Put8(out, 1);
        Put8(out, 0);
        PutText(out, "instrument " + std::to_string(i + 1), 26);
        Put8(out, 0);
        Put8(out, 0);
        Put8(out, 0);
        Put8(out, 0);
        Put16(out, 0);
        // The keyboard table has a pair for each of 120 notes: the note to play, unchanged, and a
        // 1-based sample. One instrument uses the same sample throughout; with 2 samples,
        // instrument 3 (counted from 0) plays sample 1 + 3 % 2 = 2.
        for (unsigned note = 0; note < 120; ++note) {
            Put8(out, note);
            Put8(out, samples > 0 ? 1 + i % samples : 0);
        }
        // Volume, panning and pitch envelopes of 82 bytes each: 6 bytes of settings, 25 nodes of 3
        // bytes and a closing byte.
        for (int envelope = 0; envelope < 3; ++envelope) {
            Put8(out, 0);  // off
            Put8(out, 2);
            PutZeros(out, 4);
            for (int node = 0; node < 25; ++node) {
                Put8(out, envelope == 0 ? 64 : 0);
                Put16(out, node == 0 ? 0 : 10);
            }
            Put8(out, 0);
        }
        // 304 bytes before the envelopes and 246 in them leave 4 to fill. The fields above must
        // never add up to more than 554, since the unsigned subtraction would wrap to a huge
        // count.
        PutZeros(out, 554 - (out.size() - start));
    }
    // Positions of the data pointers inside the sample headers, by sample number. The headers are
    // all written before any sample data, so the pointers can only be filled in later.
    std::vector<std::size_t> samplePointerAt;
    for (unsigned i = 0; i < samples; ++i) {
        Write32(out, sampleTable + 4 * i, static_cast<std::uint32_t>(out.size()));
        PutText(out, "IMPS", 4);
        PutText(out, "smp" + std::to_string(i) + ".its", 12);
        Put8(out, 0);
        // A sample without data keeps its header and its number, but has length 0 and neither the
        // data nor the loop flag.
        const bool data = song.samplesWithoutData.count(i) == 0;
        Put8(out, 64);  // global volume
        Put8(out, data ? 0x01 | 0x10 : 0);  // data present, looped
        Put8(out, 64);
        PutText(out, "sample " + std::to_string(i + 1), 26);
        Put8(out, 0x01);  // signed
        Put8(out, 32);
        Put32(out, data ? static_cast<std::uint32_t>(LengthOf(song, i)) : 0);
        Put32(out, 0);
        Put32(out, data ? static_cast<std::uint32_t>(LengthOf(song, i)) : 0);
        Put32(out, 8363 * 2);
        Put32(out, 0);
        Put32(out, 0);
        samplePointerAt.push_back(out.size());
        Put32(out, 0);
        PutZeros(out, 4);
    }
    putMessage(MessageAt::BetweenBlocks);
    // Runs once for each place and appends the patterns that belong there, in number order. Shared
    // patterns are left out, as they have no bytes of their own.
    auto putPatterns = [&](Place place) {
        for (unsigned p = 0; p < patterns; ++p) {
            if (song.emptyPatterns.count(p) != 0 || song.sharedWith.count(p) != 0) continue;
            if (PlaceOf(song, p) != place) continue;
            Write32(out, patternTable + 4 * p, static_cast<std::uint32_t>(out.size()));
            Bytes packed = PackImpulsePattern(song, p);
            out.insert(out.end(), packed.begin(), packed.end());
        }
    };
    putPatterns(Place::BeforeSamples);
    std::vector<unsigned> withoutData;
    for (unsigned i = 0; i < samples; ++i) {
        if (song.samplesWithoutData.count(i) != 0) {
            withoutData.push_back(i);
            continue;
        }
        Write32(out, samplePointerAt[i], static_cast<std::uint32_t>(out.size()));
        Bytes wave = WaveOf(i, LengthOf(song, i));
        out.insert(out.end(), wave.begin(), wave.end());
        if (i == 0) putPatterns(Place::BetweenSamples);
    }
    // With no samples the loop above never runs, so patterns meant to lie between them are written
    // here; otherwise their table entries would stay 0 and they would read as empty.
    if (samples == 0) putPatterns(Place::BetweenSamples);
    putPatterns(Place::AfterSamples);
    // Pattern p gets the offset of pattern q, so both name the same bytes. This has to wait until
    // the patterns are placed, or it would copy a 0.
    for (const auto& [p, q] : song.sharedWith) Write32(out, patternTable + 4 * p, Read32(out, patternTable + 4 * q));
    putMessage(MessageAt::AtEnd);
    // Taken before the extension is appended, because the optional pointer in the last four bytes
    // must name the extension's start, not its end.
    const std::size_t extensionAt = out.size();
    out.insert(out.end(), song.extension.begin(), song.extension.end());
    if (song.trailingPointer) Put32(out, static_cast<std::uint32_t>(extensionAt));
    // Samples without data point to the very end of the file. This comes last because anything
    // appended afterwards would move that end.
    for (unsigned i : withoutData) Write32(out, samplePointerAt[i], static_cast<std::uint32_t>(out.size()));
    return out;
}

// ---- Scream Tracker 3 ---------------------------------------------------

Bytes PackScreamPattern(const Song& song, unsigned pattern) {
    Bytes data;
    std::vector<Cell> cells = ContentOf(song, pattern, 64);
    std::size_t next = 0;
    for (unsigned row = 0; row < 64; ++row) {
        for (; next < cells.size() && cells[next].row == row; ++next) {
            const Cell& cell = cells[next];
            // The low 5 bits hold the channel; 0x20 announces a note with its instrument, and 0x80
            // an effect with its parameter. A zero byte ends the row.
            unsigned what = cell.channel & 31;
            if (cell.note != kEmptyNote) what |= 0x20;
            if (cell.effect != 0) what |= 0x80;
            Put8(data, what);
            if (what & 0x20) {
                // The octave goes in the high half and the semitone in the low half: note 30 is 2
                // * 12 + 6 and becomes 0x26.
                Put8(data, ((cell.note / 12) << 4) | (cell.note % 12));
                Put8(data, cell.instrument);
            }
            if (what & 0x80) {
                Put8(data, cell.effect);
                Put8(data, cell.param);
            }
        }
        Put8(data, 0);
    }
    Bytes out;
    // The length word can be written either way: counting the packed rows alone, or those and its
    // own two bytes.
    Put16(out, static_cast<unsigned>(data.size() + (song.lengthCountsItself ? 2 : 0)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes BuildScream(const Song& song) {
    // Every sample is an instrument in this format, so the count comes from the song's samples and
    // its own instrument count is not used.
    const unsigned instruments = song.samples;
    const unsigned patterns = song.patternCount;
    Bytes out;
    PutText(out, song.title, 28);
    Put8(out, 0x1A);
    Put8(out, 16);
    Put16(out, 0);
    Put16(out, static_cast<unsigned>(song.orders.size()));
    Put16(out, instruments);
    Put16(out, patterns);
    Put16(out, 0);
    Put16(out, song.screamVersion);
    Put16(out, 2);  // unsigned samples
    PutText(out, "SCRM", 4);
    Put8(out, 64);
    Put8(out, 6);
    Put8(out, 125);
    Put8(out, 0x80 | 48);  // stereo
    Put8(out, 0);
    // 252 announces the panning table after the pointer tables; s3m::LayoutOf tests for this very
    // value.
    Put8(out, song.defaultPanning ? 252 : 0);
    PutZeros(out, 8);
    Put16(out, 0);
    for (unsigned c = 0; c < 32; ++c) {
        unsigned setting = 255;
        // Even channels take the left outputs 0 to 7 and odd ones the right outputs 8 to 15:
        // channel 5 gets 8 + 2 = 10. The rest stay at 255, unused.
        if (c < song.channels && c < 16) setting = (c % 2 == 0) ? c / 2 : 8 + c / 2;
        Put8(out, setting);
    }
    out.insert(out.end(), song.orders.begin(), song.orders.end());
    const std::size_t instrumentTable = out.size();
    PutZeros(out, 2 * instruments);
    const std::size_t patternTable = out.size();
    PutZeros(out, 2 * patterns);
    if (song.defaultPanning) {
        // Cut short by the first instrument, the table's last bytes are the
        // instrument's first ones.
        const std::size_t stored = song.panningIntoData ? (16 - out.size() % 16) % 16 : 32;
        // In the cut-short case this fills exactly up to the next paragraph, so the alignment
        // below adds nothing and the first instrument follows directly. With the tables ending at
        // offset 106, 6 entries are stored.
        for (unsigned c = 0; c < stored; ++c) Put8(out, 0x20 | (c % 2 == 0 ? 3 : 12));
    }
    // Filler would push the first instrument away from the table it is meant to overlap, so it is
    // written only when the panning table is complete.
    if (!song.panningIntoData) {
        for (std::size_t i = 0; i < song.bytesBeforeData; ++i) Put8(out, 0xB0 + i % 16);
    }
    Align16(out);
    std::vector<std::size_t> memSegAt;
    for (unsigned i = 0; i < instruments; ++i) {
        Write16(out, instrumentTable + 2 * i, static_cast<std::uint16_t>(out.size() / 16));
        if (song.adlibInstruments.count(i) != 0) {
            // Type 2, its OPL registers where a sample keeps its length and
            // loop, and no sample data.
            Put8(out, 2);
            PutText(out, "adlib" + std::to_string(i) + ".ins", 12);
            // A placeholder, so that memSegAt can still be indexed by instrument number.
            memSegAt.push_back(0);
            PutZeros(out, 3);
            for (unsigned r = 0; r < 12; ++r) Put8(out, 0x21 + r * 3);
            Put8(out, 48);
            PutZeros(out, 3);
            Put32(out, 8363);
            PutZeros(out, 12);
            PutText(out, "adlib " + std::to_string(i + 1), 28);
            PutText(out, "SCRI", 4);
            Align16(out);
            continue;
        }
        Put8(out, 1);
        PutText(out, "smp" + std::to_string(i) + ".raw", 12);
        memSegAt.push_back(out.size());
        PutZeros(out, 3);
        const bool data = song.samplesWithoutData.count(i) == 0;
        Put32(out, data ? static_cast<std::uint32_t>(LengthOf(song, i)) : 0);
        Put32(out, 0);
        Put32(out, data ? static_cast<std::uint32_t>(LengthOf(song, i)) : 0);
        Put8(out, 64);
        Put8(out, 0);
        Put8(out, 0);
        Put8(out, 1);  // looped
        Put32(out, 8363 * 2);
        PutZeros(out, 12);
        PutText(out, "sample " + std::to_string(i + 1), 28);
        PutText(out, "SCRS", 4);
        Align16(out);
    }
    auto putPatterns = [&](Place place) {
        for (unsigned p = 0; p < patterns; ++p) {
            if (song.emptyPatterns.count(p) != 0 || song.sharedWith.count(p) != 0) continue;
            if (PlaceOf(song, p) != place) continue;
            Write16(out, patternTable + 2 * p, static_cast<std::uint16_t>(out.size() / 16));
            Bytes packed = PackScreamPattern(song, p);
            out.insert(out.end(), packed.begin(), packed.end());
            Align16(out);
        }
    };
    // The data pointer is a 24-bit paragraph number with its high byte first and the low 16 bits
    // after it in little-endian order: 0x12345 is stored as 01 45 23.
    auto pointTo = [&](unsigned i, std::size_t paragraph) {
        out[memSegAt[i]] = static_cast<std::uint8_t>(paragraph >> 16);
        Write16(out, memSegAt[i] + 1, static_cast<std::uint16_t>(paragraph & 0xFFFF));
    };
    putPatterns(Place::BeforeSamples);
    for (unsigned i = 0; i < instruments; ++i) {
        if (song.samplesWithoutData.count(i) != 0 || song.adlibInstruments.count(i) != 0) continue;
        pointTo(i, out.size() / 16);
        // Flipping the top bit is the same as adding 128: 51 becomes 179, and silence moves from 0
        // to 128. It matches the unsigned sample format declared in the header.
        for (std::uint8_t value : WaveOf(i, LengthOf(song, i))) Put8(out, value ^ 0x80);  // unsigned
        Align16(out);
        if (i == 0) putPatterns(Place::BetweenSamples);
    }
    if (instruments == 0) putPatterns(Place::BetweenSamples);
    putPatterns(Place::AfterSamples);
    for (const auto& [p, q] : song.sharedWith) Write16(out, patternTable + 2 * p, Read16(out, patternTable + 2 * q));
    // Unlike the samples with data, these point to the end of the file, so this runs after
    // everything has been appended. Numbers beyond the last instrument have no pointer to fill and
    // are passed over.
    for (unsigned i : song.samplesWithoutData) {
        if (i < instruments) pointTo(i, out.size() / 16);
    }
    return out;
}

// ---- Extended Module ----------------------------------------------------

unsigned XmNote(unsigned note) { return note + 1; }

// Packs a pattern; with an exact size wanted, empty cells are written in a
// longer form (a volume byte of 0, which means nothing) until it fits.
Bytes PackExtendedPattern(const Song& song, unsigned pattern, unsigned& rows) {
    // The row count goes back through `rows`, because a wanted size may force another one than the
    // song states; the caller has to write that count into the pattern's header.
    const unsigned channels = std::max(1u, song.channels);
    auto wanted = song.packedSizeOf.find(pattern);
    rows = RowsOf(song, pattern);
    // A packed size of 0 is the format's way to say that the whole pattern is empty, so no bytes
    // are written while the row count stays.
    if (wanted != song.packedSizeOf.end() && wanted->second == 0) return {};
    std::size_t extra = 0;
    if (wanted != song.packedSizeOf.end()) {
        const std::size_t size = wanted->second;
        bool found = false;
        for (unsigned candidate = 1; candidate <= 256 && !found; ++candidate) {
            std::size_t cells = std::size_t{candidate} * channels;
            std::size_t notes = ContentOf(song, pattern, candidate).size();
            // A note takes 3 bytes and an empty cell 1 or 2, so a row count can reach any size
            // from base to base plus its empty cells. With 4 channels and a single note, one row
            // covers 6 to 9 bytes. A wanted size of 8 then gives extra = 2: two empty cells take
            // the longer form.
            std::size_t base = cells + 2 * notes;
            if (base <= size && size <= base + (cells - notes)) {
                rows = candidate;
                extra = size - base;
                found = true;
            }
        }
        // Small sizes can fall between the ranges of neighbouring row counts: with 4 channels, one
        // row ends at 9 bytes and two rows with two notes start at 12.
        if (!found) throw std::invalid_argument("no pattern of that packed size with these channels");
    }
    std::vector<Cell> cells = ContentOf(song, pattern, rows);
    Bytes data;
    std::size_t next = 0;
    for (unsigned row = 0; row < rows; ++row) {
        for (unsigned channel = 0; channel < channels; ++channel) {
            if (next < cells.size() && cells[next].row == row && cells[next].channel == channel) {
                const Cell& cell = cells[next++];
                // The top bit marks a packed cell and the low bits name what follows: 0x83 a note
                // and an instrument, 0x84 a volume, and 0x80 nothing at all.
                Put8(data, 0x83);
                Put8(data, XmNote(cell.note));
                Put8(data, cell.instrument);
            } else if (extra > 0) {
                Put8(data, 0x84);
                Put8(data, 0);
                --extra;
            } else {
                Put8(data, 0x80);
            }
        }
    }
    return data;
}

// Before 1.04 the instruments' headers come first and their sample data
// after the patterns.
bool InstrumentsFirst(const Song& song) { return song.xmVersion < 0x0104; }
// Up to version 1.02 a pattern header stores its rows in one byte, less 1; later ones use two
// bytes. This is another boundary than the one for the order of the blocks, so version 1.03 has
// long headers but instruments first.
bool ShortPatternHeaders(const Song& song) { return song.xmVersion <= 0x0102; }

unsigned SamplesIn(const Song& song, unsigned instrument) {
    auto found = song.samplesIn.find(instrument);
    return found == song.samplesIn.end() ? 1 : found->second;
}

void PutExtendedPatterns(const Song& song, Bytes& out) {
    // Length field 4, packing type 1, rows 1 or 2, packed size 2: 8 or 9 bytes.
    const std::uint32_t fixedPart = ShortPatternHeaders(song) ? 8 : 9;
    const std::uint32_t headerLength = song.patternHeaderLength == 0 ? fixedPart : song.patternHeaderLength;
    for (unsigned p = 0; p < song.patternCount; ++p) {
        unsigned rows = 0;
        Bytes packed = PackExtendedPattern(song, p, rows);
        Put32(out, headerLength);
        Put8(out, 0);
        if (ShortPatternHeaders(song)) {
            Put8(out, rows - 1);
        } else {
            Put16(out, rows);
        }
        Put16(out, static_cast<unsigned>(packed.size()));
        // A longer header is padded with zeros, and readers must use its length field to find the
        // data. A stated length has to be at least the fixed part, since the subtraction is
        // unsigned.
        PutZeros(out, headerLength - fixedPart);
        out.insert(out.end(), packed.begin(), packed.end());
    }
}

// An instrument's header and sample headers go to `out`, its sample data
// (delta-coded) to `data`. An instrument without samples has the 33-byte
// header FastTracker 2 writes for one.
void PutExtendedInstrument(const Song& song, unsigned i, Bytes& out, Bytes& data) {
    // Header and data go to separate buffers because their distance depends on the version:
    // BuildExtended appends the data right after each instrument, or all of it together behind the
    // patterns.
    const unsigned samples = SamplesIn(song, i);
    const std::size_t start = out.size();
    Put32(out, samples == 0 ? 33 : 263);
    PutText(out, "instrument " + std::to_string(i + 1), 22);
    Put8(out, 0);
    Put16(out, samples);
    Put32(out, song.sampleHeaderSize);
    if (samples == 0) return;
    PutZeros(out, 96);  // every note plays sample 0
    for (int node = 0; node < 12; ++node) {
        Put16(out, node * 10);
        Put16(out, node < 2 ? 64 : 0);
    }
    PutZeros(out, 48);
    Put8(out, 2);
    PutZeros(out, 7);
    Put8(out, 0);  // volume envelope off
    Put8(out, 0);
    PutZeros(out, 4);
    Put16(out, 256);
    // Brings the header to the 263 bytes stated in its first field, where the sample headers
    // begin.
    PutZeros(out, 263 - (out.size() - start));
    const std::size_t length = LengthOf(song, i);
    // All of an instrument's sample headers come before any of its data. Each is 40 bytes long,
    // whatever sampleHeaderSize claims in the instrument header.
    for (unsigned s = 0; s < samples; ++s) {
        Put32(out, static_cast<std::uint32_t>(length));
        Put32(out, 0);
        Put32(out, static_cast<std::uint32_t>(length));
        Put8(out, 64);
        Put8(out, 0);
        Put8(out, 1);  // forward loop, 8-bit
        Put8(out, 128);
        Put8(out, 12);
        Put8(out, 0);
        PutText(out, "sample " + std::to_string(i + 1) + (s == 0 ? "" : "." + std::to_string(s)), 22);
    }
    for (unsigned s = 0; s < samples; ++s) {
        // Each sample starts again from 0, as its decoder does. Values of 51, 51, -51 are stored
        // as 51, 0 and 154, the last being -102 modulo 256.
        int previous = 0;
        for (std::uint8_t value : WaveOf(i + s, length)) {
            int sample = static_cast<std::int8_t>(value);
            Put8(data, static_cast<unsigned>((sample - previous) & 0xFF));
            previous = sample;
        }
    }
}

Bytes BuildExtended(const Song& song) {
    Bytes out;
    PutText(out, "Extended Module: ", 17);
    PutText(out, song.title, 20);
    Put8(out, 0x1A);
    PutText(out, song.trackerName, 20);
    Put16(out, song.xmVersion);
    Put32(out, song.headerSize);
    Put16(out, static_cast<unsigned>(song.orders.size()));
    Put16(out, 0);
    Put16(out, song.channels);
    Put16(out, song.patternCount);
    Put16(out, song.samples);
    Put16(out, 1);  // linear frequencies
    Put16(out, 6);
    Put16(out, 125);
    Bytes table = song.orders;
    table.insert(table.end(), song.orderTail.begin(), song.orderTail.end());
    // The header size counts from its own field at offset 60, and the fixed fields end at 80. A
    // size of 276 leaves 336 - 80 = 256 bytes for the order table; a smaller size cuts the table
    // short and a larger one pads it with zeros.
    const std::size_t tableEnd = 60 + std::size_t{song.headerSize};
    for (std::size_t at = 80, i = 0; at < tableEnd; ++at, ++i) Put8(out, i < table.size() ? table[i] : 0);
    if (InstrumentsFirst(song)) {
        // One buffer gathers the data of all instruments, in instrument order, until the patterns
        // have been written.
        Bytes data;
        for (unsigned i = 0; i < song.samples; ++i) PutExtendedInstrument(song, i, out, data);
        PutExtendedPatterns(song, out);
        out.insert(out.end(), data.begin(), data.end());
    } else {
        PutExtendedPatterns(song, out);
        for (unsigned i = 0; i < song.samples; ++i) {
            Bytes data;
            PutExtendedInstrument(song, i, out, data);
            out.insert(out.end(), data.begin(), data.end());
        }
    }
    out.insert(out.end(), song.trailing.begin(), song.trailing.end());
    return out;
}

// ---- ProTracker MOD ------------------------------------------------------

void PutBE16(Bytes& out, unsigned value) {
    Put8(out, (value >> 8) & 0xFF);
    Put8(out, value & 0xFF);
}

// The Amiga's periods for three octaves from C-1.
constexpr unsigned kAmigaPeriods[36] = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113,
};

std::string SignatureOf(const Song& song) {
    // A signature given by the song wins. Otherwise the channel count decides: 4 gives M.K., 6
    // gives 6CHN and 12 gives 12CH, always four characters.
    if (!song.signature.empty()) return song.signature;
    if (song.channels == 4) return "M.K.";
    if (song.channels < 10) return std::to_string(song.channels) + "CHN";
    return std::to_string(song.channels) + "CH";
}

Bytes BuildProTracker(const Song& song) {
    const unsigned channels = std::max(1u, song.channels);
    Bytes out;
    PutText(out, song.title, 20);
    // The format has 31 sample slots of 30 bytes, used or not; the order table and the signature
    // sit at fixed offsets behind them.
    for (unsigned i = 0; i < 31; ++i) {
        if (i < song.samples) {
            // Lengths and loops are counted in 16-bit words, so a sample of 64 bytes is stored as
            // 32.
            const std::size_t words = LengthOf(song, i) / 2;
            PutText(out, "sample " + std::to_string(i + 1), 22);
            PutBE16(out, static_cast<unsigned>(words));
            Put8(out, 0);   // finetune
            Put8(out, 64);  // volume
            PutBE16(out, 0);
            PutBE16(out, static_cast<unsigned>(std::max<std::size_t>(words, 1)));  // the whole sample loops
        } else {
            PutZeros(out, 22 + 6);
            PutBE16(out, 1);  // an empty slot, as ProTracker leaves it
        }
    }
    Put8(out, static_cast<unsigned>(song.orders.size()));
    Put8(out, song.restart);
    Bytes table = song.orders;
    table.insert(table.end(), song.orderTail.begin(), song.orderTail.end());
    // The table is always 128 bytes: short ones are padded with pattern 0 and longer ones cut.
    table.resize(128, 0);
    out.insert(out.end(), table.begin(), table.end());
    PutText(out, SignatureOf(song), 4);
    const unsigned samples = std::max(1u, song.samples);
    for (unsigned p = 0; p < song.patternCount; ++p) {
        // Patterns are not packed: 64 rows of 4 bytes per channel, with cells nobody sets left as
        // zeros.
        std::vector<std::array<std::uint8_t, 4>> cells(64 * std::size_t{channels});
        // The first cell, at row 0 and channel 0, also sets the volume to the pattern number
        // modulo 64. Patterns 0 and 36 start on notes 24 and 60, which fold to the same period,
        // and differ there by volumes 0 and 36.
        bool first = true;
        for (const Cell& cell : ContentOf(song, p, 64)) {
            // The volume tells patterns apart that the three octaves would alias.
            cells[cell.row * channels + cell.channel] =
                ModCell(kAmigaPeriods[cell.note % 36], 1 + (cell.instrument - 1) % samples, first ? 0xC : 0,
                        first ? p % 64 : 0);
            first = false;
        }
        for (const Song::RawCell& raw : song.rawCells) {
            // Raw cells are laid over the generated ones, so they win. One beyond the pattern's
            // last cell throws std::out_of_range.
            if (raw.pattern == p) cells.at(raw.row * channels + raw.channel) = raw.bytes;
        }
        for (const auto& cell : cells) out.insert(out.end(), cell.begin(), cell.end());
    }
    for (unsigned i = 0; i < song.samples; ++i) {
        Bytes wave = WaveOf(i, LengthOf(song, i));
        out.insert(out.end(), wave.begin(), wave.end());
    }
    out.insert(out.end(), song.trailing.begin(), song.trailing.end());
    return out;
}

}  // namespace

// The sample number is split: its high half shares the first byte with the top of the 12-bit
// period, its low half shares the third with the effect. Period 428 (0x1AC), sample 17, effect 0xC
// and parameter 0x20 give 11 AC 1C 20.
std::array<std::uint8_t, 4> ModCell(unsigned period, unsigned sample, unsigned effect, unsigned param) {
    return {static_cast<std::uint8_t>((sample & 0xF0) | ((period >> 8) & 0x0F)), static_cast<std::uint8_t>(period),
            static_cast<std::uint8_t>(((sample & 0x0F) << 4) | (effect & 0x0F)), static_cast<std::uint8_t>(param)};
}

Bytes Build(const Song& song) {
    switch (song.format) {
        case Format::Impulse: return BuildImpulse(song);
        case Format::Scream: return BuildScream(song);
        case Format::Extended: return BuildExtended(song);
        case Format::ProTracker: return BuildProTracker(song);
    }
    return {};
}

namespace {

// The length test comes first, so an offset at or past the end gives false and is never
// dereferenced.
bool HasId(const Bytes& bytes, std::size_t at, const char* id) {
    return at + 4 <= bytes.size() && std::memcmp(&bytes[at], id, 4) == 0;
}

// A width of 4 reads 32-bit offsets and any other width 16-bit ones. The values are returned as
// stored, so Scream Tracker paragraphs still have to be multiplied by the caller. A table that
// runs past the end throws.
std::vector<std::size_t> Entries(const Bytes& bytes, std::size_t at, std::size_t count, std::size_t width) {
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back(width == 4 ? Read32(bytes, at + 4 * i) : Read16(bytes, at + 2 * i));
    }
    return entries;
}

}  // namespace

namespace it {

// Each table begins where the one before it ends, so every position here rests on the counts in
// the header.
Layout LayoutOf(const Bytes& module) {
    Layout layout;
    layout.instrumentOffsets = layout.orders + Read16(module, kOrderCount);
    layout.sampleOffsets = layout.instrumentOffsets + 4 * std::size_t{Read16(module, kInstrumentCount)};
    layout.patternTable = layout.sampleOffsets + 4 * std::size_t{Read16(module, kSampleCount)};
    layout.afterTable = layout.patternTable + 4 * std::size_t{Read16(module, kPatternCount)};
    layout.instruments = Entries(module, layout.instrumentOffsets, Read16(module, kInstrumentCount), 4);
    layout.samples = Entries(module, layout.sampleOffsets, Read16(module, kSampleCount), 4);
    layout.patterns = Entries(module, layout.patternTable, Read16(module, kPatternCount), 4);
    for (std::size_t sample : layout.samples) layout.sampleData.push_back(Read32(module, sample + kSampleDataPointer));

    // The block after the table, found by position as loaders find it.
    const std::uint16_t special = Read16(module, kSpecial);
    std::size_t at = layout.afterTable;
    if (special & 0x0002) {
        layout.editHistory = at;
        // A 16-bit count and 8 bytes per entry: 3 entries take 26 bytes.
        at += 2 + 8 * std::size_t{Read16(module, at)};
    }
    if (special & 0x0008) {
        layout.midiConfig = at;
        at += 4896;
    }
    if (HasId(module, at, "PNAM")) {
        layout.patternNames = at;
        // The block's stated length leaves out its own 8 bytes of mark and length.
        at += 8 + Read32(module, at + 4);
    }
    if (HasId(module, at, "CNAM")) layout.channelNames = at;
    if (special & 0x0001) layout.message = Read32(module, kMessageOffset);

    // Starts at the end of the file, which is the answer when nothing is stored. Offsets of 0 are
    // passed over because they mean that there is no block, and would otherwise always be the
    // lowest.
    layout.firstData = module.size();
    for (const auto* list : {&layout.instruments, &layout.samples, &layout.patterns, &layout.sampleData}) {
        for (std::size_t offset : *list) {
            if (offset != 0) layout.firstData = std::min(layout.firstData, offset);
        }
    }
    if (layout.message != 0) layout.firstData = std::min(layout.firstData, layout.message);
    return layout;
}

}  // namespace it

namespace s3m {

Layout LayoutOf(const Bytes& module) {
    Layout layout;
    layout.instrumentPointers = layout.orders + Read16(module, kOrderCount);
    layout.patternTable = layout.instrumentPointers + 2 * std::size_t{Read16(module, kInstrumentCount)};
    layout.afterTable = layout.patternTable + 2 * std::size_t{Read16(module, kPatternCount)};
    if (module.at(0x35) == 252) layout.panning = layout.afterTable;
    for (std::size_t paragraph : Entries(module, layout.instrumentPointers, Read16(module, kInstrumentCount), 2)) {
        layout.instruments.push_back(paragraph * kParagraph);
    }
    for (std::size_t paragraph : Entries(module, layout.patternTable, Read16(module, kPatternCount), 2)) {
        layout.patterns.push_back(paragraph * kParagraph);
    }
    return layout;
}

}  // namespace s3m

namespace xm {

Layout LayoutOf(const Bytes& module) {
    Layout layout;
    const std::uint16_t version = Read16(module, kVersion);
    // These two version tests have to agree with InstrumentsFirst and ShortPatternHeaders, which
    // decide how the builder lays the file out.
    const bool instrumentsFirst = version < 0x0104;
    const std::size_t packedSizeAt = version <= 0x0102 ? kOldPatternPackedSize : kPatternPackedSize;
    const std::size_t headerSize = 40;  // whatever the instrument says, as players read them
    // The stored size counts from the field that holds it, so the field's own position is added.
    std::size_t at = kHeaderSize + Read32(module, kHeaderSize);
    // Each instrument: its header, its sample headers, then (from 1.04 on)
    // their data.
    auto walkInstruments = [&](bool withData) {
        // The walk moves `at` along and also stops where no further length field fits in the file,
        // so fewer instruments may be listed than the header states.
        for (unsigned i = 0; i < Read16(module, kInstrumentCount) && at + 4 <= module.size(); ++i) {
            layout.instruments.push_back(at);
            const std::size_t samples = Read16(module, at + kInstrumentSampleCount);
            std::size_t next = at + Read32(module, at);
            if (samples > 0) {
                std::size_t data = 0;
                // Data lengths are known only from the sample headers, so they are added up before
                // stepping over headers and data together. When the data lies behind the patterns,
                // only the headers are stepped over.
                for (std::size_t s = 0; s < samples; ++s) data += Read32(module, next + s * headerSize);
                next += samples * headerSize + (withData ? data : 0);
            }
            at = next;
        }
    };
    // `at` is shared by both walks and the pattern loop, so the calls must follow the order of the
    // file.
    if (instrumentsFirst) walkInstruments(false);
    layout.firstPattern = at;
    for (unsigned p = 0; p < Read16(module, kPatternCount); ++p) {
        Pattern pattern;
        pattern.at = at;
        pattern.headerLength = Read32(module, at);
        pattern.packedSize = Read16(module, at + packedSizeAt);
        pattern.data = at + pattern.headerLength;
        pattern.end = pattern.data + pattern.packedSize;
        layout.patterns.push_back(pattern);
        at = pattern.end;
    }
    layout.afterPatterns = at;
    if (!instrumentsFirst) walkInstruments(true);
    return layout;
}

}  // namespace xm

namespace mod {

std::uint16_t Read16BE(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes.at(at) << 8) | bytes.at(at + 1));
}

Layout LayoutOf(const Bytes& module) {
    Layout layout;
    // Throws if the module is too short to reach the signature.
    const char* signature = reinterpret_cast<const char*>(&module.at(kSignature));
    // One digit before CHN, or two before CH: 6CHN gives 6 and 12CH gives 12. A signature that
    // matches none of the tests, M.K. among them, counts as 4 channels.
    if (std::memcmp(signature + 1, "CHN", 3) == 0) {
        layout.channels = static_cast<unsigned>(signature[0] - '0');
    } else if (std::memcmp(signature + 2, "CH", 2) == 0) {
        layout.channels = static_cast<unsigned>((signature[0] - '0') * 10 + (signature[1] - '0'));
    } else if (std::memcmp(signature, "CD81", 4) == 0 || std::memcmp(signature, "OKTA", 4) == 0 ||
               std::memcmp(signature, "OCTA", 4) == 0 || std::memcmp(signature, "FLT8", 4) == 0) {
        layout.channels = 8;
    } else if (std::memcmp(signature, "TDZ", 3) == 0) {
        layout.channels = static_cast<unsigned>(signature[3] - '0');
    } else {
        layout.channels = 4;
    }
    // The file does not state its number of patterns; it is one more than the highest number in
    // the order table. All 128 entries count, even those past the song's length. A highest entry
    // of 5 with 4 channels gives 6 patterns of 1024 bytes.
    unsigned highest = 0;
    for (std::size_t i = 0; i < 128; ++i) highest = std::max<unsigned>(highest, module.at(kOrders + i));
    layout.patterns = highest + 1;
    layout.patternSize = std::size_t{layout.channels} * 256;
    layout.samples = kPatterns + layout.patterns * layout.patternSize;
    for (std::size_t i = 0; i < 31; ++i) {
        layout.sampleBytes += 2u * Read16BE(module, kSampleHeaders + i * kSampleHeaderBytes + kSampleLength);
    }
    layout.afterSamples = layout.samples + layout.sampleBytes;
    return layout;
}

}  // namespace mod

// at() checks the range, so reading beyond a cut-off module throws std::out_of_range instead of
// returning stray bytes. The LayoutOf functions rely on that for most of their reads.
std::uint16_t Read16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}
std::uint32_t Read32(const Bytes& bytes, std::size_t at) {
    return Read16(bytes, at) | (static_cast<std::uint32_t>(Read16(bytes, at + 2)) << 16);
}
// Overwrites bytes that are already there and never makes the buffer longer; a position past the
// end throws.
void Write16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}
void Write32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    Write16(bytes, at, static_cast<std::uint16_t>(value));
    Write16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

void Save(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One test covers both a file that could not be opened and a failed write, since a stream that
    // failed to open ignores the write and stays failed.
    if (!file) throw std::runtime_error("cannot write " + path);
}

Bytes Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators take each byte as it is, without skipping white space. An empty file
    // gives an empty result, not an error.
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool HasMarkers(Format format) { return format == Format::Impulse || format == Format::Scream; }

std::string NameOf(Format format) { return std::string(korven::formats::NameOf(format)); }

}  // namespace fixture
