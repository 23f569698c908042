// The replace-file unit on its own: whether it could begin is what Begin
// then does, and the check before the rename sees a change that the times
// do not show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <span>
#include <string>

#include "support/fixture.h"
#include "support/tempdir.h"

#include "core/replace.h"
#include "platform/fatal.h"
#include "platform/files.h"

namespace {

using namespace korven;

files::Folder OpenFolder(const std::string& path) {
    files::Folder folder;
    std::string leaf;
    EXPECT_TRUE(files::OpenFolderOf(folder, path + "/module", leaf));
    EXPECT_EQ(leaf, "module");
    return folder;
}

// The survey's dry run asks CouldBegin; --apply then runs Begin: the two
// agree for every length of name up to the longest and past it.
TEST(Replace, CouldBeginIsWhatBeginDoes) {
    tempdir::TempDir dir;
    const files::Folder folder = OpenFolder(dir.Path().string());
    const std::size_t longest = files::LongestName(folder);
    for (std::size_t length : {std::size_t{1}, std::size_t{100}, longest - 7, longest - 6, longest - 1, longest,
                               longest + 1, longest + 20}) {
        const std::string tempName(length, 't');
        const bool could = replace::CouldBegin(folder, tempName);
        replace::Replacement replacement;
        EXPECT_EQ(replace::Begin(replacement, folder, "module", tempName), could) << length;
        EXPECT_EQ(could, length <= longest) << length;
        fatal::RemoveAbandoned();
    }
    EXPECT_EQ(dir.Listing(), "");
}

// A folder that takes no new file, whoever runs the test: made immutable
// where the file system and the process allow it.
TEST(Replace, CouldBeginInAFolderThatTakesNoFile) {
    tempdir::TempDir dir;
    const std::string sealed = dir / "sealed";
    ASSERT_EQ(::mkdir(sealed.c_str(), 0755), 0);
    const bool immutable = std::system(("chattr +i '" + sealed + "' 2>/dev/null").c_str()) == 0;
    if (!immutable && ::geteuid() == 0) GTEST_SKIP() << "cannot make a folder that root may not write";
    if (!immutable) {
        ASSERT_EQ(::chmod(sealed.c_str(), 0555), 0);
    }
    {
        const files::Folder folder = OpenFolder(sealed);
        EXPECT_FALSE(replace::CouldBegin(folder, "module.XM_"));
        replace::Replacement replacement;
        EXPECT_FALSE(replace::Begin(replacement, folder, "module", "module.XM_"));
    }
    if (immutable) {
        EXPECT_EQ(std::system(("chattr -i '" + sealed + "'").c_str()), 0);
    }
}

// Bytes that another program wrote with the time and size they had: the
// times alone would not tell.
TEST(Replace, HoldsComparesTheBytesReadAndTheTimes) {
    tempdir::TempDir dir;
    const fixture::Bytes bytes = {'I', 'M', 'P', 'M', 1, 2, 3, 4};
    fixture::Save(dir / "module", bytes);
    const files::Folder folder = OpenFolder(dir.Path().string());
    files::File module;
    ASSERT_TRUE(files::OpenExisting(module, folder, "module"));
    const files::Identity found = files::IdentityOf(module);
    const std::vector<replace::Expected> asRead = {{4, {1, 2, 3, 4}}};
    EXPECT_TRUE(replace::Holds(folder, "module", module, found, asRead));
    const std::vector<replace::Expected> other = {{4, {1, 2, 9, 4}}};
    EXPECT_FALSE(replace::Holds(folder, "module", module, found, other));
    const std::vector<replace::Expected> pastTheEnd = {{6, {3, 4, 0}}};
    EXPECT_FALSE(replace::Holds(folder, "module", module, found, pastTheEnd));
    files::Identity moved = found;
    moved.changed += 1;
    EXPECT_FALSE(replace::Holds(folder, "module", module, moved, asRead));
    // Another name for the same file is not the module.
    ASSERT_EQ(::symlink("module", (dir / "link").c_str()), 0);
    EXPECT_FALSE(replace::Holds(folder, "link", module, found, asRead));
}

// The check before the rename reads every part the run depends on, lone
// or among several small ones (through a window), long ones a piece at a
// time, into its own buffer or the caller's: one changed byte anywhere in
// any part, or a part that runs past the end, is seen.
TEST(Replace, HoldsSeesAChangedByteInEveryKindOfPart) {
    tempdir::TempDir dir;
    fixture::Bytes bytes(200 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    fixture::Save(dir / "module", bytes);
    const files::Folder folder = OpenFolder(dir.Path().string());
    files::File module;
    ASSERT_TRUE(files::OpenExisting(module, folder, "module"));
    const files::Identity found = files::IdentityOf(module);
    auto part = [&](std::uint64_t at, std::size_t length) {
        return replace::Expected{at, {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + length)}};
    };
    struct Case {
        const char* what;
        std::vector<replace::Expected> parts;
    };
    const std::vector<Case> cases = {
        {"a lone small part", {part(4000, 200)}},
        {"several small parts near each other", {part(0, 64), part(100, 300), part(4090, 20), part(9000, 2)}},
        {"small parts far apart", {part(5, 10), part(150000, 100), part(70000, 4095)}},
        {"a long part and a small one", {part(3, 100000), part(120000, 30)}},
        {"long parts whose tails are small", {part(10, 32 * 1024 + 5), part(40000, 64 * 1024 + 4000), part(1, 1)}},
    };
    std::array<std::uint8_t, 32 * 1024> callers;
    std::array<std::uint8_t, 100> tiny;
    const std::span<std::uint8_t> rooms[] = {{}, callers, tiny};
    for (const Case& c : cases) {
        for (const std::span<std::uint8_t> room : rooms) {
            EXPECT_TRUE(replace::Holds(folder, "module", module, found, c.parts, room)) << c.what << " " << room.size();
            for (std::size_t k = 0; k < c.parts.size(); ++k) {
                const std::size_t length = c.parts[k].bytes.size();
                for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                    std::vector<replace::Expected> changed = c.parts;
                    changed[k].bytes[at] ^= 0x40;
                    EXPECT_FALSE(replace::Holds(folder, "module", module, found, changed, room))
                        << c.what << ", part " << k << " byte " << at << " " << room.size();
                }
                // The file's last bytes and one more: it runs past the end.
                std::vector<replace::Expected> past = c.parts;
                past[k] = part(bytes.size() - length, length);
                EXPECT_TRUE(replace::Holds(folder, "module", module, found, past, room)) << c.what << " at the end";
                past[k].bytes.push_back(0);
                EXPECT_FALSE(replace::Holds(folder, "module", module, found, past, room))
                    << c.what << ", part " << k << " past the end " << room.size();
            }
        }
    }
}

}  // namespace
