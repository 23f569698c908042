#include "formats/rewrite.h"

#include <algorithm>
#include <array>

#include "core/exit_status.h"
#include "core/refusal.h"
#include "platform/console.h"
#include "platform/fatal.h"

namespace korven::rewrite {
namespace {

// Memory use never depends on the module's size: every byte goes through
// the kernel's copy or this one buffer, as large as a plain copy's.
using Buffer = std::array<std::uint8_t, 128 * 1024>;
Buffer buffer;

// Whether the module holds the `length` bytes `expected` gives at `at`
// (zeros when `expected` is empty), read through the buffer.
bool Holds(files::File& module, std::uint64_t at, std::span<const std::uint8_t> expected, std::uint64_t length) {
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        if (files::ReadAt(module, at + done, buffer.data(), part) != part) return false;
        const auto read = std::span<const std::uint8_t>(buffer.data(), part);
        if (expected.empty()) {
            if (std::any_of(read.begin(), read.end(), [](std::uint8_t byte) { return byte != 0; })) return false;
        } else if (!std::equal(read.begin(), read.end(), expected.begin() + static_cast<std::ptrdiff_t>(done))) {
            return false;
        }
        done += part;
    }
    return true;
}

// Small pieces gather here and go out together, so that a plan of many
// small ranges (every kept pattern one) costs a few calls rather than a
// few for each piece. It is smaller than the copy's buffer: each new page
// of memory costs more than another write.
std::array<std::uint8_t, 32 * 1024> pending;
std::size_t pendingLength = 0;
constexpr std::uint64_t kSmallPiece = 16 * 1024;

// The module's bytes from `from` as the run read them, where it holds
// them all: those the plan depends on, which the check before the rename
// holds to the file, need not be read again.
const std::uint8_t* AsRead(const replace::Replacement& replacement, std::uint64_t from, std::uint64_t length) {
    for (const replace::Expected& part : replacement.dependsOn) {
        if (from >= part.position && from - part.position <= part.bytes.size() &&
            length <= part.bytes.size() - (from - part.position)) {
            return part.bytes.data() + (from - part.position);
        }
    }
    return nullptr;
}

void FlushPending(files::File& temp) {
    if (pendingLength > 0) files::Write(temp, pending.data(), pendingLength);
    pendingLength = 0;
}

// Room for `length` more bytes in the pending buffer, written out first
// when they would not fit.
std::uint8_t* Gather(files::File& temp, std::size_t length) {
    if (pendingLength + length > pending.size()) FlushPending(temp);
    std::uint8_t* at = pending.data() + pendingLength;
    pendingLength += length;
    return at;
}

void WritePiece(const replace::Replacement& replacement, files::Window& module, files::File& temp,
                const Piece& piece) {
    const std::uint64_t length = piece.kind == Piece::Kind::Bytes ? piece.bytes.size() : piece.length;
    const std::uint8_t* read = piece.kind == Piece::Kind::Module ? AsRead(replacement, piece.from, length) : nullptr;
    if (length <= kSmallPiece) {
        std::uint8_t* to = Gather(temp, static_cast<std::size_t>(length));
        switch (piece.kind) {
            case Piece::Kind::Module:
                if (read != nullptr) {
                    std::copy_n(read, length, to);
                    return;
                }
                // A module that ends first is cut short, as a copy finds it.
                // Small pieces near each other come from one read.
                if (files::ReadAt(module, piece.from, to, static_cast<std::size_t>(length)) != length) {
                    fatal::Fail(fatal::kShortRead);
                }
                return;
            case Piece::Kind::Bytes:
                std::copy(piece.bytes.begin(), piece.bytes.end(), to);
                return;
            case Piece::Kind::Zeros:
                std::fill_n(to, static_cast<std::size_t>(length), 0);
                return;
        }
    }
    FlushPending(temp);
    switch (piece.kind) {
        case Piece::Kind::Module:
            if (read != nullptr) return files::Write(temp, read, static_cast<std::size_t>(length));
            files::Seek(module.file, piece.from);
            return files::Copy(module.file, temp, piece.length, buffer.data(), buffer.size());
        case Piece::Kind::Bytes:
            return files::Write(temp, piece.bytes.data(), piece.bytes.size());
        case Piece::Kind::Zeros: {
            buffer.fill(0);
            for (std::uint64_t left = piece.length; left > 0;) {
                const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
                files::Write(temp, buffer.data(), part);
                left -= part;
            }
            return;
        }
    }
}

// The whole plan into the temporary file, front to back.
void WritePlan(const replace::Replacement& replacement, files::File& module, files::File& temp, const Plan& plan) {
    pendingLength = 0;  // a run that ended while writing left nothing for this one
    files::Window window(module);
    for (const Piece& piece : plan.pieces) WritePiece(replacement, window, temp, piece);
    FlushPending(temp);
}

[[noreturn]] void CantWrite(const std::string& tempName) {
    console::Write("Can't write temporary file ");
    console::WriteUserText(tempName);
    console::LineEnd();
    fatal::EndProgram(status::kFileProblem, "Can't write temporary file " + tempName);
}

}  // namespace

