/*
 * Turns a survey record into a table row, a JSON line or a tab-separated line, and packs it into
 * bytes that can be read back. The text forms differ in how they escape: JSON and the table step
 * through a string with Utf8Length, while the tab-separated form escapes single bytes and leaves
 * the encoding alone. Counts are written as numbers only when the record says they are known. Pack
 * and Unpack share a field order that nothing in the bytes describes, so the two must change
 * together.
 */
#include "survey/record.h"

#include <cstdio>

#include "platform/cp437.h"

namespace korven::survey {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there
// starts none (overlong forms, surrogates and values past U+10FFFF are not
// valid).
std::size_t Utf8Length(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte needs a narrower range. E0 80 80 would be an overlong zero, so E0
        // needs A0 or more; ED A0 80 would be the surrogate U+D800, so ED stops at 9F.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same for four bytes: F0 below 90 would be overlong, and F4 90 80 80 would be
        // U+110000, one past the last code point.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text must be turned down before its later bytes are
    // read.
    if (at + length > bytes.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

void AppendHexByte(std::string& out, unsigned char byte) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

// The backslash is escaped along with the separators, so that a tab (written \t) and a real
// backslash followed by t (written \\t) stay distinct.
std::string TsvField(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// A count as JSON: null when the handler did not get as far as counting.
std::string JsonCount(const Record& record, std::uint64_t value) { return record.counted ? Number(value) : "null"; }
// An unknown count leaves its cell empty, which keeps it apart from a known 0 and the later
// columns in place.
std::string TsvCount(const Record& record, std::uint64_t value) { return record.counted ? Number(value) : ""; }

}  // namespace

std::string_view StatusName(Status status) {
    switch (status) {
        case Status::Remove: return "remove";
        case Status::Nothing: return "nothing";
        case Status::Refused: return "refused";
        case Status::CutShort: return "cut short";
        case Status::Failed: return "failed";
    }
    // Reached only by a value outside the enum; Unpack lets none through.
    return "failed";
}

std::string_view AppliedName(Applied applied) {
    switch (applied) {
        case Applied::None: return "";
        case Applied::Changed: return "changed";
        case Applied::Unchanged: return "unchanged";
        case Applied::Failed: return "failed";
        case Applied::Skipped: return "skipped";
    }
    return "";
}

// Trims on the raw bytes, from the end only, before any byte becomes a glyph. The bytes "AB",
// space, 0, 0 give "AB", while blanks before or between letters are kept and go through the glyph
// table. A field of nothing but blanks gives an empty string.
std::string Shown(std::string_view field) {
    std::size_t end = field.size();
    while (end > 0) {
        const unsigned char last = static_cast<unsigned char>(field[end - 1]);
        if (last != 0 && last != ' ' && last != 0xFF) break;
        --end;
    }
    std::string out;
    for (std::size_t i = 0; i < end; ++i) out += cp437::Glyph(static_cast<std::uint8_t>(field[i]));
    return out;
}

bool IsUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = Utf8Length(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const unsigned char byte = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = Utf8Length(bytes, at);
        if (length == 0) {
            out += "\\udc";
            AppendHexByte(out, byte);
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(bytes.substr(at, length));
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20) {
            out += "\\u00";
            AppendHexByte(out, byte);
        } else {
            out += static_cast<char>(byte);
        }
        at += length;
    }
    out += '"';
    return out;
}

std::string Hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
    return out;
}

// Builds the object by hand in a fixed key order. Key names and numbers go in as they are, while
// text goes through JsonString, which brings its own quotes. Unknown counts become null, so a
// reader can tell them from zero.
std::string JsonLine(const Record& record, bool withApply) {
    std::string out = "{\"path\":" + JsonString(record.path);
    // Hex digits need no escaping, so the quotes are added here directly.
    if (!IsUtf8(record.path)) out += ",\"path_bytes\":\"" + Hex(record.path) + "\"";
    out += ",\"format\":" + JsonString(record.format);
    out += ",\"title\":" + JsonString(record.title);
    out += ",\"tracker\":" + JsonString(record.tracker);
    out += ",\"orders\":" + JsonCount(record, record.orders);
    out += ",\"patterns_stored\":" + JsonCount(record, record.patternsStored);
    out += ",\"patterns_used\":" + JsonCount(record, record.patternsUsed);
    out += ",\"patterns_removed\":" + JsonCount(record, record.patternsRemoved);
    out += ",\"entries_renumbered\":" + JsonCount(record, record.entriesRenumbered);
    out += ",\"bytes_saved\":" + JsonCount(record, record.bytesSaved);
    out += ",\"bytes_orphaned\":" + JsonCount(record, record.bytesOrphaned);
    out += ",\"status\":" + JsonString(StatusName(record.status));
    out += std::string(",\"writable\":") + (record.writable ? "true" : "false");
    out += ",\"reason\":" + JsonString(record.reason);
    out += ",\"patterns_kept\":" + JsonCount(record, record.patternsKept);
    out += ",\"kept_reason\":" + JsonString(record.keptReason);
    out += std::string(",\"cuts_withheld\":") + (record.cutsWithheld ? "true" : "false");
    if (withApply) {
        // None has an empty name; null says more plainly that nothing was applied to this module.
        out += ",\"applied\":" +
               (record.applied == Applied::None ? std::string("null") : JsonString(AppliedName(record.applied)));
        out += ",\"apply_reason\":" + JsonString(record.applyReason);
    }
    out += "}\n";
    return out;
}

// The column names must stay in the order in which TsvLine writes its fields, including the two
// that come last with `withApply`.
std::string TsvHeader(bool withApply) {
    std::string out =
        "path\tformat\ttitle\ttracker\torders\tpatterns_stored\tpatterns_used\tpatterns_removed\t"
        "entries_renumbered\tbytes_saved\tbytes_orphaned\tstatus\twritable\treason\tpatterns_kept\tkept_reason";
    if (withApply) out += "\tapplied\tapply_reason";
    return out + "\n";
}

std::string TsvLine(const Record& record, bool withApply) {
    std::string out = TsvField(record.path);
    // Puts the tab before each field, so the path, written first, has none and the line does not
    // end in one. It does no escaping: free text must pass through TsvField first, while counts
    // and the fixed names hold no tab or line end.
    auto field = [&out](std::string_view text) {
        out += '\t';
        out += text;
    };
    for (const std::string& text : {record.format, record.title, record.tracker}) field(TsvField(text));
    // The counts are widened to one type so that a single loop can write them; their order here is
    // the column order.
    for (std::uint64_t count : {std::uint64_t{record.orders}, std::uint64_t{record.patternsStored},
                                std::uint64_t{record.patternsUsed}, std::uint64_t{record.patternsRemoved},
                                std::uint64_t{record.entriesRenumbered}, record.bytesSaved,
                                record.bytesOrphaned}) {
        field(TsvCount(record, count));
    }
    field(StatusName(record.status));
    field(record.writable ? "yes" : "no");
    field(TsvField(record.reason));
    field(TsvCount(record, record.patternsKept));
    field(TsvField(record.keptReason));
    if (withApply) {
        field(AppliedName(record.applied));
        field(TsvField(record.applyReason));
    }
    out += '\n';
    return out;
}

std::string Printable(std::string_view bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        const unsigned char byte = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = Utf8Length(bytes, at);
        // Lengths above 1 are copied whole, so letters outside ASCII stay readable. DEL is
        // excluded below because it is a control byte although it lies above 0x20. A carriage
        // return has no short form here and comes out as \x0d.
        if (length > 1) {
            out.append(bytes.substr(at, length));
        } else if (length == 1 && byte >= 0x20 && byte != 0x7F) {
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            AppendHexByte(out, byte);
        }
        // An invalid byte has length 0 and must still move the loop on by one, or it would never
        // end.
        at += length == 0 ? 1 : length;
    }
    return out;
}

