// What a run leaves in the file system besides the module's new bytes:
// whatever already has the temporary file's name, links to the module, its
// attributes and times when nothing changes, and a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "core/replace.h"
#include "handlers/handler_support.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;
using handlertest::RunOn;
namespace fs = std::filesystem;

// Five patterns exist but the order list plays only 4, 0 and 2, so 1 and 3 are there to be
// removed. Formats with markers also get a 255 at the end, which names none of the patterns 0 to
// 4.
Song WithUnused(Format format) {
    Song song;
    song.format = format;
    song.rows = 8;
    song.patternCount = 5;
    song.orders = {4, 0, 2};
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    song.samples = 1;
    if (format == Format::Impulse) song.patternNames = song.channelNames = true;
    return song;
}

// Orders 2, 0 and 1 name all three patterns, so nothing is left to remove. Assigning the list
// throws away the 255 that WithUnused may have added, which is why it is added again here; the
// other fields stay as WithUnused set them.
Song AllPlayed(Format format) {
    Song song = WithUnused(format);
    song.orders = {2, 0, 1};
    song.patternCount = 3;
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    return song;
}

// The format's name serves both as the file extension and as the suffix of the parameterized
// tests' names, so it has to be valid in both places.
std::string Extension(Format format) {
    return fixture::NameOf(format);
}

// What a run on a lone copy of the module makes of it.
Bytes CleanResult(const Bytes& module, const std::string& name) {
    // The callers compare a run under harder conditions with these bytes, so they need not know
    // what the program writes. A failed run is reported but does not stop the caller, which then
    // compares with whatever came back.
    auto outcome = RunOn(module, name);
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.output;
    return outcome.after;
}

// Uses lstat, so a symbolic link is described itself and not its target; a dangling link would
// make stat fail. If the call fails, the caller gets a zeroed struct and a recorded failure.
struct stat StatOf(const std::string& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Whether the folder's file system keeps user attributes.
bool TakesUserAttributes(const std::string& path) {
    // Tries it for real by setting an attribute and taking it away again. Both calls move the
    // file's change time, so a test that compares that time has to call this before it takes its
    // first status.
    return ::setxattr(path.c_str(), "user.korven-test", "1", 1, 0) == 0 &&
           ::removexattr(path.c_str(), "user.korven-test") == 0;
}

std::string AttributeOf(const std::string& path, const char* name) {
    char value[256];
    const ssize_t length = ::getxattr(path.c_str(), name, value, sizeof value);
    return length < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(length));
}

// Whatever has the temporary file's name before the run is left exactly as
// it was, and the module is rewritten all the same.
struct Occupant {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in its suite.
    const char* label;
    std::function<void(const tempdir::TempDir&)> place;  // puts something at "song.XM_"
};
// GoogleTest finds this by argument type and prints the label for a failing case; without it the
// parameter would appear as raw bytes.
void PrintTo(const Occupant& occupant, std::ostream* out) { *out << occupant.label; }

class TemporaryNameTaken : public ::testing::TestWithParam<Occupant> {};

