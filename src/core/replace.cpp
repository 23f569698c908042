#include "core/replace.h"

#include "core/refusal.h"
#include "platform/fatal.h"
#include "platform/terminal.h"

namespace korven::replace {
namespace {

// Names tried beside the textual one before giving up; each is new, so
// only a folder crowded on purpose could use them all.
constexpr int kNamesToTry = 100;

// Six letters or digits that another run, or another user, cannot foresee.
std::string Suffix() {
    constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t number = files::FreshNumber();
    std::string suffix = ".";
    for (int i = 0; i < 6; ++i, number /= 36) suffix += kDigits[number % 36];
    return suffix;
}

}  // namespace

bool Begin(Replacement& replacement, const std::string& target, const std::string& tempName) {
    // The textual name when it is free; anything already there, the module
    // itself included, is left alone and another name is taken.
    files::Creation creation = files::CreateNew(replacement.temp, tempName);
    for (int tries = 0; creation == files::Creation::NameTaken && tries < kNamesToTry; ++tries) {
        creation = files::CreateNew(replacement.temp, tempName + Suffix());
    }
    files::LastResult();
    if (creation != files::Creation::Created) return false;
    replacement.target = target;
    fatal::RemoveOnFailure(replacement.temp.name, files::IdentityOf(replacement.temp));
    return true;
}

bool CouldBegin(const std::string& tempName) { return files::WouldCreate(tempName); }

bool Holds(const std::string& target, const files::Identity& found) {
    files::Identity now;
    return files::IdentityAt(target, now) && files::SameVersion(now, found);
}

bool Commit(Replacement& replacement, files::File& original, const files::Identity& found) {
    // The copy is complete and on the disk before it replaces the original;
    // the rename swaps the two at once. Until then only the owner could
    // open it.
    files::CopyOwnerAndMode(original, replacement.temp);
    files::CopyExtendedAttributes(original, replacement.temp);
    files::Sync(replacement.temp);
    files::Close(replacement.temp);
    if (!Holds(replacement.target, found)) RefuseChangedModule();
    // A signal that ends the program comes before the rename (the temporary
    // file is removed) or after it, never in between.
    terminal::DeferTermination();
    const bool renamed = files::Rename(replacement.temp, replacement.target);
    if (renamed) {
        fatal::Keep();
    } else {
        fatal::RemoveAbandoned();
    }
    terminal::AllowTermination();
    if (renamed) files::SyncFolderOf(replacement.target);
    return renamed;
}

}  // namespace korven::replace
