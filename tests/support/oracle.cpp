/*
 * Decides whether two module files are the same song by asking libopenmpt and libxmp. Each
 * player's reading is flattened into labelled text lines (titles, instruments, samples, channels,
 * and the cells of each order position) plus an optional hash of the rendered sound. Equivalent
 * describes the original first, describes the result only with a player that took the original,
 * and lets Compare find the first difference. The lines are matched by index, so both sides must
 * be written in the same order and with the same options.
 */
#include "support/oracle.h"

#include <libopenmpt/libopenmpt.h>
#include <xmp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace oracle {
namespace {

// Rendered as the players mix, gain included: nothing is normalised, so a
// song that only got louder differs.
constexpr int kRenderRate = 11025;
// 11025 * 60 * 20 = 13,230,000 frames, or 20 minutes of sound. It is not constant because
// LimitRendering changes it, and both players' render loops read it.
std::size_t kMaxRenderedFrames = std::size_t{kRenderRate} * 60 * 20;

// The returned hash can be passed back in to go on where it stopped, so the result depends on the
// bytes and not on how they were split into buffers.
std::uint64_t Mix(std::uint64_t hash, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}
constexpr std::uint64_t kHashStart = 0xCBF29CE484222325ull;

// Two upper-case hex digits; cheaper than printf, which matters for the
// many cells of a song under the sanitizers.
void AppendHex2(std::string& out, unsigned value) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    // Only the low eight bits are written: 0x4A gives "4A", and 0x14A gives the same.
    out += kDigits[(value >> 4) & 0xF];
    out += kDigits[value & 0xF];
}

std::string Hex(std::uint64_t value) {
    // Sixteen digits and the closing zero take 17 of the 20 characters.
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Quoted(const char* text) {
    std::string out = "'";
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        // Control bytes are escaped so that a text with line breaks stays one line of the report:
        // a line feed becomes \x0A. Bytes from 0x80 up pass unchanged, as their encoding is not
        // known here. A null pointer reads as an empty text.
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += *c;
        }
    }
    return out + "'";
}

// ---- libopenmpt ---------------------------------------------------------

std::string OpenmptText(openmpt_module* module, const char* text) {
    // Takes over `text`, which must be a string the library handed out for the caller to free. It
    // is copied before it is released.
    std::string value = text != nullptr ? Quoted(text) : "''";
    openmpt_free_string(text);
    (void)module;
    return value;
}

// The channels that matter: up to the last one that has a note or a name
// anywhere in the song. Trackers count channels from all stored patterns, so
// a dropped pattern may lower the count without changing a thing.
void EmitChannelsAndRows(PlayerView& view, const std::vector<std::string>& names,
                         const std::vector<std::vector<std::string>>& rows, const std::string& emptyCell) {
    std::size_t used = 0;
    for (std::size_t c = 0; c < names.size(); ++c) {
        // `names` counts channels from 0, so index c means c + 1 channels are in use. In a row,
        // element 0 is the label and channel 0 sits at element 1, so there the index is already
        // the count.
        if (names[c] != "''") used = std::max(used, c + 1);
    }
    for (const auto& line : rows) {
        for (std::size_t c = 1; c < line.size(); ++c) {
            if (line[c] != emptyCell) used = std::max(used, c);
        }
    }
    auto& out = view.structure;
    out.push_back("channels: " + std::to_string(used));
    // `names` may be shorter than `used`, as the libxmp side passes no names at all.
    for (std::size_t c = 0; c < used && c < names.size(); ++c) {
        out.push_back("channel name: " + std::to_string(c) + " " + names[c]);
    }
    for (const auto& line : rows) {
        std::string text = line[0];
        // Cells past the last used channel are left out, so a song stored with 8 channels but with
        // notes only in the first 5 gives the same lines as one stored with 5.
        for (std::size_t c = 1; c < line.size() && c <= used; ++c) text += " " + line[c];
        out.push_back(text);
    }
}

// The caller owns the returned module and must destroy it. On failure the result is null and
// `error` holds the library's message or "refused"; the message is copied before it is freed.
openmpt_module* OpenmptLoad(const fixture::Bytes& bytes, std::string& error) {
    int code = 0;
    const char* message = nullptr;
    openmpt_module* module = openmpt_module_create_from_memory2(bytes.data(), bytes.size(), nullptr, nullptr,
                                                                nullptr, nullptr, &code, &message, nullptr);
    if (module == nullptr) error = message != nullptr ? message : "refused";
    openmpt_free_string(message);
    return module;
}