TEST_P(TemporaryNameTaken, TheOccupantStaysAndTheModuleIsRewritten) {
    const Bytes module = fixture::Build(WithUnused(Format::Extended));
    // Made under the same name but in a folder of its own, with nothing in the way, so a
    // difference later on can only come from the occupant.
    const Bytes expected = CleanResult(module, "song.v1.xm");
    tempdir::TempDir dir;
    fixture::Save(dir / "song.v1.xm", module);
    // Has to exist before place() runs, as the hard link case needs a file to link to. It also
    // shows whether anything was written through either kind of link.
    fixture::Save(dir / "other", Bytes{'k', 'e', 'e', 'p'});
    GetParam().place(dir);
    // Taken after the occupant is in place, so an equal listing after the run means that the
    // occupant is still there and no further file was left.
    const std::string listing = dir.Listing();
    const struct stat before = StatOf(dir / "song.XM_");
    const bool regular = S_ISREG(before.st_mode);
    // Only a regular file is read here: a directory has no bytes to load, and opening a link would
    // lead to its target or, if it dangles, to nothing.
    const Bytes occupantBytes = regular ? fixture::Load(dir / "song.XM_") : Bytes{};
    // read_symlink throws for anything but a symbolic link, so the other cases keep an empty path.
    const fs::path linkText = S_ISLNK(before.st_mode) ? fs::read_symlink(dir.Path() / "song.XM_") : fs::path();

    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"song.v1.xm"}, options);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(fixture::Load(dir / "song.v1.xm"), expected);
    EXPECT_EQ(dir.Listing(), listing);
    const struct stat after = StatOf(dir / "song.XM_");
    // The same inode shows that the occupant was not removed and made again with equal contents.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (regular) {
        EXPECT_EQ(fixture::Load(dir / "song.XM_"), occupantBytes);
    }
    if (S_ISLNK(before.st_mode)) {
        EXPECT_EQ(fs::read_symlink(dir.Path() / "song.XM_"), linkText);
    }
    // A hard link shares its inode with this file and the symbolic link points to it, so a write
    // through the occupied name would show up here.
    EXPECT_EQ(fixture::Load(dir / "other"), (Bytes{'k', 'e', 'e', 'p'}));
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, TemporaryNameTaken,
    ::testing::Values(
        Occupant{"regular_file", [](const tempdir::TempDir& d) { fixture::Save(d / "song.XM_", Bytes{'n', 'o', 't', 'e', 's'}); }},
        Occupant{"hard_link", [](const tempdir::TempDir& d) { fs::create_hard_link(d / "other", d / "song.XM_"); }},
        Occupant{"symbolic_link", [](const tempdir::TempDir& d) { fs::create_symlink("other", d.Path() / "song.XM_"); }},
        Occupant{"dangling_link", [](const tempdir::TempDir& d) { fs::create_symlink("nowhere", d.Path() / "song.XM_"); }},
        Occupant{"directory", [](const tempdir::TempDir& d) { fs::create_directory(d.Path() / "song.XM_"); }},
        Occupant{"stale_temporary_file", [](const tempdir::TempDir& d) {
                     // The first 300 bytes of a real module look like a copy that was cut off. The
                     // built module has to be at least that long, or the end iterator would be out
                     // of range.
                     const Bytes half = fixture::Build(WithUnused(Format::Extended));
                     fixture::Save(d / "song.XM_", Bytes(half.begin(), half.begin() + 300));
                 }}),
    [](const auto& info) { return std::string(info.param.label); });

// In a folder that everybody may write to, another user's file at the
// temporary name stays theirs and as it was; the module stays root's.
TEST(TemporaryName, AnotherUsersFileInAStickyFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    tempdir::TempDir dir;
    // Everybody may create files here, but the sticky bit lets only a file's owner, the folder's
    // owner or root rename or remove them. chmod is used because, unlike the mode given at
    // creation, it is not cut by the umask.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const Bytes module = fixture::Build(WithUnused(Format::Extended));
    const Bytes expected = CleanResult(module, "song.xm");
    fixture::Save(dir / "song.xm", module);
    // printf adds no newline, so the file holds exactly the five bytes compared below. The path
    // stands in single quotes within the double quotes given to runuser, so it must contain
    // neither.
    const std::string script = "cd '" + dir.Path().string() + "' && printf notes > song.XM_ && chmod 666 song.XM_";
    ASSERT_EQ(std::system(("runuser -u nobody -- sh -c \"" + script + "\"").c_str()), 0);
    const struct stat theirs = StatOf(dir / "song.XM_");
    // If the file were root's own, the owner checks below would prove nothing, so the test stops
    // here.
    ASSERT_NE(theirs.st_uid, 0u);

    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"song.xm"}, options);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(fixture::Load(dir / "song.XM_"), (Bytes{'n', 'o', 't', 'e', 's'}));
    EXPECT_EQ(StatOf(dir / "song.XM_").st_ino, theirs.st_ino);
    EXPECT_EQ(StatOf(dir / "song.XM_").st_uid, theirs.st_uid);
    const struct stat ours = StatOf(dir / "song.xm");
    EXPECT_EQ(ours.st_uid, 0u);
    // Rules out that the other user's file was filled and renamed over the module.
    EXPECT_NE(ours.st_ino, theirs.st_ino);
    EXPECT_EQ(fixture::Load(dir / "song.xm"), expected);
    EXPECT_EQ(dir.Listing(), "song.XM_ song.xm");
}

