// Tracker versions as the trackers number them, from the version words
// modules store.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "formats/it/impulse.h"
#include "formats/s3m/scream.h"

namespace {

// One row of the table: a stored word and the text expected for it. The high byte comes before the
// point without a leading zero, the low byte after it as two digits, so 0x0214 reads 2.14 and
// 0x020A reads 2.0A.
struct ImpulseWord {
    std::uint16_t word;
    const char* shown;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImpulseWord; failures then show the word in hexadecimal.
void PrintTo(const ImpulseWord& w, std::ostream* out) { *out << std::hex << "0x" << w.word; }

class ImpulseVersions : public ::testing::TestWithParam<ImpulseWord> {};

TEST_P(ImpulseVersions, AreTheWordsBytesInHexadecimal) {
    EXPECT_EQ(korven::ImpulseVersionText(GetParam().word), GetParam().shown);
}

// Test names must be unique and hold only letters, digits and underscores, so a word may be listed
// just once. The longest name, such as xFFFF, takes six bytes with its terminator and fits the
// buffer.
std::string WordName(const ::testing::TestParamInfo<ImpulseWord>& info) {
    char name[8];
    std::snprintf(name, sizeof name, "x%04X", info.param.word);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Words, ImpulseVersions,
                         ::testing::Values(ImpulseWord{0x0100, "1.00"}, ImpulseWord{0x0200, "2.00"},
                                           ImpulseWord{0x0202, "2.02"}, ImpulseWord{0x0214, "2.14"},
                                           ImpulseWord{0x0217, "2.17"}, ImpulseWord{0x020A, "2.0A"},
                                           ImpulseWord{0x5000, "50.00"}, ImpulseWord{0x5117, "51.17"},
                                           ImpulseWord{0x0000, "0.00"}, ImpulseWord{0xFFFF, "FF.FF"}),
                         WordName);

// The top four bits pick the tracker and the other twelve give the version, one digit before the
// point and two after: 0x3214 splits into 3, Impulse Tracker, and 214, shown as 2.14.
struct ScreamWord {
    std::uint16_t word;
    const char* tracker;
    const char* version;
};
void PrintTo(const ScreamWord& w, std::ostream* out) { *out << std::hex << "0x" << w.word; }

class ScreamVersions : public ::testing::TestWithParam<ScreamWord> {};

// The same word reads differently here than in ImpulseVersions: 0x5117 is 51.17 there, but OpenMPT
// 1.17 here.
TEST_P(ScreamVersions, NameTheTrackerByTheHighFourBits) {
    const korven::ScreamTracker tracker = korven::ScreamTrackerOf(GetParam().word);
    EXPECT_EQ(tracker.name, GetParam().tracker);
    EXPECT_EQ(tracker.version, GetParam().version);
}

std::string ScreamWordName(const ::testing::TestParamInfo<ScreamWord>& info) {
    char name[8];
    std::snprintf(name, sizeof name, "x%04X", info.param.word);
    return name;
}

// The rows for 0, 8 and 15 cover high digits without a tracker name: the number is shown in
// decimal, so 0xF000 gives tracker 15, while version digits stay hexadecimal, as F.FF for 0x4FFF
// shows.
INSTANTIATE_TEST_SUITE_P(Words, ScreamVersions,
                         ::testing::Values(ScreamWord{0x1300, "Scream Tracker", "3.00"},
                                           ScreamWord{0x1320, "Scream Tracker", "3.20"},
                                           ScreamWord{0x2013, "Imago Orpheus", "0.13"},
                                           ScreamWord{0x3210, "Impulse Tracker", "2.10"},
                                           ScreamWord{0x3214, "Impulse Tracker", "2.14"},
                                           ScreamWord{0x4050, "Schism Tracker", "0.50"},
                                           ScreamWord{0x4FFF, "Schism Tracker", "F.FF"},
                                           ScreamWord{0x5117, "OpenMPT", "1.17"},
                                           ScreamWord{0x5131, "OpenMPT", "1.31"},
                                           ScreamWord{0x6100, "BeRoTracker", "1.00"},
                                           ScreamWord{0x7100, "CreamTracker", "1.00"},
                                           ScreamWord{0x0123, "tracker 0", "1.23"},
                                           ScreamWord{0x8123, "tracker 8", "1.23"},
                                           ScreamWord{0xF000, "tracker 15", "0.00"}),
                         ScreamWordName);

}  // namespace