void Keep(Plan& plan, std::uint64_t from, std::uint64_t length) {
    if (length == 0) return;
    plan.size += length;
    if (!plan.pieces.empty()) {
        Piece& last = plan.pieces.back();
        if (last.kind == Piece::Kind::Module && last.from + last.length == from) {
            last.length += length;
            return;
        }
    }
    Piece piece;
    piece.kind = Piece::Kind::Module;
    piece.from = from;
    piece.length = length;
    plan.pieces.push_back(std::move(piece));
}

void Put(Plan& plan, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    plan.size += bytes.size();
    Piece piece;
    piece.kind = Piece::Kind::Bytes;
    piece.bytes.assign(bytes.begin(), bytes.end());
    plan.pieces.push_back(std::move(piece));
}

void Zeros(Plan& plan, std::uint64_t length) {
    if (length == 0) return;
    plan.size += length;
    Piece piece;
    piece.kind = Piece::Kind::Zeros;
    piece.length = length;
    plan.pieces.push_back(std::move(piece));
}

bool Unchanged(files::File& module, const Plan& plan) {
    if (plan.size != files::Size(module)) return false;
    std::uint64_t at = 0;
    for (const Piece& piece : plan.pieces) {
        switch (piece.kind) {
            case Piece::Kind::Module:
                if (piece.from != at) return false;
                at += piece.length;
                break;
            case Piece::Kind::Bytes:
                if (!Holds(module, at, piece.bytes, piece.bytes.size())) return false;
                at += piece.bytes.size();
                break;
            case Piece::Kind::Zeros:
                if (!Holds(module, at, {}, piece.length)) return false;
                at += piece.length;
                break;
        }
    }
    return true;
}

std::string TempName(const std::string& argument, std::string_view tag) {
    const std::string::size_type slash = argument.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : argument.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? argument : argument.substr(slash + 1);
    const std::string::size_type dot = name.find('.');
    return folder + (dot == std::string::npos ? "" : name.substr(0, dot + 1)) + std::string(tag) + "_";
}

void DependsOn(Rewrite& rewrite, std::uint64_t position, std::span<const std::uint8_t> bytes) {
    replace::DependsOn(rewrite.replacement, position, bytes);
}

void DependsOn(Rewrite& rewrite, std::uint64_t position, std::vector<std::uint8_t>&& bytes) {
    replace::DependsOn(rewrite.replacement, position, std::move(bytes));
}

void Prepare(Run& run, Rewrite& rewrite) {
    // The module has its name in the folder the run opened (the one its
    // symbolic links lead to): the copy is made there and takes that name,
    // and the links stay as they are.
    const std::string& target = run.module.name;
    const std::string tempName = TempName(target, rewrite.tag);
    const std::string shown = files::Shown(run.folder, tempName);
    if (run.options.dryRun) {
        if (!run.options.readOnlyModule && !replace::CouldBegin(run.folder, tempName)) CantWrite(shown);
    } else {
        if (!replace::Holds(run.folder, target, run.module, run.found)) RefuseChangedModule();
        if (!replace::Begin(rewrite.replacement, run.folder, target, tempName)) CantWrite(shown);
    }
    rewrite.prepared = true;
}

void Commit(Run& run, Rewrite& rewrite, const Plan& plan) {
    if (!rewrite.prepared) {
        // Closing the module ends the lock: a run waiting for this one
        // need not wait for the closing prompt as well.
        if (Unchanged(run.module, plan)) return files::Close(run.module);
        Prepare(run, rewrite);
    }
    if (run.options.dryRun) return files::Close(run.module);

    files::File& temp = rewrite.replacement.temp;
    WritePlan(rewrite.replacement, run.module, temp, plan);
    rewrite.replacement.room = pending;  // written out: the check reads into it
    KeepTimesIfAsked(run, temp);  // the rename carries them over
    if (!replace::Commit(rewrite.replacement, run.module, run.found)) {
        console::Write("Can't rename temporary file to ");
        console::WriteUserText(run.argument);
        console::LineEnd();
        fatal::EndProgram(status::kFileProblem, "Can't rename temporary file to " + run.argument);
    }
    files::Close(run.module);
}

}  // namespace korven::rewrite