// The spacing matches the widths in TableLine: "used/stored" is 11 wide, as is "%5u/%-5u". Change
// both together.
std::string TableHeader() {
    return "status     format  used/stored  removed  renumbered  bytes saved  orphaned  path\n";
}

std::string TableLine(const Record& record) {
    // A row whose numbers keep to their columns takes 55 characters here. Larger numbers widen
    // their column, and snprintf cuts the text at 63 characters instead of running past the array.
    char counts[64];
    if (record.counted) {
        std::snprintf(counts, sizeof counts, "%5u/%-5u  %7u  %10u  %11llu  %8llu", record.patternsUsed,
                      record.patternsStored, record.patternsRemoved, record.entriesRenumbered,
                      static_cast<unsigned long long>(record.bytesSaved),
                      static_cast<unsigned long long>(record.bytesOrphaned));
    } else {
        // Two padded strings and a space take the same 11 columns as used/stored, so the row stays
        // aligned without any counts.
        std::snprintf(counts, sizeof counts, "%5s %-5s  %7s  %10s  %11s  %8s", "-", "", "-", "-", "-", "-");
    }
    char lead[32];
    // StatusName returns a view, and %s needs a terminated string; the temporary string lives
    // until the call is over.
    std::snprintf(lead, sizeof lead, "%-9s  %-6s  ", std::string(StatusName(record.status)).c_str(),
                  record.format.empty() ? "-" : record.format.c_str());
    std::string out = std::string(lead) + counts + "  " + Printable(record.path);
    if (!record.reason.empty()) out += " (" + Printable(record.reason) + ")";
    if (!record.writable) out += " (not writable)";
    if (record.applied != Applied::None) {
        out += " -> " + std::string(AppliedName(record.applied));
        if (!record.applyReason.empty()) out += ": " + Printable(record.applyReason);
    }
    return out + "\n";
}

