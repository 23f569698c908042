// libFuzzer target: the whole program on one module file in a scratch
// folder, once as "korven FILE" and once as "korven --shrink FILE".
// FUZZ_FORMAT, a format's name ("" for detection alone), steers the input
// into that handler by writing its signature. Every input must end one of
// two ways: the file exactly as it was, or a module that plays as the input
// did in every player that loads the input. Nothing may be left behind in
// the folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fatal.h"
#include "shell/driver.h"
#include "formats/table.h"
#include "support/fixture.h"
#include "support/oracle.h"

namespace {

namespace fs = std::filesystem;

fs::path folder;

// The format this target steers its inputs into, by name; none for the
// target that leaves detection to the input.
std::optional<korven::formats::FormatId> Wanted() {
    for (korven::formats::FormatId id : korven::formats::kAllFormats) {
        if (korven::formats::NameOf(id) == FUZZ_FORMAT) return id;
    }
    return std::nullopt;
}

std::string ModuleName() {
    const auto wanted = Wanted();
    return "fuzz." + (wanted ? std::string(korven::formats::NameOf(*wanted)) : std::string("mod"));
}

// The format korven takes the file for, as the players name it: the row of
// korven's own format table that takes it.
std::string FormatOf(const fixture::Bytes& bytes) {
    const korven::formats::Format* format = korven::formats::Detect(bytes).format;
    return format == nullptr ? "" : format->name;
}

fixture::Bytes Shape(const std::uint8_t* data, std::size_t size) {
    fixture::Bytes bytes(data, data + size);
    const auto wanted = Wanted();
    if (!wanted) return bytes;
    auto stamp = [&](std::size_t at, const char* text) {
        const std::size_t length = std::strlen(text);
        if (bytes.size() < korven::formats::RowOf(*wanted).probeWindow) {
            bytes.resize(korven::formats::RowOf(*wanted).probeWindow, 0);
        }
        std::memcpy(bytes.data() + at, text, length);
    };
    switch (*wanted) {
        case korven::formats::FormatId::Impulse:
            stamp(0, "IMPM");
            break;
        case korven::formats::FormatId::Scream:
            stamp(44, "SCRM");
            stamp(29, "\x10");  // the module file type
            // The IT row comes first in the table and looks at byte 0:
            // changing that byte steers an S3M input around it.
            if (FormatOf(bytes) != "s3m") bytes[0] ^= 0x20;
            break;
        case korven::formats::FormatId::Extended:
            stamp(0, "Extended Module: ");
            break;
        case korven::formats::FormatId::ProTracker:
            // Any signature the input has stays; others become "M.K.".
            if (bytes.size() < 1084 || FormatOf(bytes) != "mod") stamp(1080, "M.K.");
            // The rows before it look at offsets 0 and 44: changing those
            // bytes steers a MOD input around them.
            if (FormatOf(bytes) != "mod") bytes[0] ^= 0x20;
            if (FormatOf(bytes) != "mod") bytes[44] ^= 0x20;
            break;
    }
    return bytes;
}

int RunKorven(bool shrink) {
    std::string program = "korven";
    std::string option = "--shrink";
    std::string argument = ModuleName();
    char* plain[] = {program.data(), argument.data(), nullptr};
    char* shrinking[] = {program.data(), option.data(), argument.data(), nullptr};
    int status = -1;
    try {
        status = shrink ? korven::RunDriver(3, shrinking) : korven::RunDriver(2, plain);
    } catch (const korven::fatal::ProgramEnded& ended) {
        status = ended.status;
    }
    return status;
}

[[noreturn]] void Found(const std::string& what) {
    std::fprintf(stderr, "\nfuzz finding: %s\n", what.c_str());
    std::abort();
}

// One run on a fresh copy of the input, and its verdict.
void Check(const fixture::Bytes& input, bool shrink) {
    const fs::path module = folder / ModuleName();
    fixture::Save(module.string(), input);

    const int status = RunKorven(shrink);

    const fixture::Bytes after = fixture::Load(module.string());
    for (auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != module) Found("left behind: " + entry.path().filename().string());
    }
    if (status != 0 && after != input) Found("status " + std::to_string(status) + " but the file changed");
    if (status == 0 && after != input) {
        // The rendered sound too, loudness included: a change that only
        // makes the song louder is a change.
        oracle::Verdict verdict = oracle::Equivalent(input, after, true, FormatOf(input));
        if (verdict.checkable && !verdict.equivalent) Found("plays differently:\n" + verdict.report);
    }
    fs::remove(module);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oracle::LimitRendering(30);  // inputs are small songs; a damaged one may loop for long
    char pattern[] = "/tmp/korven-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    if (::chdir(pattern) != 0) std::abort();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    std::atexit([] { fs::remove_all(folder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fixture::Bytes input = Shape(data, size);
    Check(input, false);
    Check(input, true);
    return 0;
}
