// Running korven on a module in a scratch folder and looking at what it left.
#pragma once

#include <sys/stat.h>

#include <string>

#include "shell/common.h"
#include "support/fixture.h"
#include "support/oracle.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace handlertest {

struct Outcome {
    run::Result result;
    fixture::Bytes after;
    std::string listing;  // the scratch folder's files after the run
    std::string report;   // the output after the banner, its empty row and the module's heading
};

using shelltest::kOpening;

inline Outcome RunOn(const fixture::Bytes& module, const std::string& name, run::Options options = {}) {
    tempdir::TempDir dir;
    fixture::Save(dir / name, module);
    options.directory = dir.Path().string();
    Outcome outcome;
    outcome.result = run::Plain({name}, options);
    outcome.after = fixture::Load(dir / name);
    outcome.listing = dir.Listing();
    const std::string& out = outcome.result.output;
    const std::string opening = shelltest::OpeningFor(name);
    outcome.report = out.rfind(opening, 0) == 0 ? out.substr(opening.size()) : out;
    return outcome;
}

// The song after korven plays as the song before, in both players.
inline void ExpectPlaysTheSame(const fixture::Bytes& module, const std::string& name) {
    Outcome outcome = RunOn(module, name);
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.output;
    EXPECT_EQ(outcome.listing, name);
    oracle::Verdict verdict = oracle::Equivalent(module, outcome.after);
    EXPECT_TRUE(verdict.equivalent) << verdict.report;
}

// Fills `dir` with empty files until its listing is larger than a folder
// a run looks through whole (4 KiB), and some hundreds at least.
inline void Crowd(const tempdir::TempDir& dir) {
    struct ::stat folder{};
    for (int i = 0; i < 400 || (::stat(dir.Path().c_str(), &folder) == 0 && folder.st_size <= 4096); ++i) {
        fixture::Save(dir / ("another song of the collection " + std::to_string(i) + ".xm"), {});
    }
}

}  // namespace handlertest
