// corpus_check KIND CACHE KORVEN: for every module of one kind (it, s3m, xm, mod)
// in the corpus cache: it loads in both players, and korven run on a copy
// leaves a module that plays as the original did; for IT and S3M so does
// korven --shrink, which makes it smaller by what it reports. Exit 77 (skipped) when the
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

// The stored pattern count in the module's header (MOD: the one loaders
// derive from the order table).
unsigned PatternCount(const fixture::Bytes& module, const std::string& kind) {
    if (kind == "mod") return module.size() < fixture::mod::kPatterns ? 0 : fixture::mod::LayoutOf(module).patterns;
    const std::size_t at = kind == "it"    ? fixture::it::kPatternCount
                           : kind == "s3m" ? fixture::s3m::kPatternCount
                                           : fixture::xm::kPatternCount;
    return module.size() < at + 2 ? 0 : fixture::Read16(module, at);
}

// The number in the report's "N bytes freed." line; -1 without one.
long long BytesFreed(const std::string& output) {
    const std::string::size_type at = output.find(" bytes freed.\n");
    if (at == std::string::npos) return -1;
    std::string::size_type start = output.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return std::stoll(output.substr(start, at - start));
}

// korven --shrink on a copy: plays as the original did, is smaller by what
// the report says was freed, and a second shrink finds nothing to remove.
int CheckShrink(const fs::path& path, const fixture::Bytes& original, const std::string& kind) {
    tempdir::TempDir dir;
    const std::string copy = dir / ("song." + kind);
    fixture::Save(copy, original);
    run::Result result = run::Plain({"--shrink", copy});
    const std::string fileName = path.filename().string();
    const char* name = fileName.c_str();
    if (result.status != 0) {
        std::printf("%s: FAIL: korven --shrink exited with %d:\n%s\n", name, result.status, result.output.c_str());
        return 1;
    }
    int failures = 0;
    const fixture::Bytes after = fixture::Load(copy);
    const long long freed = BytesFreed(result.output);
    const bool removed = result.output.find("No patterns removed") == std::string::npos;
    oracle::Verdict verdict = oracle::Equivalent(original, after);
    std::printf("%s: shrink %s (%zu -> %zu bytes, %lld freed)\n%s", name, verdict.equivalent ? "equivalent" : "FAIL",
                original.size(), after.size(), freed, verdict.report.c_str());
    if (!verdict.equivalent) ++failures;
    const long long expected = removed ? freed : 0;
    if (expected < 0 || static_cast<long long>(original.size() - after.size()) != expected) {
        std::printf("%s: FAIL: the file shrank by %lld bytes, the report says %lld\n", name,
                    static_cast<long long>(original.size()) - static_cast<long long>(after.size()), freed);
        ++failures;
    }
    run::Result again = run::Plain({"--shrink", copy});
    // What is left is played, or kept for what players derive from it.
    const bool nothingLeft = again.output.find("No patterns removed...they are all used!\n") != std::string::npos ||
                             again.output.find("\n0 patterns killed.\n0 bytes freed.\n") != std::string::npos;
    if (again.status != 0 || !nothingLeft || fixture::Load(copy) != after) {
        std::printf("%s: FAIL: a second shrink still finds something:\n%s\n", name, again.output.c_str());
        ++failures;
    }
    if (dir.Listing() != "song." + kind) {
        std::printf("%s: FAIL: left behind: %s\n", name, dir.Listing().c_str());
        ++failures;
    }
    return failures;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: corpus_check it|s3m|xm|mod CACHE KORVEN\n");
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
        // (A MOD may keep unplayed patterns that players guess from.)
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
        // XM and MOD rewrites always drop the removed patterns' bytes.
        if (kind == "it" || kind == "s3m") failures += CheckShrink(path, original, kind);
    }
    std::printf("%zu modules, %d failures\n", modules.size(), failures);
    return failures == 0 ? 0 : 1;
}
