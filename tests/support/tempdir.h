// A scratch folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace tempdir {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Names of the files in the folder, sorted.
    std::string Listing() const;

private:
    std::filesystem::path path_;
};

}  // namespace tempdir