// What has the name a module's finished temporary file takes before its
// rename (a run that looks there alone, in a folder too large to list) is
// never read, changed, followed or removed: the run takes another name for
// the moment, and the module is rewritten all the same.
struct LinkOccupant {
    // Part of the test's name, under the same rules as Occupant's label.
    const char* label;
    // Puts something at `name`; a descriptor to close after the run, or -1.
    std::function<int(const tempdir::TempDir&, const std::string& name)> place;
};
void PrintTo(const LinkOccupant& occupant, std::ostream* out) { *out << occupant.label; }

class LinkNameTaken : public ::testing::TestWithParam<LinkOccupant> {};

TEST_P(LinkNameTaken, StaysAsItIsAndTheModuleIsRewritten) {
    tempdir::TempDir dir;
    handlertest::Crowd(dir);
    const Bytes module = fixture::Build(WithUnused(Format::Extended));
    const Bytes expected = CleanResult(module, "song.xm");
    fixture::Save(dir / "song.xm", module);
    fixture::Save(dir / "other", Bytes{'k', 'e', 'e', 'p'});
    // The name comes from the program's own function, given the temporary name and the module's
    // name, so the occupant stays in the right place if the naming scheme changes.
    const std::string linkName = korven::replace::LinkName("song.XM_", "song.xm");
    // A held descriptor has to stay open throughout the run, because closing the last one for that
    // open file drops its lock.
    const int held = GetParam().place(dir, linkName);
    const std::string listing = dir.Listing();
    const struct stat before = StatOf(dir / linkName);

    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"song.xm"}, options);
    if (held >= 0) ::close(held);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(fixture::Load(dir / "song.xm"), expected);
    EXPECT_EQ(dir.Listing(), listing);
    const struct stat after = StatOf(dir / linkName);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Both regular occupants, the hard link to "other" and the held file, contain "keep", so one
    // comparison serves them. The FIFO must not be loaded: opening it for reading would wait for a
    // writer that never comes.
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(fixture::Load(dir / linkName), (Bytes{'k', 'e', 'e', 'p'}));
    }
    if (S_ISLNK(before.st_mode)) {
        EXPECT_EQ(fs::read_symlink(dir.Path() / linkName), "other");
    }
    EXPECT_EQ(fixture::Load(dir / "other"), (Bytes{'k', 'e', 'e', 'p'}));
}

// Each function returns -1 except the one for the held file, which returns the descriptor that
// carries its lock.
INSTANTIATE_TEST_SUITE_P(
    Occupants, LinkNameTaken,
    ::testing::Values(
        LinkOccupant{"hard_link", [](const tempdir::TempDir& d, const std::string& name) {
                         fs::create_hard_link(d / "other", d / name);
                         return -1;
                     }},
        LinkOccupant{"symbolic_link", [](const tempdir::TempDir& d, const std::string& name) {
                         fs::create_symlink("other", d.Path() / name);
                         return -1;
                     }},
        LinkOccupant{"directory", [](const tempdir::TempDir& d, const std::string& name) {
                         fs::create_directory(d.Path() / name);
                         return -1;
                     }},
        LinkOccupant{"fifo", [](const tempdir::TempDir& d, const std::string& name) {
                         EXPECT_EQ(::mkfifo((d / name).c_str(), 0600), 0);
                         return -1;
                     }},
        LinkOccupant{"held_file", [](const tempdir::TempDir& d, const std::string& name) {
                         fixture::Save(d / name, Bytes{'k', 'e', 'e', 'p'});
                         const int fd = ::open((d / name).c_str(), O_RDONLY);
                         // flock accepts a descriptor opened only for reading, even for an
                         // exclusive lock. The lock is advisory: it shows that the file is in use
                         // but does not keep another process from writing or removing it.
                         EXPECT_EQ(::flock(fd, LOCK_EX), 0);
                         return fd;
                     }}),
    [](const auto& info) { return std::string(info.param.label); });

