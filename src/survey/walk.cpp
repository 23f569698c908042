#include "survey/walk.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace korven::survey {
namespace {

// The name of `path` with every link and dot resolved; as typed when it
// cannot be resolved (the walk then says why).
std::string Canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

bool IsLink(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// `name` is `folder` or lies below it.
bool Within(const std::string& name, const std::string& folder) {
    if (name.compare(0, folder.size(), folder) != 0) return false;
    return name.size() == folder.size() || folder == "/" || name[folder.size()] == '/';
}

}  // namespace

void WalkPaths(const std::vector<std::string>& paths, const WalkEvents& events) {
    std::vector<std::string> canonical;
    for (const std::string& path : paths) canonical.push_back(Canonical(path));
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if (events.stop()) return;
        // The parts of this PATH that an earlier one covers. Below the PATH
        // the walk follows no link, so an entry's resolved name is the
        // PATH's resolved name and the rest of the entry's name as it is.
        std::vector<std::string> covered;
        for (std::size_t j = 0; j < k; ++j) {
            if (Within(canonical[k], canonical[j])) {
                covered = {canonical[k]};
                break;
            }
            if (Within(canonical[j], canonical[k])) covered.push_back(canonical[j]);
        }
        const std::string& root = paths[k];
        auto visit = [&](const tree::Entry& entry) {
            if (!covered.empty()) {
                const std::string_view rest = std::string_view(entry.path).substr(root.size());
                std::string resolved = canonical[k];
                if (!rest.empty() && rest.front() != '/') resolved += '/';
                resolved += rest;
                for (const std::string& folder : covered) {
                    if (Within(resolved, folder)) {
                        if (entry.kind != tree::Kind::UnreadableFolder) events.again();
                        return true;
                    }
                }
            }
            // A PATH that is a link to a file is the one link followed
            // (the caller named it): the survey opens what it leads to.
            if (entry.path == root && entry.kind == tree::Kind::Regular && IsLink(root)) {
                return events.visit({canonical[k], entry.kind, entry.error});
            }
            return events.visit(entry);
        };
        int error = 0;
        if (!tree::Walk(root, visit, error)) events.cantRead(root, error);
    }
}

}  // namespace korven::survey
