// make_fixture it|s3m|xm OUTPUT [SAMPLE_BYTES [PATTERNS [SAMPLES]]]: writes a
// module of our own with unused patterns (every third one of PATTERNS is
// played, 40 by default), SAMPLES samples (4), the first SAMPLE_BYTES long
// (64), for benchmarks and for trying korven by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fixture.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: make_fixture it|s3m|xm OUTPUT [SAMPLE_BYTES [PATTERNS [SAMPLES]]]\n");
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
    song.patternCount = patterns;
    for (unsigned p = 0; p < patterns; p += 3) song.orders.push_back(static_cast<std::uint8_t>(patterns - 1 - p));
    if (song.format != fixture::Format::Extended) song.orders.push_back(255);
    song.samples = argc >= 6 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 4;
    if (argc >= 4) song.firstSampleLength = std::strtoull(argv[3], nullptr, 10);
    fixture::Save(argv[2], fixture::Build(song));
    return 0;
}