// A module with nothing to remove is only read: its times, inode, links and
// attributes stay, and the report and status are those of any run.
class NothingToRemove : public ::testing::TestWithParam<Format> {};

TEST_P(NothingToRemove, LeavesNoTrace) {
    const Format format = GetParam();
    tempdir::TempDir dir;
    const std::string name = std::string("song.") + Extension(format);
    const Bytes module = fixture::Build(AllPlayed(format));
    fixture::Save(dir / name, module);
    // With a second name the link count is 2, and a new file renamed over the module would bring
    // it down to 1.
    fs::create_hard_link(dir / name, dir / "twin");
    const bool attributes = TakesUserAttributes(dir / name);
    if (attributes) {
        ASSERT_EQ(::setxattr((dir / name).c_str(), "user.note", "mine", 4, 0), 0);
    }
    // A time long past can't be mistaken for the current time, which any write to the file would
    // set.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), past, 0), 0);
    // The last step of the setup, since setting attributes, adding a link and setting times all
    // move the change time. Taken any earlier, it would differ from the later status even if the
    // run did nothing.
    const struct stat before = StatOf(dir / name);

    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({name}, options);
    EXPECT_EQ(result.status, 0) << result.output;
    // The report differs by format: XM prints a count, here zero, while the others print a
    // sentence.
    const char* verdict =
        format == Format::Extended ? "0 patterns killed\n" : "No patterns removed...they are all used!\n";
    EXPECT_NE(result.output.find(verdict), std::string::npos) << result.output;
    const struct stat after = StatOf(dir / name);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // The change time can't be set back by a program the way the modification time can, so equal
    // seconds and nanoseconds show that the inode was not altered and then restored.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(fixture::Load(dir / name), module);
    EXPECT_EQ(dir.Listing(), name + " twin");
    if (attributes) {
        EXPECT_EQ(AttributeOf(dir / name, "user.note"), "mine");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, NothingToRemove, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return std::string(Extension(info.param)); });

// Nothing to remove means nothing to create: a folder nobody may write to
// does not stop such a run.
TEST(NothingToRemove, NeedsNoTemporaryFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
    tempdir::TempDir dir;
    const Bytes module = fixture::Build(AllPlayed(Format::Extended));
    fixture::Save(dir / "all.xm", module);
    ::chmod(dir.Path().c_str(), 0555);
    run::Options options;
    options.directory = dir.Path().string();
    // The folder has no write permission only while the program runs. It is given back before the
    // checks, so that the files inside can be deleted afterwards.
    run::Result result = run::Plain({"all.xm"}, options);
    ::chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(fixture::Load(dir / "all.xm"), module);
}

TEST(Attributes, ARewrittenXmKeepsItsExtendedAttributes) {
    tempdir::TempDir dir;
    const Bytes module = fixture::Build(WithUnused(Format::Extended));
    fixture::Save(dir / "song.xm", module);
    if (!TakesUserAttributes(dir / "song.xm")) GTEST_SKIP() << "no user attributes on this file system";
    ASSERT_EQ(::setxattr((dir / "song.xm").c_str(), "user.note", "mine", 4, 0), 0);
    ASSERT_EQ(::setxattr((dir / "song.xm").c_str(), "user.empty", "", 0, 0), 0);
    const ino_t before = StatOf(dir / "song.xm").st_ino;
    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({"song.xm"}, options);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(StatOf(dir / "song.xm").st_ino, before);  // a new file, with the old one's attributes
    EXPECT_EQ(AttributeOf(dir / "song.xm", "user.note"), "mine");
    EXPECT_EQ(AttributeOf(dir / "song.xm", "user.empty"), "");
    EXPECT_EQ(dir.Listing(), "song.xm");
}

