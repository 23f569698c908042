// make_seeds FOLDER: seed corpora for the fuzz targets, from the fixture
// builder: FOLDER/it, FOLDER/s3m, FOLDER/xm, FOLDER/mod and FOLDER/any (all
// of them).
#include <filesystem>
#include <string>

#include "support/fixture.h"

namespace fs = std::filesystem;
using fixture::Format;
using fixture::Song;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];
    fs::create_directories(root / "any");
    for (Format format : fixture::kAllFormats) fs::create_directories(root / fixture::NameOf(format));
    int n = 0;
    // Each module is saved twice, in its format's folder and in any. The counter runs on across
    // formats, so no number is used twice.
    auto save = [&](const Song& song, const char* kind) {
        fixture::Bytes bytes = fixture::Build(song);
        std::string name = std::string(kind) + "-" + std::to_string(n++);
        fixture::Save((root / kind / name).string(), bytes);
        fixture::Save((root / "any" / name).string(), bytes);
    };
    for (Format format : fixture::kAllFormats) {
        const std::string name = fixture::NameOf(format);
        // Points into name, which outlives the calls of save in this pass.
        const char* kind = name.c_str();
        const bool markers = fixture::HasMarkers(format);
        for (int variant = 0; variant < 6; ++variant) {
            Song song;
            song.format = format;
            song.rows = 8;
            song.patternCount = 3 + variant;
            // The first entry names the last stored pattern, and pattern variant + 1 is left out
            // of the orders. Variant 0 stores patterns 0 to 2 and plays 2, 0, 0, so pattern 1 goes
            // unplayed.
            song.orders = {static_cast<std::uint8_t>(variant + 2), 0, static_cast<std::uint8_t>(variant)};
            if (markers) song.orders.push_back(variant % 2 ? 254 : 255);
            song.samples = 1 + variant % 2;
            if (format == Format::Impulse) {
                // Bits 0 and 1 of the variant act independently, so variants 0 to 3 cover all four
                // combinations.
                song.editHistory = variant & 1;
                song.patternNames = song.channelNames = variant & 2;
                song.midiConfig = variant == 5;
                if (variant == 4) song.message = "msg";
                if (variant == 3) song.instruments = 1;
            }
            if (format == Format::Scream) song.defaultPanning = variant & 1;
            if (format == Format::Extended) {
                // The size includes the 20 fixed bytes from offset 60 on, which leaves an order
                // table of 16 entries.
                if (variant == 1) song.headerSize = 20 + 16;
                if (variant == 2) song.patternHeaderLength = 11;
                // Variant 3 stores patterns 0 to 5, so this entry, 6, is the first number past
                // them.
                if (variant == 3) song.orders.push_back(static_cast<std::uint8_t>(song.patternCount));
                if (variant == 4) song.trailing = {1, 2, 3};
                // Before 1.04: instruments first, 1.02's short pattern headers.
                if (variant == 3) song.xmVersion = 0x0103;
                if (variant == 5) song.xmVersion = 0x0102;
            }
            if (format == Format::ProTracker) {
                if (variant == 1) song.channels = 8;
                if (variant == 2) song.orderTail = {static_cast<std::uint8_t>(song.patternCount), 1};
                // Has to come after the tail is set: the tail takes the old count, 5, and raising
                // the count to 6 makes 5 a stored pattern that is named only behind the song.
                if (variant == 2) ++song.patternCount;
                if (variant == 3) song.trailing = {'F', 'L', 'E', 'X', 0, 1};
                if (variant == 4) song.signature = "FLT4";
                if (variant == 5) {
                    song.channels = 6;
                    song.rawCells = {{1, 3, 0, fixture::ModCell(0, 0, 0xF, 0x30)},
                                     {1, 4, 1, fixture::ModCell(0, 0, 0xE, 0x01)},
                                     {3, 5, 2, fixture::ModCell(0, 0, 0x8, 0x40)},
                                     {4, 6, 3, fixture::ModCell(100, 1, 0, 0)}};
                }
            }
            save(song, kind);
        }
    }
    return 0;
}