void Packer::Put(std::uint64_t value) {
    // Shifting instead of copying memory gives the same bytes on any machine. 300, which is 0x12C,
    // becomes 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void Packer::Put(std::string_view text) {
    // The length goes first, so the text may hold any byte, zeros included. "it" takes ten bytes:
    // eight for the 2, then the letters.
    Put(std::uint64_t{text.size()});
    bytes.append(text);
}

// Reads from the front and drops what it read. With fewer than eight bytes left it clears `ok` and
// returns 0; `ok` is never set again, so a caller can read all its fields and check once at the
// end.
std::uint64_t Unpacker::Number() {
    if (bytes.size() < 8) {
        ok = false;
        return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    bytes.remove_prefix(8);
    return value;
}

std::string Unpacker::Text() {
    const std::uint64_t length = Number();
    // The length is compared with what is left before it is used, since removing more than the
    // view holds is undefined.
    if (!ok || length > bytes.size()) {
        ok = false;
        return {};
    }
    std::string text(bytes.substr(0, length));
    bytes.remove_prefix(length);
    return text;
}

// Writes the fields without names or tags, in the order Unpack reads them. Flags become 0 or 1,
// and the two enums their numeric values, so reordering the enumerators changes what stored bytes
// mean.
std::string Pack(const Record& record) {
    Packer packer;
    for (std::string_view text : {std::string_view(record.path), std::string_view(record.format),
                                  std::string_view(record.title), std::string_view(record.tracker)}) {
        packer.Put(text);
    }
    for (std::uint64_t value : {std::uint64_t{record.counted}, std::uint64_t{record.orders},
                                std::uint64_t{record.patternsStored}, std::uint64_t{record.patternsUsed},
                                std::uint64_t{record.patternsRemoved}, std::uint64_t{record.entriesRenumbered},
                                record.bytesSaved, record.bytesOrphaned, std::uint64_t{record.writable},
                                static_cast<std::uint64_t>(record.status)}) {
        packer.Put(value);
    }
    packer.Put(record.reason);
    packer.Put(static_cast<std::uint64_t>(record.applied));
    packer.Put(record.applyReason);
    packer.Put(std::uint64_t{record.patternsKept});
    packer.Put(record.keptReason);
    packer.Put(std::uint64_t{record.cutsWithheld});
    return packer.bytes;
}

// Fills the record as it goes, so after a false result its fields may be partly overwritten and
// should not be used. Status and applied are set only on success.
bool Unpack(std::string_view bytes, Record& record) {
    Unpacker unpacker{bytes};
    record.path = unpacker.Text();
    record.format = unpacker.Text();
    record.title = unpacker.Text();
    record.tracker = unpacker.Text();
    record.counted = unpacker.Number() != 0;
    record.orders = static_cast<unsigned>(unpacker.Number());
    record.patternsStored = static_cast<unsigned>(unpacker.Number());
    record.patternsUsed = static_cast<unsigned>(unpacker.Number());
    record.patternsRemoved = static_cast<unsigned>(unpacker.Number());
    record.entriesRenumbered = static_cast<unsigned>(unpacker.Number());
    record.bytesSaved = unpacker.Number();
    record.bytesOrphaned = unpacker.Number();
    record.writable = unpacker.Number() != 0;
    const std::uint64_t status = unpacker.Number();
    record.reason = unpacker.Text();
    const std::uint64_t applied = unpacker.Number();
    record.applyReason = unpacker.Text();
    record.patternsKept = static_cast<unsigned>(unpacker.Number());
    record.keptReason = unpacker.Text();
    record.cutsWithheld = unpacker.Number() != 0;
    // Both numbers are checked before they become enum values, because they serve as array indexes
    // in the summary. Failed is 4, so a status of 5 is turned down. An enumerator added after
    // Failed or Skipped must move the limit here.
    if (!unpacker.ok || status > static_cast<std::uint64_t>(Status::Failed) ||
        applied > static_cast<std::uint64_t>(Applied::Skipped)) {
        return false;
    }
    record.status = static_cast<Status>(status);
    record.applied = static_cast<Applied>(applied);
    return true;
}

}  // namespace korven::survey
