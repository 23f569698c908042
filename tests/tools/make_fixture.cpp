// make_fixture it|s3m|xm|mod OUTPUT [SAMPLE_BYTES]: writes a module of our own
// with unused patterns, its first sample SAMPLE_BYTES long (64 by default),
// for benchmarks and for trying korven by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fixture.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_fixture it|s3m|xm|mod OUTPUT [SAMPLE_BYTES]\n");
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
        song.orderTail = {39};  // the top pattern is stored, not played
    } else {
        std::fprintf(stderr, "make_fixture: unknown format %s\n", argv[1]);
        return 2;
    }
    song.title = "KORVEN fixture";
    song.patternCount = 40;
    for (unsigned p = 0; p < 40; p += 3) song.orders.push_back(static_cast<std::uint8_t>(39 - p));
    if (fixture::HasMarkers(song.format)) song.orders.push_back(255);
    song.samples = 4;
    if (argc == 4) song.firstSampleLength = std::strtoull(argv[3], nullptr, 10);
    fixture::Save(argv[2], fixture::Build(song));
    return 0;
}
