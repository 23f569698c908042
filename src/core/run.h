// One run of the program on one module: what the command line gave, the
// module file it names, and what the run found out. The driver (or the
// survey) makes it; a format handler takes it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace korven {

struct Options {
    // Decide everything a run would do, change nothing: no write to the
    // module, no temporary file.
    bool dryRun = false;
    // A dry run on a module that could not be opened for writing, whose
    // decision is still wanted: no check of where a temporary file would go.
    bool readOnlyModule = false;
    // Give the changed module its modification and access times as found.
    bool preserve = false;
    // IT and S3M: also cut out the bytes that only the removed patterns
    // held, so the file gets smaller (XM always drops them).
    bool shrink = false;
};

// What a handler found, filled in as it goes, for callers that keep a
// record of the run (the survey). Text fields hold the module's own bytes.
struct Findings {
    std::string format;          // "it", "s3m", "xm"
    std::string title;           // every byte of the title field
    std::string tracker;         // as the report shows it
    unsigned orders = 0;         // order count or song length, as stored
    unsigned patternsStored = 0;
    unsigned patternsUsed = 0;
    unsigned patternsRemoved = 0;     // stored patterns the run takes away
    unsigned entriesRenumbered = 0;   // order entries whose pattern number changes
    std::uint64_t bytesSaved = 0;     // how much smaller the file gets in the chosen mode
    std::uint64_t bytesOrphaned = 0;  // bytes of removed patterns that stay in the file, unowned
                                      // (what a shrink, or a re-save in the tracker, would free)
    bool cutsWithheld = false;        // a shrink left some of them, not sure that nothing reads them
    unsigned patternsKept = 0;        // unused patterns left stored for what players derive from them
    std::string keptReason;           // why, in a few words; empty when none is kept
    bool decided = false;             // the handler came to its decision
};

struct Run {
    files::Folder folder;  // the module's folder, opened once: every step of the run goes through it
    files::File module;    // open for reading and writing (reading alone in a dry run), locked; its
                           // name is the one it has in the folder
    std::string argument;  // command-line argument 1, exactly as typed
    Options options;
    Findings findings;
    files::Identity found; // the module as locked: what a replacement must still find there
    files::Times times;    // the module's times as locked, which --preserve gives the result
};

// With --preserve, gives the result of a change (the module changed in
// place, or its replacement once committed) the module's times as found.
void KeepTimesIfAsked(Run& run, files::File& result);

}  // namespace korven
