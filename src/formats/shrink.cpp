#include "formats/shrink.h"

#include <algorithm>
#include <map>

namespace korven::shrink {
namespace {

// Dropped extents joined where they touch or overlap (two table entries
// may share data, a pattern may run into the next).
std::vector<Extent> Joined(std::vector<Extent> extents) {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.from < b.from; });
    std::vector<Extent> joined;
    for (const Extent& extent : extents) {
        if (extent.length == 0) continue;
        if (!joined.empty() && extent.from <= joined.back().End()) {
            const std::uint64_t end = std::max(joined.back().End(), extent.End());
            joined.back().length = end - joined.back().from;
        } else {
            joined.push_back(extent);
        }
    }
    return joined;
}

// Whether anything that stays lies in [from, to) or points into it.
bool Touches(const Layout& layout, std::uint64_t from, std::uint64_t to) {
    for (const Extent& kept : layout.kept) {
        if (kept.length > 0 && kept.from < to && kept.End() > from) return true;
    }
    auto inside = [&](std::uint64_t offset) { return offset >= from && offset < to; };
    if (std::any_of(layout.leads.begin(), layout.leads.end(), inside)) return true;
    return std::any_of(layout.fields.begin(), layout.fields.end(),
                       [&](const Field& field) { return inside(field.target); });
}

std::size_t SizeOf(Width width) {
    switch (width) {
        case Width::U16: return 2;
        case Width::U32: return 4;
        case Width::Segment24: return 3;
    }
    return 0;
}