std::uint64_t OpenmptRender(const fixture::Bytes& bytes) {
    std::string error;
    // A new module is loaded for every rendering, so each one starts from the beginning with no
    // state left from an earlier run.
    openmpt_module* module = OpenmptLoad(bytes, error);
    if (module == nullptr) return 0;
    // With a repeat count of 0 the song plays once, and the read below then returns 0 frames at
    // its end.
    openmpt_module_set_repeat_count(module, 0);
    openmpt_module_ctl_set_integer(module, "dither", 0);  // dither noise is random
    std::vector<std::int16_t> buffer(2 * 4096);
    std::uint64_t hash = kHashStart;
    std::size_t total = 0;
    for (;;) {
        std::size_t got = openmpt_module_read_interleaved_stereo(module, kRenderRate, 4096, buffer.data());
        // The limit is tested before the buffer is hashed, so sound past it has no part in the
        // result. A song longer than the limit is compared by its opening only.
        if (got == 0 || total > kMaxRenderedFrames) break;
        // `got` counts frames; each holds a left and a right sample of two bytes, so a full buffer
        // of 4096 frames is 16,384 bytes.
        hash = Mix(hash, buffer.data(), got * 2 * sizeof(std::int16_t));
        total += got;
    }
    openmpt_module_destroy(module);
    return hash;
}

// Fills `view` from one loading of the module. When the load fails, only the player name and the
// error are set and `loaded` is not touched. The two renderings load the module again for
// themselves, so this one is destroyed before they start.
void DescribeOpenmpt(const fixture::Bytes& bytes, PlayerView& view, bool render, bool withTracker) {
    view.player = "libopenmpt";
    openmpt_module* module = OpenmptLoad(bytes, view.error);
    if (module == nullptr) return;
    view.loaded = true;
    const char* type = openmpt_module_get_metadata(module, "type");
    view.format = type != nullptr ? type : "";
    openmpt_free_string(type);
    const char* tracker = openmpt_module_get_metadata(module, "tracker");
    view.tracker = tracker != nullptr ? tracker : "";
    openmpt_free_string(tracker);
    view.patterns = openmpt_module_get_num_patterns(module);
    view.channels = openmpt_module_get_num_channels(module);
    auto& out = view.structure;
    if (withTracker) out.push_back("tracker: " + view.tracker);
    out.push_back("title: " + OpenmptText(module, openmpt_module_get_metadata(module, "title")));
    out.push_back("message: " + OpenmptText(module, openmpt_module_get_metadata(module, "message_raw")));
    for (int i = 0; i < openmpt_module_get_num_instruments(module); ++i) {
        out.push_back("instrument: " + std::to_string(i) + " " +
                      OpenmptText(module, openmpt_module_get_instrument_name(module, i)));
    }
    for (int i = 0; i < openmpt_module_get_num_samples(module); ++i) {
        out.push_back("sample: " + std::to_string(i) + " " +
                      OpenmptText(module, openmpt_module_get_sample_name(module, i)));
    }
    const int channels = openmpt_module_get_num_channels(module);
    std::vector<std::string> names;
    for (int c = 0; c < channels; ++c) names.push_back(OpenmptText(module, openmpt_module_get_channel_name(module, c)));
    const int patterns = openmpt_module_get_num_patterns(module);
    // A slot whose data could not be read takes no name from "PNAM", which
    // shifts the names of the patterns after it: then names say nothing.
    for (int p = 0; p < patterns; ++p) {
        // One unreadable pattern anywhere is enough to mark the names; Compare then leaves out the
        // pattern name lines on both sides.
        if (openmpt_module_get_pattern_num_rows(module, p) == 0) view.patternNamesReliable = false;
    }
    std::vector<std::string> orderLines;
    std::vector<std::vector<std::string>> rowsCells;  // per row line: label, then one text per channel
    const int orders = openmpt_module_get_num_orders(module);
    // Patterns are written out by their place in the order list, and their numbers do not appear.
    // Renumbered patterns therefore compare equal, patterns that are never played are not looked
    // at, and one played twice is written twice.
    for (int o = 0; o < orders; ++o) {
        const int pattern = openmpt_module_get_order_pattern(module, o);
        const std::string where = "order " + std::to_string(o);
        // The range check comes first because an order entry may be a marker and not a pattern
        // number; such entries get 0 rows.
        const int rows = pattern >= 0 && pattern < patterns ? openmpt_module_get_pattern_num_rows(module, pattern) : 0;
        if (rows == 0) {  // a marker, a missing pattern, or one whose data could not be read
            rowsCells.push_back({"order: " + where + (pattern == 0xFFFE ? " skip" : pattern == 0xFFFF ? " end" : " none")});
            continue;
        }
        rowsCells.push_back({"order: " + where + " rows " + std::to_string(rows)});
        rowsCells.push_back({"pattern name: " + where + " " +
                             OpenmptText(module, openmpt_module_get_pattern_name(module, pattern))});
        for (int r = 0; r < rows; ++r) {
            std::vector<std::string> line{"cells: " + where + " row " + std::to_string(r) + ":"};
            for (int c = 0; c < channels; ++c) {
                std::string cell;
                // Six commands of two digits each make 12 characters, the length of the all-zero
                // text passed to EmitChannelsAndRows as the empty cell. The two must change
                // together.
                for (int command = OPENMPT_MODULE_COMMAND_NOTE; command <= OPENMPT_MODULE_COMMAND_PARAMETER;
                     ++command) {
                    AppendHex2(cell, openmpt_module_get_pattern_row_channel_command(module, pattern, r, c, command));
                }
                line.push_back(cell);
            }
            rowsCells.push_back(std::move(line));
        }
    }
    EmitChannelsAndRows(view, names, rowsCells, "000000000000");
    openmpt_module_destroy(module);
    if (render) {
        // Rendered twice to see whether the player repeats itself. If the hashes differ, `pcm`
        // stays unset and the sound is not compared, since a difference would say nothing about
        // the file.
        std::uint64_t first = OpenmptRender(bytes);
        std::uint64_t second = OpenmptRender(bytes);
        if (first == second) view.pcm = first;
    }
}

