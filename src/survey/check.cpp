#include "survey/check.h"

#include <array>
#include <vector>

#include "core/exit_status.h"
#include "core/run.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "formats/table.h"

namespace korven::survey {
namespace {

void CloseQuietly(files::File& file) {
    try {
        files::Close(file);
    } catch (const fatal::ProgramEnded&) {
    }
}

// What korven's way out means for the module.
void Classify(Record& record, const Findings& findings, int status, const std::string& why) {
    if (status == status::kDone && findings.decided) {
        record.counted = true;
        record.status = findings.patternsRemoved > 0 || findings.entriesRenumbered > 0 ? Status::Remove : Status::Nothing;
    } else if (status == status::kRefused) {
        record.status = Status::Refused;
        record.reason = why;
    } else if (status == fatal::kShortRead) {
        record.status = Status::CutShort;
        record.reason = why;
    } else {
        record.status = Status::Failed;
        record.reason = !why.empty() ? why : "ended with status " + std::to_string(status);
    }
}

}  // namespace

Check CheckFile(const std::string& path) {
    Check check;
    check.record.path = path;
    Run run;
    run.argument = path;
    run.options.dryRun = true;
    if (!files::OpenForReading(run.module, path)) {
        files::LastResult();
        check.kind = Kind::Unreadable;
        check.record.reason = "Can't open";
        return check;
    }
    // The handler works in the module's folder, as korven's would.
    std::string leaf;
    if (files::OpenFolderOf(run.folder, path, leaf)) run.module.name = leaf;
    files::LastResult();
    check.identity = files::IdentityOf(run.module);
    // Detection sees what the driver sees: the first bytes, as many as there are.
    std::vector<std::uint8_t> first(formats::ProbeWindow());
    const std::size_t got = files::ReadAt(run.module, 0, first.data(), first.size());
    const formats::Format* format = formats::Detect(std::span<const std::uint8_t>(first.data(), got)).format;
    if (format == nullptr) {
        CloseQuietly(run.module);
        check.kind = Kind::NotModule;
        return check;
    }
    // korven opens the module for writing before anything else.
    const bool writable = files::WouldOpenForWriting(run.module, path);
    int status = status::kDone;
    std::string why;
    try {
        format->handler(run);
    } catch (const fatal::ProgramEnded& ended) {
        status = ended.status;
        why = ended.why;
    }
    CloseQuietly(run.module);

    const Findings& findings = run.findings;
    Record& record = check.record;
    record.format = findings.format.empty() ? format->name : findings.format;
    record.title = Shown(findings.title);
    record.tracker = Shown(findings.tracker);
    record.orders = findings.orders;
    record.patternsStored = findings.patternsStored;
    record.patternsUsed = findings.patternsUsed;
    record.patternsRemoved = findings.patternsRemoved;
    record.entriesRenumbered = findings.entriesRenumbered;
    record.bytesSaved = findings.bytesSaved + findings.bytesOrphaned;  // what goes now or with a re-save
    record.patternsKept = findings.patternsKept;
    record.keptReason = findings.keptReason;
    Classify(record, findings, status, why);
    if (!writable) {
        record.status = Status::Failed;
        record.reason = "Can't open";
    }
    return check;
}

std::string PackCheck(const Check& check) {
    Packer packer;
    packer.Put(static_cast<std::uint64_t>(check.kind));
    packer.Put(check.identity.device);
    packer.Put(check.identity.inode);
    packer.Put(check.identity.size);
    packer.Put(static_cast<std::uint64_t>(check.identity.modified));
    packer.Put(static_cast<std::uint64_t>(check.identity.changed));
    packer.Put(Pack(check.record));
    return packer.bytes;
}

bool UnpackCheck(std::string_view bytes, Check& check) {
    Unpacker unpacker{bytes};
    const std::uint64_t kind = unpacker.Number();
    check.identity.device = unpacker.Number();
    check.identity.inode = unpacker.Number();
    check.identity.size = unpacker.Number();
    check.identity.modified = static_cast<std::int64_t>(unpacker.Number());
    check.identity.changed = static_cast<std::int64_t>(unpacker.Number());
    const std::string record = unpacker.Text();
    if (!unpacker.ok || kind > static_cast<std::uint64_t>(Kind::Unreadable)) return false;
    check.kind = static_cast<Kind>(kind);
    return Unpack(record, check.record);
}

bool WriteMessage(int fd, std::string_view bytes) {
    Packer packer;
    packer.Put(bytes);
    return processes::WriteAll(fd, packer.bytes);
}

bool ReadMessage(int fd, std::string& bytes) {
    auto readExactly = [fd](char* into, std::size_t count) {
        while (count > 0) {
            const long got = processes::ReadSome(fd, into, count);
            if (got <= 0) return false;
            into += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    };
    char length[8];
    if (!readExactly(length, sizeof length)) return false;
    Unpacker unpacker{std::string_view(length, sizeof length)};
    const std::uint64_t size = unpacker.Number();
    if (size > (1u << 24)) return false;
    bytes.resize(static_cast<std::size_t>(size));
    return readExactly(bytes.data(), bytes.size());
}

int Worker(int requests, int answers) {
    std::string path;
    while (ReadMessage(requests, path)) {
        processes::EndAfter(kCheckSeconds);
        const Check check = CheckFile(path);
        processes::EndAfter(0);
        if (!WriteMessage(answers, PackCheck(check))) return 1;
    }
    return 0;
}

}  // namespace korven::survey