// An XM named through symbolic links: the links stay as they are, the file
// they lead to holds the result, and nothing is left in either folder.
TEST(Links, AnXmThroughLinksRewritesTheFileTheyLeadTo) {
    struct Case {
        const char* label;
        // The system resolves a relative target from the folder that holds the link, not from the
        // one the program runs in. In the chain case, "a" leads to "up/b", whose
        // "../music/real.song.xm" starts from "up" and ends at "music/real.song.xm".
        std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
        std::string argument;
    };
    const Bytes module = fixture::Build(WithUnused(Format::Extended));
    const Bytes expected = CleanResult(module, "song.xm");
    for (const Case& c : {Case{"beside", {{"link.xm", "real.song.xm"}}, "link.xm"},
                          Case{"into_a_folder", {{"link.xm", "music/real.song.xm"}}, "link.xm"},
                          Case{"out_of_a_folder", {{"up/link.xm", "../music/real.song.xm"}}, "up/link.xm"},
                          Case{"chain", {{"a", "up/b"}, {"up/b", "../music/real.song.xm"}}, "a"},
                          Case{"absolute", {{"link.xm", ""}}, "link.xm"}}) {
        tempdir::TempDir dir;
        fs::create_directory(dir.Path() / "music");
        fs::create_directory(dir.Path() / "up");
        // Only the first case has the module next to its link; in the others it lies in "music".
        // The text of the first link decides, so a new case with the module in the top folder has
        // to use this same target.
        const bool beside = c.links.front().second == "real.song.xm";
        const std::string real = beside ? dir / "real.song.xm" : dir / "music/real.song.xm";
        fixture::Save(real, module);
        for (const auto& [name, target] : c.links) {
            // An empty target in the table stands for the module's full path, which is known only
            // once this round's folder exists.
            fs::create_symlink(target.empty() ? real : target, dir.Path() / name);
        }
        run::Options options;
        options.directory = dir.Path().string();
        run::Result result = run::Plain({c.argument}, options);
        EXPECT_EQ(result.status, 0) << c.label << "\n" << result.output;
        EXPECT_EQ(fixture::Load(real), expected) << c.label;
        for (const auto& [name, target] : c.links) {
            EXPECT_TRUE(fs::is_symlink(dir.Path() / name)) << c.label << ": " << name;
            // Compares the text stored in the link, so a link replaced by another that reaches the
            // same file by a different path would fail.
            EXPECT_EQ(fs::read_symlink(dir.Path() / name), target.empty() ? real : target) << c.label;
        }
        // The two folders, the module and the links.
        EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.Path()), fs::recursive_directory_iterator()),
                  static_cast<long>(3 + c.links.size()))
            << c.label;
        // The empty name stands for the top folder itself. The count above would already notice a
        // leftover; this loop tells which file it is and where.
        for (const char* folder : {"", "music", "up"}) {
            for (auto& entry : fs::directory_iterator(dir.Path() / folder)) {
                EXPECT_EQ(entry.path().filename().string().find("XM_"), std::string::npos)
                    << c.label << ": " << entry.path();
            }
        }
    }
}