// ---- libxmp -------------------------------------------------------------

std::uint64_t XmpRender(xmp_context context) {
    if (xmp_start_player(context, kRenderRate, 0) != 0) return 0;
    std::vector<std::int16_t> buffer(2 * 4096);
    std::uint64_t hash = kHashStart;
    std::size_t total = 0;
    // The buffer is filled whole on every successful call, 4096 stereo frames of 16 bits. The last
    // argument ends playback when the song would start over, so a looping song stops as well.
    while (xmp_play_buffer(context, buffer.data(), static_cast<int>(buffer.size() * sizeof(std::int16_t)), 1) == 0) {
        hash = Mix(hash, buffer.data(), buffer.size() * sizeof(std::int16_t));
        total += 4096;
        if (total > kMaxRenderedFrames) break;
    }
    xmp_end_player(context);
    return hash;
}

// Writes the same kinds of lines as DescribeOpenmpt, with sample lengths, loops and data added and
// without channel and pattern names. It does not set `format`, so the format test in Equivalent
// has nothing to go by for this player.
void DescribeXmp(const fixture::Bytes& bytes, PlayerView& view, bool render, bool withTracker) {
    view.player = "libxmp";
    xmp_context context = xmp_create_context();
    int result = xmp_load_module_from_memory(context, bytes.data(), static_cast<long>(bytes.size()));
    if (result != 0) {
        view.error = "refused (" + std::to_string(result) + ")";
        xmp_free_context(context);
        return;
    }
    view.loaded = true;
    xmp_module_info info{};
    xmp_get_module_info(context, &info);
    // The module belongs to the context, so everything read through this reference must be copied
    // out before the release at the end.
    const xmp_module& module = *info.mod;
    view.patterns = module.pat;
    view.channels = module.chn;
    view.tracker = module.type;
    auto& out = view.structure;
    if (withTracker) out.push_back("tracker: " + view.tracker);
    out.push_back("title: " + Quoted(module.name));
    out.push_back("message: " + Quoted(info.comment));
    for (int i = 0; i < module.ins; ++i) {
        out.push_back("instrument: " + std::to_string(i) + " " + Quoted(module.xxi[i].name));
    }
    for (int i = 0; i < module.smp; ++i) {
        const xmp_sample& sample = module.xxs[i];
        // The length counts samples, not bytes: 1000 samples of 16 bits are 2000 bytes. The lower
        // bound of 0 keeps a negative length from turning into a huge unsigned one.
        std::size_t length = static_cast<std::size_t>(std::max(0, sample.len)) *
                             ((sample.flg & XMP_SAMPLE_16BIT) != 0 ? 2 : 1);
        std::uint64_t digest = sample.data != nullptr ? Mix(kHashStart, sample.data, length) : 0;
        out.push_back("sample: " + std::to_string(i) + " " + Quoted(sample.name) + " length " +
                      std::to_string(sample.len) + " loop " + std::to_string(sample.lps) + "-" +
                      std::to_string(sample.lpe) + " data " + Hex(digest));
    }
    std::vector<std::vector<std::string>> rows;
    for (int o = 0; o < module.len; ++o) {
        const int pattern = module.xxo[o];
        const std::string where = "order " + std::to_string(o);
        // Values at or above the pattern count cannot be looked up in `xxp`, so they become a
        // label line without cells.
        if (pattern >= module.pat) {
            rows.push_back({"order: " + where + (pattern == 0xFE ? " skip" : pattern == 0xFF ? " end" : " none")});
            continue;
        }
        const xmp_pattern& stored = *module.xxp[pattern];
        rows.push_back({"order: " + where + " rows " + std::to_string(stored.rows)});
        for (int r = 0; r < stored.rows; ++r) {
            std::vector<std::string> line{"cells: " + where + " row " + std::to_string(r) + ":"};
            for (int c = 0; c < module.chn; ++c) {
                // A pattern holds track numbers, not cells, and the events lie in the tracks. Only
                // their contents are written out, so tracks stored or shared in another way
                // compare equal.
                const xmp_track& track = *module.xxt[stored.index[c]];
                const xmp_event& event = track.event[r];
                std::string cell;
                // Seven fields of two digits make 14 characters, which the empty cell text given
                // to EmitChannelsAndRows below has to match.
                for (unsigned field : {event.note, event.ins, event.vol, event.fxt, event.fxp, event.f2t, event.f2p}) {
                    AppendHex2(cell, field);
                }
                line.push_back(std::move(cell));
            }
            rows.push_back(std::move(line));
        }
    }
    EmitChannelsAndRows(view, {}, rows, "00000000000000");
    if (render) {
        // Both runs use the loaded context: XmpRender ends the player but leaves the module in
        // place, so it can be started again.
        std::uint64_t first = XmpRender(context);
        std::uint64_t second = XmpRender(context);
        if (first == second) view.pcm = first;
    }
    xmp_release_module(context);
    xmp_free_context(context);
}

