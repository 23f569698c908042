#include "core/replace.h"

#include "platform/fatal.h"

namespace korven::replace {

bool Begin(Replacement& replacement, files::File& original, const std::string& target, const std::string& tempName) {
    // Creating the temporary file must never empty the original itself.
    if (tempName == target || files::SameFile(original, tempName) ||
        !files::Create(replacement.temp, tempName, files::Permissions(original))) {
        return false;
    }
    replacement.target = target;
    fatal::RemoveOnFailure(tempName);
    return true;
}

bool CouldBegin(files::File& original, const std::string& target, const std::string& tempName) {
    return tempName != target && !files::SameFile(original, tempName) && files::WouldCreate(tempName);
}

bool Commit(Replacement& replacement, files::File& original) {
    // The copy is complete and on the disk before it replaces the original;
    // the rename swaps the two at once.
    files::CopyOwnerAndMode(original, replacement.temp);
    files::Sync(replacement.temp);
    files::Close(replacement.temp);
    if (!files::Rename(replacement.temp, replacement.target)) {
        fatal::RemoveAbandoned();
        return false;
    }
    fatal::Keep();
    files::SyncFolderOf(replacement.target);
    return true;
}

}  // namespace korven::replace
