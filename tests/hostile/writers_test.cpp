// Another program that takes no lock writes a newer module while a run is
// held at one moment after another up to its last look at the module: in
// place, in place with the old modification time put back, or by a rename.
// The result is never a mixture: either the run saw the newer module first
// and changed it, or it ends with the "it changed" refusal and the newer
// module stays as that program left it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "handlers/handler_support.h"
#include "support/held.h"

namespace {

using fixture::Bytes;
using fixture::Format;
using fixture::Song;

constexpr int kHoldMicroseconds = 700000;
constexpr int kMoments = 8;  // held moments per format, spread over the run

Bytes SongOf(Format format, bool newer) {
    Song song;
    song.format = format;
    song.rows = 8;
    song.patternCount = 6;
    // The same size either way: only the bytes tell them apart.
    song.orders = newer ? std::vector<std::uint8_t>{1, 0, 3} : std::vector<std::uint8_t>{5, 0, 2};
    if (fixture::HasMarkers(format)) song.orders.push_back(255);
    song.samples = 1;
    if (format == Format::Impulse) song.editHistory = song.patternNames = true;
    return fixture::Build(song);
}

std::string NameFor(Format format) { return "song." + fixture::NameOf(format); }

enum class Writer { InPlace, InPlaceOldTime, ByRename };

const char* LabelOf(Writer writer) {
    switch (writer) {
        case Writer::InPlace: return "in place";
        case Writer::InPlaceOldTime: return "in place, old time put back";
        case Writer::ByRename: return "by rename";
    }
    return "";
}

void Write(Writer writer, const std::string& path, const Bytes& bytes) {
    if (writer == Writer::ByRename) {
        fixture::Save(path + ".new", bytes);
        std::filesystem::rename(path + ".new", path);
        return;
    }
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    if (writer == Writer::InPlaceOldTime) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
    }
    ::close(fd);
}

class AnotherWriter : public ::testing::TestWithParam<Format> {};

TEST_P(AnotherWriter, NeverAMixture) {
    if (!held::StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const Format format = GetParam();
    const std::string name = NameFor(format);
    const Bytes module = SongOf(format, false), newer = SongOf(format, true);
    ASSERT_EQ(module.size(), newer.size());
    const Bytes newerChanged = handlertest::RunOn(newer, name).after;

    std::vector<held::Call> calls;
    {
        tempdir::TempDir dir;
        fixture::Save(dir / name, module);
        calls = held::Record({run::KorvenBinary(), name}, dir.Path().string(),
                             "flock,read,pread64,pwrite64,copy_file_range,fsync,linkat,renameat");
    }
    const std::size_t locked = held::Find(calls, "flock(");
    ASSERT_LT(locked, calls.size());
    // Up to the last look before the rename: the temporary file's name
    // (or, for a named one, the rename itself) follows the final check at
    // once. A run that writes in place, up to its last look before its
    // writes. After those, a program that takes no lock writes into what
    // is being replaced: the window the README describes.
    std::size_t last = std::min(held::Find(calls, "linkat("), held::Find(calls, "renameat("));
    if (last == calls.size()) {
        last = held::Find(calls, "pwrite64(");
        while (last > locked && calls[last - 1].line.find(", 0) ") == std::string::npos) --last;
        std::cout << "[ NOTE     ] " << name << " is written in place: held only up to its last look\n";
    }
    std::vector<held::Call> moments = {calls[locked]};
    const std::size_t step = std::max<std::size_t>(1, (last - locked) / kMoments);
    for (std::size_t i = last - 1; i > locked; i -= std::min(step, i - locked)) moments.push_back(calls[i]);

    for (Writer writer : {Writer::InPlace, Writer::InPlaceOldTime, Writer::ByRename}) {
        for (const held::Call& moment : moments) {
            const std::string label = std::string(LabelOf(writer)) + ", before " + moment.line;
            tempdir::TempDir dir, logs;
            fixture::Save(dir / name, module);
            // An hour ago, so that the newer module's time differs.
            const std::string stamp = "touch -d '1 hour ago' '" + (dir / name) + "'";
            ASSERT_EQ(std::system(stamp.c_str()), 0);
            const std::string hold = moment.name + ":delay_enter=" + std::to_string(kHoldMicroseconds) +
                                     ":when=" + std::to_string(moment.occurrence);
            const pid_t strace =
                held::StartInjected({run::KorvenBinary(), name}, dir.Path().string(), hold, logs / "out");
            const pid_t tracee = held::TraceeOf(strace);
            EXPECT_TRUE(held::WaitUntil([&] { return held::HeldIn(tracee, held::NumberOf(moment.name)); })) << label;
            Write(writer, dir / name, newer);
            const int status = held::Wait(strace);
            const std::string output = held::Slurp(logs / "out");
            const Bytes after = fixture::Load(dir / name);
            if (status == 3) {
                EXPECT_EQ(after, newer) << label;
                EXPECT_NE(output.find("Can't handle this module: it changed while KORVEN worked on it; it is left "
                                      "as it was\n"),
                          std::string::npos)
                    << label << "\n" << output;
            } else {
                EXPECT_EQ(status, 0) << label << "\n" << output;
                EXPECT_EQ(after, newerChanged) << label << ": neither the newer module nor its change";
            }
            EXPECT_EQ(dir.Listing(), name) << label;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AnotherWriter, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& info) { return fixture::NameOf(info.param); });

}  // namespace
