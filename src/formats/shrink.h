// Cutting out of a module the bytes that only its dropped patterns hold.
// A format lists what stays (every byte a player reads of it, and where
// every stored pointer leads), the stored pointers that must follow the
// bytes they point to, and what the dropped patterns held. A range is cut
// only when nothing that stays lies in it or points into it; everything
// else keeps its order, and whatever players find by position stays where
// they find it, since only dropped bytes go.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/rewrite.h"

namespace korven::shrink {

struct Extent {
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    std::uint64_t End() const { return from + length; }
};

// How a stored pointer is written.
enum class Width {
    U16,        // little-endian 16 bits
    U32,        // little-endian 32 bits
    Segment24,  // S3M sample paragraph: a high byte, then a little-endian low word
};

// A stored pointer: where it is stored, how, in what unit, and the file
// offset it leads to.
struct Field {
    std::uint64_t at = 0;
    Width width = Width::U32;
    std::uint64_t unit = 1;
    std::uint64_t target = 0;
};

struct Layout {
    std::uint64_t fileSize = 0;
    std::uint64_t unit = 1;             // cuts start and end on whole units (S3M: paragraphs)
    std::vector<Extent> kept;           // bytes that stay and are read
    std::vector<std::uint64_t> leads;   // offsets that kept pointers lead to (besides the fields')
    std::vector<Field> fields;          // stored pointers, lowered by what is cut before their target
    std::vector<Extent> dropped;        // bytes that only dropped patterns held
    std::vector<Extent> together;       // spans cut whole or not at all (what lies between a block and
                                        // what players find right after it)
    bool unsure = false;                // some extent could not be known (it is kept to the file's end)
};

struct Cuts {
    std::vector<Extent> ranges;   // in file order, apart from each other
    std::uint64_t freed = 0;      // bytes cut
    std::uint64_t withheld = 0;   // dropped bytes that stay, not known to be unused
};

// The ranges that may go.
Cuts Decide(const Layout& layout);

// How many bytes the cuts take away before `offset`.
std::uint64_t CutBefore(const Cuts& cuts, std::uint64_t offset);

// The fields a shrink lowers: those whose target lies in the file or at
// its end; one beyond leads to nothing either way and stays as it is.
std::vector<Field> Lowered(const Layout& layout);

// The plan of a result in the module's own layout (same size, every byte
// at its place) made into one without the cut ranges, each field lowered.
rewrite::Plan Apply(const rewrite::Plan& whole, const Cuts& cuts, const std::vector<Field>& fields);

}  // namespace korven::shrink
