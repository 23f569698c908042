// corpus_check KIND CACHE KORVEN: for every module of one kind (it, s3m, xm)
// in the corpus cache: it loads in both players, and korven run on a copy
// leaves a module that plays as the original did. Exit 77 (skipped) when the
// corpus could not be fetched.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/oracle.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

// The stored pattern count in the module's header.
unsigned PatternCount(const fixture::Bytes& module, const std::string& kind) {
    const std::size_t at = kind == "it"    ? fixture::it::kPatternCount
                           : kind == "s3m" ? fixture::s3m::kPatternCount
                                           : fixture::xm::kPatternCount;
    return module.size() < at + 2 ? 0 : fixture::Read16(module, at);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: corpus_check it|s3m|xm CACHE KORVEN\n");
        return 2;
    }
    const std::string kind = argv[1];
    const fs::path cache = argv[2];
    ::setenv("KORVEN_BINARY", argv[3], 1);
    if (fs::exists(cache / "unreachable") || !fs::exists(cache / "complete")) {
        std::printf("skipped: the corpus could not be fetched\n");
        return 77;
    }
    std::vector<fs::path> modules;
    for (auto& entry : fs::directory_iterator(cache / "modules")) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (extension == "." + kind) modules.push_back(entry.path());
    }
    std::sort(modules.begin(), modules.end());
    if (modules.empty()) {
        std::printf("no .%s modules in the corpus\n", kind.c_str());
        return 1;
    }
    int failures = 0;
    for (const fs::path& path : modules) {
        const fixture::Bytes original = fixture::Load(path.string());
        auto refused = oracle::Refusals(original);
        for (const auto& refusal : refused) std::printf("%s: note: %s\n", path.filename().c_str(), refusal.c_str());
        if (refused.size() == 2) {
            std::printf("%s: FAIL: neither player loads it\n", path.filename().c_str());
            ++failures;
            continue;
        }
        tempdir::TempDir dir;
        const std::string copy = dir / ("song." + kind);
        fixture::Save(copy, original);
        run::Result result = run::Plain({copy});
        if (result.status != 0) {
            std::printf("%s: FAIL: korven exited with %d:\n%s\n", path.filename().c_str(), result.status,
                        result.output.c_str());
            ++failures;
            continue;
        }
        const fixture::Bytes after = fixture::Load(copy);
        oracle::Verdict verdict = oracle::Equivalent(original, after);
        std::printf("%s: %s (%zu -> %zu bytes, %u -> %u patterns)\n%s", path.filename().c_str(),
                    verdict.equivalent ? "equivalent" : "FAIL", original.size(), after.size(),
                    PatternCount(original, kind), PatternCount(after, kind), verdict.report.c_str());
        if (!verdict.equivalent) ++failures;
        // Every pattern that is left is played, or kept for what players
        // derive from it ("0 patterns killed."): a second run removes nothing.
        run::Result again = run::Plain({copy});
        const bool allUsed = again.output.find("No patterns removed...they are all used!\n") != std::string::npos ||
                             again.output.find("\n0 patterns killed\n") != std::string::npos ||
                             again.output.find("\n0 patterns killed.\n") != std::string::npos;
        if (again.status != 0 || !allUsed) {
            std::printf("%s: FAIL: a second run still finds unused patterns:\n%s\n", path.filename().c_str(),
                        again.output.c_str());
            ++failures;
        }
        if (dir.Listing() != "song." + kind) {
            std::printf("%s: FAIL: left behind: %s\n", path.filename().c_str(), dir.Listing().c_str());
            ++failures;
        }
    }
    std::printf("%zu modules, %d failures\n", modules.size(), failures);
    return failures == 0 ? 0 : 1;
}
