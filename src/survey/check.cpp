#include "survey/check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/exit_status.h"
#include "core/run.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "formats/table.h"

namespace korven::survey {
namespace {

void CloseQuietly(files::File& file) {
    try {
        files::Close(file);
    } catch (const fatal::ProgramEnded&) {
    }
}

// Opens `leaf` in `folder` only if it is a regular file, without following
// a symbolic link there: first as a bare reference (O_PATH, which opens
// nothing: a FIFO's writer waiting for a reader goes on waiting, a device's
// driver is never called), whose type is checked, then that very file
// through /proc. 0, or the error number: ELOOP for a link, EINVAL for what
// is not a regular file or a folder. `status` is the file's as checked.
int OpenRegular(files::File& file, const files::Folder& folder, const std::string& leaf, bool forWriting,
                struct stat& status, int descriptors = -1) {
    const int reference = ::openat(folder.fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (reference < 0) return errno;
    status = {};
    int error = 0;
    if (::fstat(reference, &status) != 0) {
        error = errno;
    } else if (S_ISLNK(status.st_mode)) {
        error = ELOOP;
    } else if (S_ISDIR(status.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(status.st_mode)) {
        error = EINVAL;
    }
    if (error != 0) {
        ::close(reference);
        return error;
    }
    // The process's own descriptor folder, opened once, spares the lookup
    // of /proc/self/fd for each file.
    char again[32];
    std::snprintf(again, sizeof again, descriptors >= 0 ? "%d" : "/proc/self/fd/%d", reference);
    const int at = descriptors >= 0 ? descriptors : AT_FDCWD;
    const int flags = (forWriting ? O_RDWR : O_RDONLY) | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(at, again, flags | (forWriting ? 0 : O_NOATIME));
    if (fd < 0 && errno == EPERM && !forWriting) fd = ::openat(at, again, flags);  // not the owner
    if (fd < 0 && errno == ENOENT) {
        // No /proc: the name once more, never blocking, and only if it is
        // still the file whose type was checked.
        fd = ::openat(folder.fd, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK);
        struct stat now{};
        if (fd >= 0 && (::fstat(fd, &now) != 0 || now.st_dev != status.st_dev || now.st_ino != status.st_ino ||
                        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
            ::close(fd);
            fd = -1;
            errno = EAGAIN;
        }
    }
    error = fd < 0 ? errno : 0;
    ::close(reference);
    if (fd < 0) return error;
    file.fd = fd;
    file.position = 0;
    file.name = leaf;  // the run's name for it: the one it has in its folder
    return 0;
}

int OpenRegular(files::File& file, const files::Folder& folder, const std::string& leaf, bool forWriting) {
    struct stat status{};
    return OpenRegular(file, folder, leaf, forWriting, status);
}

// The folder of `path` and the module in it, opened as above: 0, or the
// error number.
int OpenInFolder(Run& run, const std::string& path, bool forWriting) {
    std::string leaf;
    if (!files::OpenFolderOf(run.folder, path, leaf)) return files::LastResult();
    return OpenRegular(run.module, run.folder, leaf, forWriting);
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

// The format of the open module, from its first bytes as the driver reads
// them; nullptr when it is none. `cutShort`: too short for its header.
const formats::Format* FormatOf(files::File& module, bool& cutShort) {
    std::vector<std::uint8_t> first(formats::ProbeWindow());
    const std::size_t got = files::ReadAt(module, 0, first.data(), first.size());
    const formats::Detection detection = formats::Detect(std::span<const std::uint8_t>(first.data(), got));
    cutShort = detection.cutShort;
    return detection.format;
}

// A handler's run to its end: korven's status and what it said ended it.
struct Ending {
    int status = status::kDone;
    std::string why;
};

Ending RunHandler(const formats::Format& format, Run& run) {
    Ending ending;
    try {
        format.handler(run);
    } catch (const fatal::ProgramEnded& ended) {
        ending.status = ended.status;
        ending.why = ended.why;
    }
    return ending;
}

// The dry run on a module open in its folder, found as `identity`;
// `writable`: whether korven could open it for writing, as it does before
// anything else.
Check CheckOpen(Run& run, const std::string& path, bool shrink, const files::Identity& identity, bool writable) {
    Check check;
    check.record.path = path;
    run.argument = path;
    run.options.dryRun = true;
    run.options.shrink = shrink;
    check.identity = identity;
    bool cutShort = false;
    const formats::Format* format = FormatOf(run.module, cutShort);
    if (format == nullptr) {
        CloseQuietly(run.module);
        check.kind = Kind::NotModule;
        return check;
    }
    check.record.writable = writable;
    run.options.readOnlyModule = !check.record.writable;
    const Ending ending = RunHandler(*format, run);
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
    record.bytesSaved = findings.bytesSaved;
    record.bytesOrphaned = findings.bytesOrphaned;
    record.patternsKept = findings.patternsKept;
    record.keptReason = findings.keptReason;
    record.cutsWithheld = findings.cutsWithheld;
    Classify(record, findings, ending.status, ending.why);
    return check;
}

bool SameFile(const files::Identity& a, const files::Identity& b) {
    return a.device == b.device && a.inode == b.inode;
}

Check Outcome(Check check, Applied applied, std::string reason) {
    check.record.applied = applied;
    check.record.applyReason = std::move(reason);
    return check;
}

std::string WhatHasTheName(int error) {
    switch (error) {
        case ELOOP: return "a symbolic link has its name now, not the file surveyed";
        case ENOENT: return "nothing has its name any more";
        case EISDIR: return "a folder has its name now, not the file surveyed";
        case EINVAL: return "something that is not a regular file has its name now";
        default: return {};
    }
}

}  // namespace

Check CheckFile(const std::string& path, bool shrink, FolderCache& folders) {
    // The walk hands over names that are no links: the folder is the one
    // the name says, and a link put in the file's place is refused below.
    const std::string::size_type slash = path.rfind('/');
    const std::string typed = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    Run run;
    struct stat status{};
    const bool folderOpen = (folders.folder.fd >= 0 && folders.folder.name == typed) ||
                            files::OpenFolder(folders.folder, typed);
    if (folderOpen) run.folder = std::move(folders.folder);
    if (folders.descriptors.fd < 0 && !folders.triedDescriptors) {
        folders.triedDescriptors = true;
        folders.descriptors.fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (!folderOpen || OpenRegular(run.module, run.folder, leaf, false, status, folders.descriptors.fd) != 0) {
        if (folderOpen) folders.folder = std::move(run.folder);
        Check check;
        check.record.path = path;
        check.kind = Kind::Unreadable;
        check.record.reason = "Can't open";
        return check;
    }
    const bool writable = files::WouldOpenForWriting(status, run.folder, leaf);
    Check check = CheckOpen(run, path, shrink, files::IdentityOf(status), writable);
    folders.folder = std::move(run.folder);
    return check;
}

Check ApplyFile(const Check& surveyed, bool shrink) {
    const std::string& path = surveyed.record.path;
    Run run;
    const int error = OpenInFolder(run, path, true);
    if (error != 0) {
        const std::string reason = WhatHasTheName(error);
        if (!reason.empty()) return Outcome(surveyed, Applied::Skipped, reason);
        return Outcome(surveyed, Applied::Failed, std::string("Can't open: ") + std::strerror(error));
    }
    if (!SameFile(files::IdentityOf(run.module), surveyed.identity)) {
        return Outcome(surveyed, Applied::Skipped, "another file has its name now, not the file surveyed");
    }
    if (!surveyed.record.writable || !files::WouldOpenForWriting(run.module, path)) {
        return Outcome(surveyed, Applied::Failed, "Can't open: " + std::string(std::strerror(EACCES)));
    }
    // As korven: locked for this run alone, then the name must still hold
    // this very file, not a link to it or to another.
    while (files::LockExclusive(run.module) == files::Locking::Interrupted) {
    }
    files::Identity atName;
    if (!files::IdentityAt(run.folder, run.module.name, atName) || !SameFile(atName, surveyed.identity)) {
        return Outcome(surveyed, Applied::Skipped, "another file has its name now, not the file surveyed");
    }
    run.found = files::IdentityOf(run.module);

    // The same file, with other bytes: decided afresh, as it is now.
    Check current = surveyed;
    bool surveyedAgain = false;
    if (!(run.found == surveyed.identity)) {
        Run dry;
        dry.folder.fd = ::fcntl(run.folder.fd, F_DUPFD_CLOEXEC, 0);
        dry.folder.name = run.folder.name;
        dry.module.fd = ::fcntl(run.module.fd, F_DUPFD_CLOEXEC, 0);
        dry.module.name = run.module.name;
        if (dry.folder.fd < 0 || dry.module.fd < 0) return Outcome(surveyed, Applied::Failed, std::strerror(errno));
        current = CheckOpen(dry, path, shrink, files::IdentityOf(dry.module), true);
        current.record.writable = true;
        if (current.kind != Kind::Module || current.record.status != Status::Remove) {
            std::string reason = "it changed after the survey, and now ";
            if (current.kind == Kind::NotModule) {
                reason += "it is not a module";
            } else {
                reason += "its status is " + std::string(StatusName(current.record.status));
                if (!current.record.reason.empty()) reason += ": " + current.record.reason;
            }
            current.record.path = path;
            return Outcome(current, Applied::Unchanged, reason);
        }
        surveyedAgain = true;
    }

    run.argument = path;
    run.options.shrink = shrink;
    // korven's own ways out of a run that is ended (SIGTERM, SIGHUP,
    // SIGQUIT: the unfinished temporary file goes); a Ctrl-C still lets
    // the change finish, as the survey promises.
    terminal::Start();
    ::signal(SIGINT, SIG_IGN);
    bool cutShort = false;
    const formats::Format* format = FormatOf(run.module, cutShort);
    if (format == nullptr || cutShort) {
        return Outcome(current, Applied::Failed, "it is no longer a module korven can change");
    }
    const Ending ending = RunHandler(*format, run);
    CloseQuietly(run.module);
    if (ending.status != status::kDone) {
        return Outcome(current, Applied::Failed,
                       !ending.why.empty() ? ending.why : "korven ended with status " + std::to_string(ending.status));
    }
    if (run.findings.patternsRemoved == 0 && run.findings.entriesRenumbered == 0) {
        return Outcome(current, Applied::Unchanged, "korven found every pattern used");
    }
    return Outcome(current, Applied::Changed,
                   surveyedAgain ? "it changed after the survey and was surveyed again" : std::string());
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

std::string PackRequest(const Request& request) {
    Packer packer;
    packer.Put(static_cast<std::uint64_t>(request.purpose));
    packer.Put(std::uint64_t{request.shrink});
    if (request.purpose == Request::Purpose::Apply) {
        packer.Put(PackCheck(request.surveyed));
        return packer.bytes;
    }
    packer.Put(std::uint64_t{request.paths.size()});
    for (const std::string& path : request.paths) packer.Put(path);
    return packer.bytes;
}

bool UnpackRequest(std::string_view bytes, Request& request) {
    Unpacker unpacker{bytes};
    const std::uint64_t purpose = unpacker.Number();
    request.shrink = unpacker.Number() != 0;
    request.paths.clear();
    if (purpose == static_cast<std::uint64_t>(Request::Purpose::Apply)) {
        request.purpose = Request::Purpose::Apply;
        const std::string check = unpacker.Text();
        return unpacker.ok && UnpackCheck(check, request.surveyed);
    }
    request.purpose = Request::Purpose::Survey;
    const std::uint64_t count = unpacker.Number();
    for (std::uint64_t i = 0; unpacker.ok && i < count; ++i) request.paths.push_back(unpacker.Text());
    return unpacker.ok && purpose == static_cast<std::uint64_t>(Request::Purpose::Survey);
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

bool Inbox::Fill(int fd) {
    if (used_ > 0) {
        bytes_.erase(0, used_);
        used_ = 0;
    }
    constexpr std::size_t kPiece = 64 * 1024;
    const std::size_t had = bytes_.size();
    bytes_.resize(had + kPiece);
    const long got = processes::ReadSome(fd, bytes_.data() + had, kPiece);
    bytes_.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    return got > 0;
}

bool Inbox::Next(std::string& message) {
    const std::string_view rest = std::string_view(bytes_).substr(used_);
    if (rest.size() < 8) return false;
    Unpacker unpacker{rest.substr(0, 8)};
    const std::uint64_t size = unpacker.Number();
    if (rest.size() - 8 < size) return false;
    message.assign(rest.substr(8, static_cast<std::size_t>(size)));
    used_ += 8 + static_cast<std::size_t>(size);
    return true;
}

int Worker(int requests, int answers) {
    // Answers go out together at the end of each request, or sooner when
    // many have piled up: one wake-up of the survey for many files. Should
    // a file end the worker, the survey gives each file it had not heard
    // of to a worker alone, to find which one it was.
    constexpr std::size_t kAnswersHeld = 16 * 1024;
    console::Silence();  // nobody reads a worker's reports
    std::string message;
    std::string held;
    Request request;
    while (ReadMessage(requests, message)) {
        if (!UnpackRequest(message, request)) return 1;
        if (request.purpose == Request::Purpose::Apply) {
            if (!WriteMessage(answers, PackCheck(ApplyFile(request.surveyed, request.shrink)))) return 1;
            continue;
        }
        // A folder is kept open for one request's files alone: one renamed
        // and made anew meanwhile is seen by the next request.
        FolderCache folders;
        for (const std::string& path : request.paths) {
            // Each file's time starts afresh; the last one's is cancelled
            // once the request is done.
            processes::EndAfter(kCheckSeconds);
            const Check check = CheckFile(path, request.shrink, folders);
            Packer packer;
            packer.Put(PackCheck(check));
            held += packer.bytes;
            if (held.size() >= kAnswersHeld) {
                if (!processes::WriteAll(answers, held)) return 1;
                held.clear();
            }
        }
        processes::EndAfter(0);
        if (!held.empty() && !processes::WriteAll(answers, held)) return 1;
        held.clear();
    }
    return 0;
}

}  // namespace korven::survey