// The kind of line: "cells: order 3 row 5: ..." gives "cells".
std::string Label(const std::string& line) { return line.substr(0, line.find(':')); }

// The first difference between two views of one player, in words.
std::vector<std::string> Comparable(const std::vector<std::string>& lines, bool withPatternNames) {
    if (withPatternNames) return lines;
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        if (line.rfind("pattern name: ", 0) != 0) kept.push_back(line);
    }
    return kept;
}

std::string Compare(const PlayerView& before, const PlayerView& after) {
    // Names are compared only when both sides can be relied on. Dropping the lines from one side
    // alone would shift its indexes and report a false difference.
    const bool names = before.patternNamesReliable && after.patternNamesReliable;
    const auto a = Comparable(before.structure, names);
    const auto b = Comparable(after.structure, names);
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) {
            return before.player + ": " + Label(a[i]) + " differs: before \"" + a[i] + "\", after \"" + b[i] + "\"";
        }
    }
    if (a.size() != b.size()) {
        // All common lines matched, so the line at index `common` of the longer list is the first
        // one without a partner.
        const std::string& extra = a.size() > b.size() ? a[common] : b[common];
        return before.player + ": " + Label(extra) + " differs: " + (a.size() > b.size() ? "lost" : "gained") +
               " \"" + extra + "\"";
    }
    // The sound counts only when both sides have a repeatable hash, and only after the structure
    // has matched, because a differing line says more about the cause.
    if (before.pcm && after.pcm && *before.pcm != *after.pcm) {
        return before.player + ": rendered sound differs";
    }
    return {};
}

}  // namespace

