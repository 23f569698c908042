// What the shell tests share: the banner as it reaches a log, and modules
// that every format handler accepts.
#pragma once

#include <string>

#include "support/fixture.h"

namespace shelltest {

inline const std::string kBannerLine =
    "KORVEN v1.01ß Unused pattern remover for IT, S3M and XM by the KORVEN developers";

// What every plain run writes first: the banner row and the empty row.
inline const std::string kOpening = kBannerLine + "\n\n";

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

}  // namespace shelltest