// The bytes a field holds once its target has moved down.
void Encode(const Field& field, std::uint64_t value, std::map<std::uint64_t, std::uint8_t>& bytes) {
    const std::uint64_t at = field.at;
    switch (field.width) {
        case Width::U16:
        case Width::U32:
            for (std::size_t i = 0; i < SizeOf(field.width); ++i) {
                bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            return;
        case Width::Segment24:
            bytes[at] = static_cast<std::uint8_t>(value >> 16);
            bytes[at + 1] = static_cast<std::uint8_t>(value);
            bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
            return;
    }
}

// Appends the bytes [from, to) of one piece of the whole plan that starts
// at `start`, with the bytes of lowered fields in place of their old ones.
void Emit(rewrite::Plan& plan, const rewrite::Piece& piece, std::uint64_t start, std::uint64_t from,
          std::uint64_t to, const std::map<std::uint64_t, std::uint8_t>& fieldBytes) {
    auto plain = [&](std::uint64_t a, std::uint64_t b) {
        if (a >= b) return;
        switch (piece.kind) {
            case rewrite::Piece::Kind::Module: return rewrite::Keep(plan, piece.from + (a - start), b - a);
            case rewrite::Piece::Kind::Bytes:
                return rewrite::Put(plan, {piece.bytes.data() + (a - start), static_cast<std::size_t>(b - a)});
            case rewrite::Piece::Kind::Zeros: return rewrite::Zeros(plan, b - a);
        }
    };
    std::uint64_t at = from;
    for (auto it = fieldBytes.lower_bound(from); it != fieldBytes.end() && it->first < to;) {
        plain(at, it->first);
        std::vector<std::uint8_t> run;
        std::uint64_t next = it->first;
        while (it != fieldBytes.end() && it->first == next && next < to) {
            run.push_back(it->second);
            ++it;
            ++next;
        }
        rewrite::Put(plan, run);
        at = next;
    }
    plain(at, to);
}

// Takes back the cuts inside `span` unless they cover all of it.
void WithholdUnlessWhole(Cuts& cuts, const Extent& span) {
    std::uint64_t covered = 0;
    for (const Extent& range : cuts.ranges) {
        if (range.from < span.End() && range.End() > span.from) {
            covered += std::min(range.End(), span.End()) - std::max(range.from, span.from);
        }
    }
    if (covered == span.length || covered == 0) return;
    std::vector<Extent> left;
    for (const Extent& range : cuts.ranges) {
        if (range.from < span.End() && range.End() > span.from) {
            cuts.freed -= range.length;
            cuts.withheld += range.length;
        } else {
            left.push_back(range);
        }
    }
    cuts.ranges = std::move(left);
}

// Whether the bytes of a pointer the shrink lowers lie in two different
// things that stay (sample headers that overlap): lowering it would change
// the other too, as players read it.
bool PointerShared(const Layout& layout) {
    for (const Field& field : Lowered(layout)) {
        const Extent* holder = nullptr;
        for (const Extent& kept : layout.kept) {
            if (field.at + SizeOf(field.width) <= kept.from || field.at >= kept.End()) continue;
            if (holder == nullptr) {
                holder = &kept;
            } else if (kept.from != holder->from || kept.length != holder->length) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Cuts Decide(const Layout& layout) {
    Cuts cuts;
    const std::uint64_t unit = std::max<std::uint64_t>(layout.unit, 1);
    if (PointerShared(layout)) {
        // Nothing moves, so no pointer changes.
        for (const Extent& dropped : Joined(layout.dropped)) cuts.withheld += dropped.length;
        return cuts;
    }
    for (const Extent& dropped : Joined(layout.dropped)) {
        // Whole units only: the start moves up to one, the end up to the
        // next one where nothing there stays (the padding was the
        // pattern's), down otherwise; the file's end is an end too.
        const std::uint64_t from = (dropped.from + unit - 1) / unit * unit;
        std::uint64_t to = std::min(dropped.End(), layout.fileSize);
        if (to % unit != 0 && to != layout.fileSize) {
            const std::uint64_t up = std::min((to + unit - 1) / unit * unit, layout.fileSize);
            to = Touches(layout, to, up) ? to / unit * unit : up;
        }
        if (to <= from) {
            cuts.withheld += dropped.length;
            continue;
        }
        if (Touches(layout, from, to)) {
            cuts.withheld += dropped.length;
            continue;
        }
        cuts.ranges.push_back({from, to - from});
        cuts.freed += to - from;
        if (dropped.length > to - from) cuts.withheld += dropped.length - (to - from);
    }
    for (const Extent& span : layout.together) WithholdUnlessWhole(cuts, span);
    return cuts;
}

std::uint64_t CutBefore(const Cuts& cuts, std::uint64_t offset) {
    std::uint64_t before = 0;
    for (const Extent& range : cuts.ranges) {
        if (range.from >= offset) break;
        before += std::min(range.End(), offset) - range.from;
    }
    return before;
}

// The pointers a shrink lowers: those that lead into the file or to its
// end (where trackers point a sample without data, which then follows the
// end). One that leads beyond (a field that is no pointer, such as an
// AdLib instrument's) leads to nothing either way, and its bytes may lie
// inside others that players read (an instrument header that shares its
// bytes with a pattern): it stays as it is.
std::vector<Field> Lowered(const Layout& layout) {
    std::vector<Field> fields;
    for (const Field& field : layout.fields) {
        if (field.target <= layout.fileSize) fields.push_back(field);
    }
    return fields;
}

rewrite::Plan Apply(const rewrite::Plan& whole, const Cuts& cuts, const std::vector<Field>& fields) {
    std::map<std::uint64_t, std::uint8_t> fieldBytes;
    for (const Field& field : fields) {
        const std::uint64_t unit = std::max<std::uint64_t>(field.unit, 1);
        Encode(field, (field.target - CutBefore(cuts, field.target)) / unit, fieldBytes);
    }
    rewrite::Plan plan;
    std::uint64_t start = 0;
    for (const rewrite::Piece& piece : whole.pieces) {
        const std::uint64_t length = piece.kind == rewrite::Piece::Kind::Bytes ? piece.bytes.size() : piece.length;
        const std::uint64_t end = start + length;
        std::uint64_t at = start;
        for (const Extent& range : cuts.ranges) {
            if (range.End() <= at || range.from >= end) continue;
            Emit(plan, piece, start, at, std::max(at, range.from), fieldBytes);
            at = std::min(end, range.End());
        }
        Emit(plan, piece, start, at, end, fieldBytes);
        start = end;
    }
    return plan;
}

}  // namespace korven::shrink
