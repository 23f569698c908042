/*
 * Keeps running totals of the survey and writes them out as the closing text. Counters::Surveyed
 * takes in each record as decided, and Counters::Applied takes in the outcome of a change together
 * with its reason. Each outcome has its own Tally, which groups equal reasons and limits how many
 * it stores. SummaryText only reads the counters, so it can also describe a survey that was
 * interrupted.
 */
#include "survey/summary.h"

#include <cinttypes>
#include <cstdio>

namespace korven::survey {
namespace {

// Distinct reasons the summary lists under each apply outcome.
constexpr std::size_t kReasonsListed = 16;

// The padding lines the numbers up for labels of up to 26 characters, the length of "  with
// something to remove". `more` is added outside the buffer, so its length does not matter.
std::string Line(const char* label, std::uint64_t value, const std::string& more = {}) {
    char text[96];
    std::snprintf(text, sizeof text, "  %-26s %10" PRIu64, label, value);
    return std::string(text) + (more.empty() ? "" : " " + more) + "\n";
}

std::string Reasons(const Tally& tally) {
    std::string out;
    // Reasons appear in the order in which they first came up, not by count. Printable keeps each
    // on one line even if its text holds a line feed.
    for (const auto& [reason, count] : tally.reasons) {
        out += "      " + std::to_string(count) + " x " + Printable(reason) + "\n";
    }
    if (tally.others > 0) out += "      " + std::to_string(tally.others) + " x other reasons\n";
    return out;
}

}  // namespace

void Tally::Add(const std::string& reason) {
    if (reason.empty()) return;
    // Known reasons are looked up before the limit is checked, so they go on being counted when
    // the list is full. After 16 distinct reasons, a 17th only raises `others`, but the first one
    // coming up again still raises its own count.
    for (auto& [text, count] : reasons) {
        if (text == reason) {
            ++count;
            return;
        }
    }
    if (reasons.size() < kReasonsListed) {
        reasons.emplace_back(reason, 1);
    } else {
        ++others;
    }
}

void Counters::Surveyed(const Record& record) {
    // Raises exactly one format and one status per record, which is why the five status lines of
    // the summary add up to its module count.
    ++formats[record.format.empty() ? "unknown" : record.format];
    ++statuses[static_cast<int>(record.status)];
    if (!record.writable) ++notWritable;
    // Savings count only where there is something to remove, whereas orphaned bytes are added for
    // any status as long as the counts are known.
    if (record.status == Status::Remove) {
        patternsRemovable += record.patternsRemoved;
        bytesSaved += record.bytesSaved;
    }
    if (record.counted) bytesOrphaned += record.bytesOrphaned;
}

void Counters::Applied(const Record& record) {
    // The enum value is the index, so the arrays must have room for every enumerator of Applied,
    // None included.
    const auto outcome = static_cast<std::size_t>(record.applied);
    ++applied[outcome];
    appliedReasons[outcome].Add(record.applyReason);
}

std::string SummaryText(const Counters& counters, bool apply, bool shrink, bool interrupted) {
    // The number of modules is not stored but summed from the formats. With 3 under "it" and 2
    // under "xm" it is 5, and the note reads "(it 3, xm 2)", sorted by name because the map is.
    std::uint64_t modules = 0;
    std::string perFormat;
    for (const auto& [format, count] : counters.formats) {
        modules += count;
        perFormat += (perFormat.empty() ? "" : ", ") + format + " " + std::to_string(count);
    }
    auto status = [&](Status s) { return counters.statuses[static_cast<int>(s)]; };
    auto applied = [&](enum Applied a) { return counters.applied[static_cast<int>(a)]; };
    auto reasons = [&](enum Applied a) { return Reasons(counters.appliedReasons[static_cast<int>(a)]); };
    std::string out = interrupted ? "Summary (interrupted by Ctrl-C)\n" : "Summary\n";
    out += Line("files seen", counters.seen);
    out += Line("modules", modules, perFormat.empty() ? "" : "(" + perFormat + ")");
    out += Line("  with something to remove", status(Status::Remove));
    out += Line("  nothing to remove", status(Status::Nothing));
    out += Line("  refused", status(Status::Refused));
    out += Line("  cut short", status(Status::CutShort));
    out += Line("  failed", status(Status::Failed));
    out += Line("  not writable", counters.notWritable, "(counted above as well: korven could not change them)");
    out += Line("not modules", counters.notModules);
    out += Line("unreadable", counters.unreadable);
    out += Line("patterns removable", counters.patternsRemovable);
    out += Line("bytes saved", counters.bytesSaved,
                shrink ? "(the files' size change, with --shrink)" : "(the files' size change)");
    out += Line("bytes orphaned", counters.bytesOrphaned,
                shrink ? "(left in the files, owned by nothing)"
                       : "(left in the files, owned by nothing: --shrink frees them)");
    out += Line("other entries skipped", counters.skipped, "(links, FIFOs, devices, sockets)");
    // Left out when zero, unlike the other counts.
    if (counters.twice > 0) out += Line("reached twice", counters.twice, "(surveyed once)");
    // Each outcome is followed by its own reasons; an outcome without any adds no lines.
    if (apply) {
        out += "Applied\n";
        out += Line("changed", applied(Applied::Changed));
        out += reasons(Applied::Changed);
        out += Line("unchanged", applied(Applied::Unchanged));
        out += reasons(Applied::Unchanged);
        out += Line("skipped", applied(Applied::Skipped), "(not the file surveyed)");
        out += reasons(Applied::Skipped);
        out += Line("failed to change", applied(Applied::Failed));
        out += reasons(Applied::Failed);
    }
    return out;
}

}  // namespace korven::survey
