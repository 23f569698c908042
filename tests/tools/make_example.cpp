// Writes the bundled example module: a short Impulse Tracker song of our own
// whose order list leaves some stored patterns unplayed.
#include <cstdio>

#include "support/fixture.h"

fixture::Song ExampleSong() {
    fixture::Song song;
    song.format = fixture::Format::Impulse;
    song.title = "KORVEN example song";
    song.orders = {0, 2, 5, 2, 3, 255};
    song.patternCount = 7;
    song.channels = 4;
    song.samples = 3;
    song.editHistory = true;
    song.patternNames = true;
    song.channelNames = true;
    song.message = "Made by the KORVEN fixture builder.\nPatterns 1, 4 and 6 are never played.";
    return song;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_example OUTPUT.it\n");
        return 2;
    }
    fixture::Save(argv[1], fixture::Build(ExampleSong()));
    return 0;
}