// Under a file-size limit of the shell's own (SIGXFSZ as the shell leaves
// it, not ignored), a write past the limit is a short write: status 101,
// the module as it was, nothing else left.
TEST(Limits, AFileSizeLimitIsAShortWrite) {
    struct Case {
        const char* label;
        Song song;
        const char* name;
    };
    Song bigXm = WithUnused(Format::Extended);
    // 1 << 20 is 1048576, so the sample alone is several times the limit.
    bigXm.firstSampleLength = 1 << 20;
    Song longBlock = WithUnused(Format::Impulse);
    longBlock.editHistory = true;
    longBlock.editHistoryEntries = 30000;  // the block moves past the limit
    for (const Case& c : {Case{"xm_copy", bigXm, "big.xm"}, Case{"it_block", longBlock, "big.it"}}) {
        tempdir::TempDir dir;
        const Bytes module = fixture::Build(c.song);
        // Shells count "ulimit -f" in blocks of 512 or 1024 bytes, so 200 blocks are 102400 or
        // 204800 bytes. A module larger than the second figure is past the limit either way.
        ASSERT_GT(module.size(), 200u * 1024) << c.label;
        // Saved by the parent, whose own file size is not limited; the limit is set later and only
        // in the child's shell.
        fixture::Save(dir / c.name, module);
        const pid_t pid = ::fork();
        // An ignored signal stays ignored across exec, so the child first restores the default
        // action, which would end the process. The program can then reach status 101 only by
        // dealing with the signal itself.
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_DFL);
            // Standard error is left alone, so messages from the shell or the program sent there
            // still reach the test's output.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            // 126 and 127 mark a setup that failed and can't be taken for the expected 101. _exit
            // keeps the child from flushing output buffers and running exit handlers it shares
            // with the test program.
            if (::chdir(dir.Path().c_str()) != 0) ::_exit(126);
            // The limit survives exec, and exec puts the program in the shell's place, so waitpid
            // sees the program's own end. A shell that stayed in between could turn death by a
            // signal into an ordinary exit status.
            const std::string command = "ulimit -f 200; exec '" + run::KorvenBinary() + "' " + c.name;
            ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The message is built only if the check fails, that is, when the process did not exit
        // normally and WTERMSIG has a meaning.
        EXPECT_TRUE(WIFEXITED(status)) << c.label << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 101) << c.label;
        EXPECT_EQ(fixture::Load(dir / c.name), module) << c.label;
        EXPECT_EQ(dir.Listing(), c.name) << c.label;
    }
}

// Every format's result is a new file renamed over the module: another
// hard link of the module keeps the original, the module's name has the
// result with the module's permissions and attributes, and nothing else is
// left in the folder.
class Rewritten : public ::testing::TestWithParam<Format> {};

TEST_P(Rewritten, AnotherHardLinkKeepsTheOriginal) {
    const Format format = GetParam();
    const std::string name = "song." + Extension(format);
    const Bytes module = fixture::Build(WithUnused(format));
    const Bytes expected = CleanResult(module, name);
    // If the result equalled the module, the checks below could not tell the new file's contents
    // from the original's, so the test stops.
    ASSERT_NE(expected, module);
    tempdir::TempDir dir;
    fixture::Save(dir / name, module);
    // Differs from the 0644 that a new file commonly gets, so the mode has to be carried over on
    // purpose to match below.
    ASSERT_EQ(::chmod((dir / name).c_str(), 0640), 0);
    const bool attributes = TakesUserAttributes(dir / name);
    if (attributes) {
        ASSERT_EQ(::setxattr((dir / name).c_str(), "user.note", "mine", 4, 0), 0);
    }
    // Both names share one inode with its mode and attributes, so a module rewritten in place
    // would change under "twin" as well.
    fs::create_hard_link(dir / name, dir / "twin");
    const struct stat before = StatOf(dir / name);

    run::Options options;
    options.directory = dir.Path().string();
    run::Result result = run::Plain({name}, options);
    ASSERT_EQ(result.status, 0) << result.output;
    const struct stat after = StatOf(dir / name);
    EXPECT_NE(after.st_ino, before.st_ino);
    // The new file has only the module's name. A count of 2 would mean that a temporary name for
    // it was left behind.
    EXPECT_EQ(after.st_nlink, 1u);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so none of these may appear either.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(fixture::Load(dir / name), expected);
    EXPECT_EQ(fixture::Load(dir / "twin"), module);
    // The original inode lives on under its other name, which shows that the rename took away only
    // the module's name for it.
    EXPECT_EQ(StatOf(dir / "twin").st_ino, before.st_ino);
    if (attributes) {
        EXPECT_EQ(AttributeOf(dir / name, "user.note"), "mine");
    }
    EXPECT_EQ(dir.Listing(), name + " twin");
}

INSTANTIATE_TEST_SUITE_P(Formats, Rewritten, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return std::string(Extension(info.param)); });

}  // namespace
