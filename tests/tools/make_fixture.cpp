// make_fixture it|s3m|xm|mod OUTPUT [SAMPLE_BYTES [PATTERNS [SAMPLES]]]: writes a
// module of our own with unused patterns (every third one of PATTERNS is
// played, 40 by default), SAMPLES samples (4), the first SAMPLE_BYTES long
// (64), for benchmarks and for trying korven by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fixture.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: make_fixture it|s3m|xm|mod OUTPUT [SAMPLE_BYTES [PATTERNS [SAMPLES]]]\n");
        return 2;
    }
    const std::string kind = argv[1];
    fixture::Song song;
    if (kind == "it") {
        song.format = fixture::Format::Impulse;
    } else if (kind == "s3m") {
        song.format = fixture::Format::Scream;
    } else if (kind == "xm") {
        song.format = fixture::Format::Extended;
    } else if (kind == "mod") {
        song.format = fixture::Format::ProTracker;
    } else {
        std::fprintf(stderr, "make_fixture: unknown format %s\n", argv[1]);
        return 2;
    }
    song.title = "KORVEN fixture";
    const unsigned patterns = argc >= 5 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 40;
    if (patterns < 1 || patterns > 200) {
        std::fprintf(stderr, "make_fixture: PATTERNS must be 1 to 200\n");
        return 2;
    }
    // A MOD's order entries name patterns 0 to 127, and it has 31 samples.
    if (song.format == fixture::Format::ProTracker && patterns > 128) {
        std::fprintf(stderr, "make_fixture: a MOD holds at most 128 patterns\n");
        return 2;
    }
    song.patternCount = patterns;
    for (unsigned p = 0; p < patterns; p += 3) song.orders.push_back(static_cast<std::uint8_t>(patterns - 1 - p));
    if (fixture::HasMarkers(song.format)) song.orders.push_back(255);
    song.samples = argc >= 6 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 4;
    if (song.format == fixture::Format::ProTracker && song.samples > 31) song.samples = 31;
    if (argc >= 4) song.firstSampleLength = std::strtoull(argv[3], nullptr, 10);
    fixture::Save(argv[2], fixture::Build(song));
    return 0;
}
