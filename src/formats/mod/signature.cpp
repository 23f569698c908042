/*
 * Maps a module's four signature bytes to a tracker family and channel count, and turns that
 * result into report text. SignatureOf tries the fixed signatures first, then the forms that carry
 * the count as digits; bytes that match none give a Signature with known false. Described never
 * looks at known, so a caller has to test it first.
 */
#include "formats/mod/signature.h"

#include <cstring>

namespace korven::protracker {
namespace {

bool IsDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

}  // namespace

Signature SignatureOf(const std::uint8_t* bytes) {
    // Compares exactly four bytes: they need no terminating zero, but all four must be readable.
    auto is = [bytes](const char* text) { return std::memcmp(bytes, text, 4) == 0; };
    auto make = [](Family family, unsigned channels) { return Signature{true, family, channels}; };
    if (is("M.K.")) return make(Family::ProTracker, 4);
    if (is("M!K!")) return make(Family::ProTrackerLarge, 4);
    if (is("M&K!")) return make(Family::NoiseTracker, 4);
    if (is("FEST")) return make(Family::HisMastersNoise, 4);
    if (is("FLT4")) return make(Family::StarTrekker, 4);
    if (is("FLT8")) return make(Family::StarTrekkerPairs, 8);
    if (is("CD81")) return make(Family::Octalyser, 8);
    if (is("OKTA") || is("OCTA")) return make(Family::Oktalyzer, 8);
    if (std::memcmp(bytes, "TDZ", 3) == 0 && bytes[3] >= '1' && bytes[3] <= '9') {
        return make(Family::TakeTracker, bytes[3] - '0');
    }
    if (std::memcmp(bytes + 1, "CHN", 3) == 0 && bytes[0] >= '2' && bytes[0] <= '9') {
        return make(Family::Channels, bytes[0] - '0');
    }
    if (std::memcmp(bytes + 2, "CH", 2) == 0 && IsDigit(bytes[0]) && IsDigit(bytes[1])) {
        // "16CH" gives 1 * 10 + 6 = 16 channels; "09CH" and "33CH" pass the digit test but miss
        // the range below and end as unknown.
        const unsigned channels = (bytes[0] - '0') * 10u + (bytes[1] - '0');
        if (channels >= 10 && channels <= 32) return make(Family::Channels, channels);
    }
    return {};
}

std::string Described(const Signature& signature) {
    // Of the known signatures only "TDZ1" has a count of 1 and takes the singular.
    const std::string channels = std::to_string(signature.channels) + (signature.channels == 1 ? " channel" : " channels");
    switch (signature.family) {
        case Family::ProTracker: return "ProTracker, " + channels;
        case Family::ProTrackerLarge: return "ProTracker, more than 64 patterns, " + channels;
        case Family::NoiseTracker: return "NoiseTracker, " + channels;
        case Family::HisMastersNoise: return "His Master's Noise, " + channels;
        case Family::Channels: return channels;
        case Family::StarTrekker: return "StarTrekker, " + channels;
        case Family::StarTrekkerPairs: return "StarTrekker, " + channels + " in pairs of patterns";
        case Family::Octalyser: return "Octalyser, " + channels;
        case Family::Oktalyzer: return "Oktalyzer, " + channels;
        case Family::TakeTracker: return "TakeTracker, " + channels;
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return channels;
}

}  // namespace korven::protracker
