// What the shell tests share: the banner as it reaches a log, and modules
// that every format handler accepts.
#pragma once

#include <string>

#include "support/fixture.h"
#include "support/run.h"

namespace shelltest {

inline const std::string kBannerLine =
    "KORVEN v1.01ß Unused pattern remover for IT, S3M and XM by the KORVEN developers";

// What every plain run writes first: the banner row and the empty row.
inline const std::string kOpening = kBannerLine + "\n\n";

// The line that heads a module's report in a log or among several.
inline std::string Heading(const std::string& shown) { return "==> " + shown + " <==\n"; }

// What a plain run on one module writes before its report.
inline std::string OpeningFor(const std::string& shown) { return kOpening + Heading(shown); }

// An Impulse Tracker header with every count 0: the smallest module a
// handler runs on.
inline fixture::Bytes EmptyImpulse() {
    fixture::Bytes bytes(fixture::it::kHeaderBytes, 0);
    bytes[0] = 'I';
    bytes[1] = 'M';
    bytes[2] = 'P';
    bytes[3] = 'M';
    return bytes;
}

// An Impulse Tracker module whose pattern 1 no order names: a run removes it.
inline fixture::Bytes ImpulseWithUnusedPattern(const std::string& title = "fixture song") {
    fixture::Song song;
    song.format = fixture::Format::Impulse;
    song.title = title;
    song.orders = {0, 2, 255};
    song.patternCount = 3;
    return fixture::Build(song);
}

// The prompt at twenty times its real pace.
inline run::Options FastPrompt() {
    run::Options options;
    options.env["KORVEN_RETRACE_HZ"] = "1400";
    return options;
}

}  // namespace shelltest
