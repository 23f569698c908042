/*
 * Makes a uniquely named folder under the system's temporary directory and deletes the whole tree
 * on destruction. Cleanup collects errors in an error code instead of throwing them.
 */
#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace tempdir {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korven-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; open them up first.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        if (entry.is_directory(ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    // The walk above visits only what lies inside, so the folder itself needs its own turn.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Folders are listed too, but not their contents. Files b.xm and a.it give "a.it b.xm"; an empty
// folder gives an empty string.
std::string TempDir::Listing() const {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

}  // namespace tempdir