// Holds for every later rendering by either player: 30 seconds gives 330,750 frames. Change it
// only between comparisons, or the two sides are cut at different lengths.
void LimitRendering(unsigned seconds) { kMaxRenderedFrames = std::size_t{kRenderRate} * seconds; }

bool HasModSignature(const fixture::Bytes& module) {
    // The signature is the four bytes at offset 1080, so a shorter file than 1084 bytes cannot
    // have one.
    if (module.size() < 1084) return false;
    const char* magic = reinterpret_cast<const char*>(module.data() + 1080);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (const char* known : {"M.K.", "M!K!", "M&K!", "FLT4", "FLT8", "CD81", "OKTA", "OCTA", "FEST"}) {
        if (std::memcmp(magic, known, 4) == 0) return true;
    }
    // Signatures with the channel count in digits: one digit before "CHN" as in 6CHN, two before
    // "CH" as in 16CH, or one after "TDZ" as in TDZ3.
    return (std::memcmp(magic + 1, "CHN", 3) == 0 && digit(magic[0])) ||
           (std::memcmp(magic + 2, "CH", 2) == 0 && digit(magic[0]) && digit(magic[1])) ||
           (std::memcmp(magic, "TDZ", 3) == 0 && digit(magic[3]));
}

ModuleView Describe(const fixture::Bytes& module, bool render) {
    ModuleView view;
    const bool withTracker = HasModSignature(module);
    DescribeOpenmpt(module, view.openmpt, render, withTracker);
    DescribeXmp(module, view.xmp, render, withTracker);
    return view;
}

std::vector<std::string> Refusals(const fixture::Bytes& module) {
    // Loading alone decides a refusal, so nothing is rendered. An empty list means that both
    // players take the module.
    ModuleView view = Describe(module, false);
    std::vector<std::string> refused;
    if (!view.openmpt.loaded) refused.push_back("libopenmpt: " + view.openmpt.error);
    if (!view.xmp.loaded) refused.push_back("libxmp: " + view.xmp.error);
    return refused;
}

Verdict Equivalent(const fixture::Bytes& before, const fixture::Bytes& after, bool render,
                   const std::string& format) {
    ModuleView was;
    ModuleView is;
    // The result is only described by a player that took the original. The
    // players' tracker guesses are compared where the original has a MOD
    // signature, in both: a signature that was only part of a dropped
    // pattern must not make the result's lines differ in shape.
    const bool withTracker = HasModSignature(before);
    DescribeOpenmpt(before, was.openmpt, render, withTracker);
    if (was.openmpt.loaded) DescribeOpenmpt(after, is.openmpt, render, withTracker);
    DescribeXmp(before, was.xmp, render, withTracker);
    if (was.xmp.loaded) DescribeXmp(after, is.xmp, render, withTracker);
    Verdict verdict;
    std::vector<std::string> differences;
    std::vector<std::string> notes;
    for (auto [original, result] : {std::pair{&was.openmpt, &is.openmpt}, std::pair{&was.xmp, &is.xmp}}) {
        if (!original->loaded) {
            notes.push_back(original->player + " refuses the original (" + original->error + "); relying on the other");
            continue;
        }
        // A player that takes the original for another format than the caller expects would judge
        // a misreading, so it is passed over with a note. An empty `format` turns this test off.
        if (!format.empty() && !original->format.empty() && original->format != format) {
            notes.push_back(original->player + " takes the original for " + original->format + "; not asked");
            continue;
        }
        // Set before the result is looked at: a player that accepts the original but refuses the
        // result counts as a difference, not as a file that cannot be checked.
        verdict.checkable = true;
        if (!result->loaded) {
            differences.push_back(result->player + " refuses the result (" + result->error + ")");
            continue;
        }
        if (render && !original->pcm) notes.push_back(original->player + ": rendered sound not comparable (differs run to run)");
        std::string difference = Compare(*original, *result);
        if (!difference.empty()) differences.push_back(difference);
    }
    if (!verdict.checkable) notes.push_back("neither player loads the original: it cannot be checked");
    // Finding no differences is not enough: if no player could judge the original, the verdict is
    // not equivalent.
    verdict.equivalent = verdict.checkable && differences.empty();
    // Differences come before notes, so the first line of a failing report names a reason whenever
    // a player found one.
    for (const auto& line : differences) verdict.report += line + "\n";
    for (const auto& line : notes) verdict.report += line + "\n";
    return verdict;
}

}  // namespace oracle
