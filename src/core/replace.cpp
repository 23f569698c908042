#include "core/replace.h"

#include <algorithm>
#include <array>

#include "core/refusal.h"
#include "platform/fatal.h"
#include "platform/terminal.h"

namespace korven::replace {
namespace {

// Names tried before giving up; each is new, so only a folder crowded on
// purpose could use them all.
constexpr int kNamesToTry = 100;
constexpr std::size_t kSuffixLength = 7;  // "." and six letters or digits
constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
// A folder listed in a call or two; one of thousands of files costs more
// to list than the rest of a small module's rewrite.
constexpr std::uint64_t kCheapListing = 4096;

// "." and six letters or digits from `number`.
std::string SuffixOf(std::uint64_t number) {
    std::string suffix = ".";
    for (std::size_t i = 1; i < kSuffixLength; ++i, number /= 36) suffix += kDigits[number % 36];
    return suffix;
}

// Six letters or digits that another run, or another user, cannot foresee.
std::string Suffix() { return SuffixOf(files::FreshNumber()); }

// The name an unnamed file takes for the moment between its link and its
// rename: the same for every run on one module, which take their turns by
// the module's lock, and another for another module of the same textual
// name. A later run on the module finds what a run killed in that moment
// left at this one name, without listing the folder.
std::string LinkSuffix(const std::string& target) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (const char c : target) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return SuffixOf(hash);
}

bool IsTemporaryName(const std::string& name, const std::string& tempName) {
    if (name.size() != tempName.size() + kSuffixLength || name.compare(0, tempName.size(), tempName) != 0 ||
        name[tempName.size()] != '.') {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tempName.size() + 1), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// A run killed before its rename leaves its temporary file under one of
// these names; the lock it held went with it.
void RemoveStale(const files::Folder& folder, const std::string& tempName) {
    for (const std::string& name : files::Names(folder)) {
        if (IsTemporaryName(name, tempName)) files::RemoveUnheld(folder, name);
    }
}

bool CreateNamed(Replacement& replacement) {
    files::Creation creation = files::Creation::NameTaken;
    for (int tries = 0; creation == files::Creation::NameTaken && tries < kNamesToTry; ++tries) {
        creation = files::CreateNew(replacement.temp, *replacement.folder, replacement.tempName + Suffix());
    }
    if (creation != files::Creation::Created) return false;
    // Held until the run ends, so that no other run takes it for a stale one.
    files::TryLockExclusive(replacement.temp);
    fatal::RemoveOnFailure(*replacement.folder, replacement.temp.name, files::IdentityOf(replacement.temp));
    return true;
}

// Names the finished unnamed file, to be renamed over the target at once;
// a run killed in between leaves a name that the next run on the module
// removes (at its link name; under another only where it lists the folder).
bool Name(Replacement& replacement) {
    files::Creation creation =
        files::Link(replacement.temp, *replacement.folder, LinkName(replacement.tempName, replacement.target));
    for (int tries = 1; creation == files::Creation::NameTaken && tries < kNamesToTry; ++tries) {
        creation = files::Link(replacement.temp, *replacement.folder, replacement.tempName + Suffix());
    }
    files::LastResult();
    if (creation != files::Creation::Created) return false;
    fatal::RemoveOnFailure(*replacement.folder, replacement.temp.name, files::IdentityOf(replacement.temp));
    return true;
}

}  // namespace

bool Begin(Replacement& replacement, const files::Folder& folder, const std::string& target,
           const std::string& tempName) {
    if (!CouldBegin(folder, tempName)) return false;
    replacement.folder = &folder;
    replacement.target = target;
    // A textual name that leaves no room for the suffix gives up its end.
    const std::size_t longest = files::LongestName(folder);
    replacement.tempName = tempName.substr(0, std::min(tempName.size(), longest - kSuffixLength));
    replacement.unnamed = files::CreateUnnamed(replacement.temp, folder);
    if (replacement.unnamed) {
        files::TryLockExclusive(replacement.temp);
        // What a run killed between its link and its rename left; a folder
        // small enough is looked through for all of it, also for what a
        // run that could make no unnamed file here (another machine's, over
        // the network) left.
        if (files::ListingSize(folder) <= kCheapListing) {
            RemoveStale(folder, replacement.tempName);
        } else {
            files::RemoveUnheld(folder, LinkName(replacement.tempName, target));
        }
    } else {
        // A named file lives as long as the run, under a name no later run
        // can foresee: only the folder's listing finds it.
        RemoveStale(folder, replacement.tempName);
        if (!CreateNamed(replacement)) {
            files::LastResult();
            return false;
        }
    }
    files::LastResult();
    return true;
}

std::string LinkName(const std::string& tempName, const std::string& target) {
    return tempName + LinkSuffix(target);
}

bool CouldBegin(const files::Folder& folder, const std::string& tempName) {
    return files::WouldCreate(folder, tempName);
}

void DependsOn(Replacement& replacement, std::uint64_t position, std::span<const std::uint8_t> bytes) {
    replacement.dependsOn.push_back({position, {bytes.begin(), bytes.end()}});
}

void DependsOn(Replacement& replacement, std::uint64_t position, std::vector<std::uint8_t>&& bytes) {
    replacement.dependsOn.push_back({position, std::move(bytes)});
}

bool Holds(const files::Folder& folder, const std::string& target, files::File& original,
           const files::Identity& found, std::span<const Expected> expected, std::span<std::uint8_t> room) {
    // Times move in steps of the clock's tick: a write within the tick of
    // the one before shows only in the bytes. They are read first, so that
    // a write while they are read still moves the times looked at last.
    // A part is read a piece at a time (a new page of memory costs more
    // than a read); small parts, where there are several (near each other),
    // through one window, which costs more than a read of a lone one.
    files::Window window(original);
    std::array<std::uint8_t, 32 * 1024> own;  // its pages cost only where they are read into
    const std::span<std::uint8_t> now = room.empty() ? std::span<std::uint8_t>(own) : room;
    auto small = [](const Expected& part) { return part.bytes.size() < files::Window::kFirstRead; };
    const bool windowed = std::count_if(expected.begin(), expected.end(), small) > 1;
    auto readAt = [&](std::uint64_t position, std::size_t length) {
        return windowed && length < files::Window::kFirstRead ? files::ReadAt(window, position, now.data(), length)
                                                              : files::ReadAt(original, position, now.data(), length);
    };
    for (const Expected& part : expected) {
        for (std::size_t done = 0; done < part.bytes.size();) {
            const std::size_t length = std::min(now.size(), part.bytes.size() - done);
            if (readAt(part.position + done, length) != length ||
                !std::equal(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(length),
                            part.bytes.begin() + static_cast<std::ptrdiff_t>(done))) {
                return false;
            }
            done += length;
        }
    }
    files::Identity named;
    return files::IdentityOf(original) == found && files::IdentityAt(folder, target, named) && named == found;
}

bool Commit(Replacement& replacement, files::File& original, const files::Identity& found) {
    // The copy is complete and on the disk before it replaces the original;
    // the rename swaps the two at once. Until then only the owner could
    // open it.
    files::CopyOwnerAndMode(original, replacement.temp);
    files::CopyExtendedAttributes(original, replacement.temp);
    files::Sync(replacement.temp);
    // A Ctrl-C while the copy was made (no console operation noticed it)
    // stops the run here, the module as it was.
    if (terminal::BreakRequested()) fatal::UserBreak();
    if (!Holds(*replacement.folder, replacement.target, original, found, replacement.dependsOn, replacement.room)) {
        RefuseChangedModule();
    }
    // A signal that ends the program comes before the temporary file has a
    // name or after the rename, never in between.
    terminal::DeferTermination();
    // The rename moves what the name holds: only this run's own file, never
    // one that took the name after something removed this run's.
    const bool renamed = (!replacement.unnamed || Name(replacement)) &&
                         files::SameFile(replacement.temp, *replacement.folder, replacement.temp.name) &&
                         files::Rename(replacement.temp, *replacement.folder, replacement.target);
    if (renamed) {
        fatal::Keep();
    } else {
        fatal::RemoveAbandoned();
    }
    terminal::AllowTermination();
    if (renamed) files::SyncFolder(*replacement.folder);
    // Closed only now: the lock marked it as this run's until it had the
    // target's name.
    files::Close(replacement.temp);
    return renamed;
}

}  // namespace korven::replace
