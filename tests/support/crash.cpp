/*
 * Replays a recorded log of file system calls against a model of the disk and counts the states a
 * crash could leave at a module's name that are neither the original nor the result. Record runs
 * the program with a recording library preloaded, and ReadLog turns its log into calls. Check then
 * stops before the first call and after each one, asks Machine which files the name may hold, and
 * builds the contents each could have from its unflushed writes. Checker judges and tallies those
 * contents in the report. OriginalAt has to be called before the run, while the file still has its
 * first bytes and inode.
 */
#include "support/crash.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/fixture.h"

namespace crash {
namespace {

// Unflushed data is taken to reach the disk page by page in any order, while a single write may be
// torn at sector boundaries. The first gives the combinations of page versions, the second the
// cuts.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSector = 512;
// Stands for a name that holds nothing. Real ids are indices from 0 up, so -1 cannot clash with
// one, but it must not be used as an index.
constexpr int kNoFile = -1;

// Turns %XX back into the byte it stands for, so "a%20b" becomes "a b". The log splits fields at
// white space, so paths need the escapes. A % with fewer than two characters after it is kept as
// it is; one followed by something other than a hex digit makes stoi throw.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".". The answer is later compared as text
// with the path of a folder flush, so both must spell the folder the same way.
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

// What one call does to a file's bytes.
struct DataOp {
    enum Kind { Write, Resize, Zero } kind = Write;
    std::uint64_t offset = 0;  // Resize: the new size
    std::uint64_t length = 0;
    // Points into the call's own data and owns nothing. Operations wait in a file's pending list,
    // so the list of calls must outlive the replay.
    const Bytes* bytes = nullptr;  // Write: the call's data, `length` bytes from `from`
    std::size_t from = 0;
};

// Changes the bytes the way the call would. Writing 10 bytes at 200 into a 100-byte file makes it
// 210 bytes long, with zeros from 100 to 199.
void Apply(Bytes& file, const DataOp& op) {
    switch (op.kind) {
        case DataOp::Write:
            if (file.size() < op.offset + op.length) file.resize(op.offset + op.length, 0);
            std::copy_n(op.bytes->begin() + static_cast<std::ptrdiff_t>(op.from), op.length,
                        file.begin() + static_cast<std::ptrdiff_t>(op.offset));
            break;
        case DataOp::Resize:
            file.resize(op.offset, 0);
            break;
        case DataOp::Zero:
            // Zeroing stops at the end of the file and does not lengthen it; Allocate adds a
            // separate resize where growth is wanted.
            for (std::uint64_t at = op.offset; at < op.offset + op.length && at < file.size(); ++at) file[at] = 0;
            break;
    }
}

// The byte range an op may change, given the size before it.
std::pair<std::uint64_t, std::uint64_t> Touched(const DataOp& op, std::uint64_t size) {
    // The range is half open. A write past the end also changes the gap before it: with 100 bytes
    // in the file, 10 bytes at 200 touch 100 to 210. Zeroing that starts past the end gives an end
    // below its start, which the caller must treat as empty.
    switch (op.kind) {
        case DataOp::Write:
            return {std::min(op.offset, size), op.offset + op.length};
        case DataOp::Resize:
            return {std::min(op.offset, size), std::max(op.offset, size)};
        case DataOp::Zero:
            return {op.offset, std::min(op.offset + op.length, size)};
    }
    return {0, 0};
}

// While the bytes are known, `current` equals `durable` with the pending operations applied in
// order. Once `known` is false it stays so for this id, and every state with the file at the name
// counts as damaged.
struct FileModel {
    bool known = true;  // its bytes are known: an original, or made by the run
    Bytes durable;      // as of its last flush
    std::vector<DataOp> pending;
    Bytes current;      // with every call applied
};

// The name changes of one call, kept together. They settle as a unit once every folder in the set
// has been flushed, so a rename across two folders waits for both.
struct NameOp {
    std::vector<std::pair<std::string, int>> sets;  // name -> file, or kNoFile
    std::set<std::string> folders;                  // not yet flushed
};

class Machine {
public:
    // The originals count as fully on the disk: their bytes are durable, nothing is pending, and
    // their names are settled.
    explicit Machine(const std::vector<Original>& before) {
        for (const Original& original : before) {
            const int id = Fresh(original.device, original.inode);
            files_[id].durable = files_[id].current = original.bytes;
            names_[original.path] = id;
        }
    }

    // Carries one call over into the model. File data and names are kept apart, so flushing a file
    // does not settle its name and flushing a folder does not settle the data. Kinds not listed
    // here leave the model as it is.
    void Apply(const Call& call) {
        const std::string& kind = call.kind;
        if (kind == "open") {
            if (call.Number("tmpfile") == 1) {
                // The file gets an id but no name; a later link record can give it one.
                Fresh(Device(call), Inode(call));
            } else if (call.Number("reg") == 1) {
                if (call.Number("created") == 1) {
                    // A created file gets a new id even when its inode number was seen before,
                    // since the system may reuse the number of a deleted file and the old contents
                    // must not carry over.
                    const int id = Fresh(Device(call), Inode(call));
                    Name({{call.Text("path"), id}}, {FolderOf(call.Text("path"))});
                } else if ((call.Number("flags") & O_TRUNC) && (call.Number("flags") & O_ACCMODE) != O_RDONLY) {
                    // Opening an existing file with truncation is a resize to 0, and like other
                    // data changes it stays pending until a flush.
                    Data(IdOf(Device(call), Inode(call)), {DataOp::Resize, 0, 0, nullptr, 0});
                }
            }
        } else if (kind == "write") {
            if (call.Number("reg") != 1) return;
            const int id = IdOf(Device(call), Inode(call));
            // A negative offset does not say where the bytes went, so the contents can no longer
            // be followed.
            if (call.Number("off") < 0) {
                files_[id].known = false;
                return;
            }
            Data(id, {DataOp::Write, static_cast<std::uint64_t>(call.Number("off")), call.data.size(), &call.data, 0});
            // A write marked as synced flushes the whole file, including writes that were pending
            // before it.
            if (call.Number("synced") == 1) FlushFile(id);
        } else if (kind == "truncate") {
            Data(IdOf(Device(call), Inode(call)),
                 {DataOp::Resize, static_cast<std::uint64_t>(call.Number("size")), 0, nullptr, 0});
        } else if (kind == "fallocate") {
            Allocate(call);
        } else if (kind == "unreadable") {
            files_[IdOf(Device(call), Inode(call))].known = false;
        } else if (kind == "sync") {
            if (call.Number("dir") == 1) {
                FlushFolder(call.Text("path"));
            } else {
                FlushFile(IdOf(Device(call), Inode(call)));
            }
        } else if (kind == "syncfs") {
            for (std::size_t id = 0; id < files_.size(); ++id) FlushFile(static_cast<int>(id));
            // Settled in call order, so the last change to a name wins.
            for (const NameOp& op : pending_) Settle(op);
            pending_.clear();
        } else if (kind == "rename") {
            const std::string from = call.Text("from"), to = call.Text("to");
            const int moved = IdOf(Device(call), Inode(call));
            if (call.Number("flags") & RENAME_EXCHANGE) {
                // An exchange leaves both names holding a file, so both are set and neither is
                // emptied.
                Name({{to, moved}, {from, IdOf(static_cast<dev_t>(call.Number("todev")),
                                               static_cast<ino_t>(call.Number("toino")))}},
                     {FolderOf(from), FolderOf(to)});
            } else if (from != to) {
                Name({{to, moved}, {from, kNoFile}}, {FolderOf(from), FolderOf(to)});
            }
        } else if (kind == "link") {
            Name({{call.Text("to"), IdOf(Device(call), Inode(call))}}, {FolderOf(call.Text("to"))});
        } else if (kind == "unlink") {
            if (call.Number("dir") == 1) return;
            Name({{call.Text("path"), kNoFile}}, {FolderOf(call.Text("path"))});
        }
    }

    // What the name holds with every call applied.
    int Logical(const std::string& name) const {
        // Walks from the newest change to the oldest, also within one call, so the first match is
        // the latest value.
        for (auto op = pending_.rbegin(); op != pending_.rend(); ++op) {
            for (auto set = op->sets.rbegin(); set != op->sets.rend(); ++set) {
                if (set->first == name) return set->second;
            }
        }
        return Durable(name);
    }

    // Everything the name may hold on the disk: what it held at the last
    // flush of its folder, or what any name operation since put there.
    std::vector<int> Possible(const std::string& name) const {
        // After a rename of file 1 over a name that held file 0, with the folder not flushed, this
        // gives 1 and 0. kNoFile can be among the answers, for example when the name was unlinked
        // in between.
        std::vector<int> possible{Logical(name), Durable(name)};
        for (const NameOp& op : pending_) {
            for (const auto& set : op.sets) {
                if (set.first == name) possible.push_back(set.second);
            }
        }
        std::vector<int> distinct;
        for (int id : possible) {
            if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
        }
        return distinct;
    }

    // The id must be a real one; callers check for kNoFile first.
    const FileModel& File(int id) const { return files_[static_cast<std::size_t>(id)]; }

    // The file a record names, if the replay has seen it.
    std::optional<int> Find(const Call& call) const {
        // Unlike IdOf this adds nothing to the model, so Check can ask about the next call before
        // it is applied.
        auto found = ids_.find({Device(call), Inode(call)});
        if (found == ids_.end()) return std::nullopt;
        return found->second;
    }

private:
    static dev_t Device(const Call& call) { return static_cast<dev_t>(call.Number("dev")); }
    static ino_t Inode(const Call& call) { return static_cast<ino_t>(call.Number("ino")); }

    // The pair of device and inode now leads to the new file, while the old entry stays in the
    // list because a name may still hold it. Growing the list can move the models, so references
    // to them must not be kept across this call; ids stay valid.
    int Fresh(dev_t device, ino_t inode) {
        files_.emplace_back();
        const int id = static_cast<int>(files_.size() - 1);
        ids_[{device, inode}] = id;
        return id;
    }

    // A file met for the first time that is not an original: bytes unknown.
    int IdOf(dev_t device, ino_t inode) {
        auto found = ids_.find({device, inode});
        if (found != ids_.end()) return found->second;
        const int id = Fresh(device, inode);
        files_[static_cast<std::size_t>(id)].known = false;
        return id;
    }

    // The operation is stored as well as applied: `current` gives the state with everything
    // written, and VersionsOf needs the separate steps to rebuild the states in between.
    void Data(int id, const DataOp& op) {
        FileModel& file = files_[static_cast<std::size_t>(id)];
        file.pending.push_back(op);
        // Qualified because the member function Apply hides the free one here.
        crash::Apply(file.current, op);
    }

    void Allocate(const Call& call) {
        const int id = IdOf(Device(call), Inode(call));
        FileModel& file = files_[static_cast<std::size_t>(id)];
        const long long mode = call.Number("mode");
        const auto offset = static_cast<std::uint64_t>(call.Number("off"));
        const auto length = static_cast<std::uint64_t>(call.Number("len"));
        if (mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE)) {
            file.known = false;  // shifts bytes: not modelled
            return;
        }
        if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) Data(id, {DataOp::Zero, offset, length, nullptr, 0});
        // Zeroing came first and stopped at the old end; the resize then adds zeros beyond it. A
        // range of 100 bytes at 50 in a 100-byte file zeroes 50 to 99 and grows the file to 150.
        if (!(mode & FALLOC_FL_KEEP_SIZE) && file.current.size() < offset + length) {
            Data(id, {DataOp::Resize, offset + length, 0, nullptr, 0});
        }
    }

    void FlushFile(int id) {
        FileModel& file = files_[static_cast<std::size_t>(id)];
        file.durable = file.current;
        file.pending.clear();
    }

    void Name(std::vector<std::pair<std::string, int>> sets, std::set<std::string> folders) {
        pending_.push_back({std::move(sets), std::move(folders)});
    }

    void Settle(const NameOp& op) {
        for (const auto& set : op.sets) names_[set.first] = set.second;
    }

    // Strikes the folder from each waiting change and settles those with no folder left. A rename
    // from /a to /b stays pending after /a alone is flushed. The remaining changes keep their call
    // order, which Logical relies on.
    void FlushFolder(const std::string& folder) {
        std::vector<NameOp> still;
        for (NameOp& op : pending_) {
            op.folders.erase(folder);
            if (op.folders.empty()) {
                Settle(op);
            } else {
                still.push_back(std::move(op));
            }
        }
        pending_ = std::move(still);
    }

    int Durable(const std::string& name) const {
        auto found = names_.find(name);
        return found == names_.end() ? kNoFile : found->second;
    }

    // Indexed by file id. Entries are not removed, so an id stays good for the whole replay.
    std::vector<FileModel> files_;
    // Leads to the latest file seen under that device and inode.
    std::map<std::pair<dev_t, ino_t>, int> ids_;
    std::map<std::string, int> names_;  // on the disk
    std::vector<NameOp> pending_;       // not yet flushed, in call order
};

// The versions each unflushed page of a file had since its last flush.
struct PageVersions {
    std::vector<std::uint64_t> sizes;     // every size since the flush
    std::size_t newestSize = 0;           // index into sizes
    // This list, `versions` and `newest` run in parallel: entry i of each is about the same page.
    // Version 0 of a page and size 0 are those of the last flush.
    std::vector<std::size_t> pages;       // page numbers
    std::vector<std::vector<Bytes>> versions;  // per page, distinct contents
    std::vector<std::size_t> newest;      // per page, index of the current one
};

// The last page of a file may come back shorter than a full page, and a page past the end comes
// back empty. The length counts when versions are compared, so a short page and the same page
// padded with zeros are two versions.
Bytes Slice(const Bytes& file, std::size_t page) {
    const std::size_t start = page * kPage;
    if (start >= file.size()) return {};
    const std::size_t end = std::min(file.size(), start + kPage);
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(start), file.begin() + static_cast<std::ptrdiff_t>(end));
}

// Starts from the flushed bytes and applies the pending operations one at a time, noting each page
// they touch before and after the change.
PageVersions VersionsOf(const FileModel& file) {
    PageVersions out;
    Bytes now = file.durable;
    out.sizes.push_back(now.size());
    std::map<std::size_t, std::size_t> index;  // page -> position in out.pages
    auto remember = [&](std::size_t page) {
        Bytes slice = Slice(now, page);
        // Only distinct contents are kept, so a write that repeats the bytes already there adds no
        // combination to try.
        auto& list = out.versions[index[page]];
        if (std::find(list.begin(), list.end(), slice) == list.end()) list.push_back(std::move(slice));
    };
    for (const DataOp& op : file.pending) {
        const auto [low, high] = Touched(op, now.size());
        std::vector<std::size_t> touched;
        // A change to bytes 4000 up to 9000 touches pages 0, 1 and 2, which start at 0, 4096 and
        // 8192. An empty range touches none.
        for (std::size_t page = low / kPage; high > low && page * kPage < high; ++page) touched.push_back(page);
        for (std::size_t page : touched) {
            // Done before the operation is applied. A page seen here for the first time was not
            // touched by an earlier pending operation, so it still has its flushed bytes, and they
            // become version 0.
            if (index.count(page) == 0) {
                index[page] = out.pages.size();
                out.pages.push_back(page);
                out.versions.emplace_back();
                remember(page);  // as it was at the flush
            }
        }
        Apply(now, op);
        for (std::size_t page : touched) remember(page);
        if (std::find(out.sizes.begin(), out.sizes.end(), now.size()) == out.sizes.end()) out.sizes.push_back(now.size());
    }
    // The newest size and versions are looked up by value, as they need not be last in their
    // lists: a page that went from A to B and back to A has two versions, and its newest is number
    // 0.
    out.newestSize = static_cast<std::size_t>(std::find(out.sizes.begin(), out.sizes.end(), now.size()) - out.sizes.begin());
    for (std::size_t i = 0; i < out.pages.size(); ++i) {
        const Bytes slice = Slice(now, out.pages[i]);
        const auto& list = out.versions[i];
        out.newest.push_back(static_cast<std::size_t>(std::find(list.begin(), list.end(), slice) - list.begin()));
    }
    return out;
}

// One combination: a size and a version of each page.
struct Choice {
    std::size_t size = 0;
    std::vector<std::size_t> page;
};

// Pages without pending changes are taken from the current bytes, the others are laid over them at
// the chosen version, and the chosen size is applied last. The buffer first grows to the larger of
// the two sizes, so that a page beyond the current end has room.
Bytes Build(const Bytes& current, const PageVersions& versions, const Choice& choice) {
    const std::uint64_t size = versions.sizes[choice.size];
    Bytes out = current;
    out.resize(std::max<std::uint64_t>(size, out.size()), 0);
    for (std::size_t i = 0; i < versions.pages.size(); ++i) {
        const Bytes& slice = versions.versions[i][choice.page[i]];
        const std::size_t start = versions.pages[i] * kPage;
        for (std::size_t k = 0; k < kPage && start + k < out.size(); ++k) {
            // A version shorter than the page is filled up with zeros. If a file grew from empty
            // to 4096 bytes and its size reached the disk before its data, the result is 4096
            // zeros.
            out[start + k] = k < slice.size() ? slice[k] : 0;
        }
    }
    out.resize(size);
    return out;
}

std::string Position(std::size_t callsDone, const std::vector<Call>& calls) {
    if (callsDone == 0) return "before the first call";
    return "after call " + std::to_string(callsDone) + " (" + calls[callsDone - 1].Describe() + ")";
}

// Holds references, so the two byte strings and the report must outlive it.
class Checker {
public:
    Checker(const Bytes& original, const Bytes& result, Report& report)
        : original_(original), result_(result), report_(report) {}

    // A null pointer means that nothing or nothing known is at the name, and it counts as damaged.
    void Check(Tally& tally, const Bytes* bytes, const std::string& what) {
        ++tally.states;
        if (bytes != nullptr && (*bytes == original_ || *bytes == result_)) return;
        ++tally.damaged;
        // Counting goes on past five examples; just the descriptions stop, to keep the summary
        // readable.
        if (report_.examples.size() >= 5) return;
        std::string detail;
        if (bytes == nullptr) {
            detail = "nothing known at the name";
        } else {
            std::size_t differs = 0;
            // If one of the two is a prefix of the other, the position reported is the length of
            // the shorter one.
            while (differs < bytes->size() && differs < original_.size() && (*bytes)[differs] == original_[differs]) {
                ++differs;
            }
            detail = std::to_string(bytes->size()) + " bytes, neither the original nor the result (first change from the original at byte " +
                     std::to_string(differs) + ")";
        }
        report_.examples.push_back(what + ": " + detail);
    }

private:
    const Bytes& original_;
    const Bytes& result_;
    Report& report_;
};

}  // namespace

std::string Call::Text(const std::string& key) const {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// A missing field reads as 0, so an absent flag means the same as one not set. A value that does
// not start with a number makes stoll throw.
long long Call::Number(const std::string& key) const {
    auto found = fields.find(key);
    return found == fields.end() ? 0 : std::stoll(found->second);
}

std::string Call::Describe() const {
    std::string out = fields.count("call") ? Text("call") : kind;
    for (const char* key : {"path", "from", "to", "fd", "off", "len", "size", "mode", "flags"}) {
        if (fields.count(key)) out += std::string(" ") + key + "=" + Text(key);
    }
    return out;
}

// A record is one line, a kind followed by key=value fields. If it has a data field, that many raw
// bytes and a newline come after the line. Any malformed record throws, so a log cut short is not
// taken for a shorter run.
std::vector<Call> ReadLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the call log " + path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Call> calls;
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\n', at);
        if (end == std::string::npos) throw std::runtime_error("call log: unfinished record");
        std::istringstream line(all.substr(at, end - at));
        at = end + 1;
        Call call;
        line >> call.kind;
        for (std::string field; line >> field;) {
            // Splits at the first equals sign, so a value may contain more of them.
            const auto equals = field.find('=');
            if (equals == std::string::npos) throw std::runtime_error("call log: bad field " + field);
            const std::string key = field.substr(0, equals);
            const std::string value = field.substr(equals + 1);
            call.fields[key] = key == "path" || key == "from" || key == "to" ? Unescape(value) : value;
        }
        if (call.fields.count("data")) {
            const auto count = static_cast<std::size_t>(call.Number("data"));
            // The bytes are taken by count because they may contain newlines themselves. With
            // data=3 they lie at `at` to `at + 2`, the closing newline at `at + 3`, and the next
            // record starts at `at + 4`. The bounds test comes first so that the newline test
            // cannot read past the end.
            if (at + count + 1 > all.size() || all[at + count] != '\n') {
                throw std::runtime_error("call log: data cut short");
            }
            call.data.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(at + count));
            at += count + 1;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

Original OriginalAt(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path given(path);
    Original original;
    // The folder is resolved but the last part is left as given, because it is the name itself
    // that calls replace. Names are compared as text in the replay, so the path has to be in one
    // settled form. A bare file name is resolved from the current folder.
    original.path = (fs::canonical(given.parent_path().empty() ? fs::path(".") : given.parent_path()) /
                     given.filename())
                        .string();
    struct stat status{};
    if (::lstat(original.path.c_str(), &status) != 0) throw std::runtime_error("no file " + path);
    original.device = status.st_dev;
    original.inode = status.st_ino;
    original.bytes = fixture::Load(original.path);
    return original;
}

Tally Report::Total() const {
    Tally total;
    for (const Tally* tally : {&afterCalls, &names, &torn, &pages}) {
        total.states += tally->states;
        total.damaged += tally->damaged;
    }
    return total;
}

std::string Report::Summary() const {
    std::ostringstream out;
    const Tally total = Total();
    out << calls << " calls, " << total.states << " crash states, " << total.damaged << " damaged (after calls "
        << afterCalls.damaged << "/" << afterCalls.states << ", names " << names.damaged << "/" << names.states
        << ", torn writes " << torn.damaged << "/" << torn.states << ", pages " << pages.damaged << "/"
        << pages.states << "); the result " << (resultDurable ? "is" : "is not") << " on the disk at the end";
    for (const std::string& example : examples) out << "\n  " << example;
    return out.str();
}

// Each turn of the loop is one moment of a crash, with the first `done` calls made. The module's
// path must be spelled as in the originals and in the log, or its name will seem to hold nothing.
Report Check(const std::vector<Call>& calls, const std::vector<Original>& before, const std::string& module,
             const Bytes& original, const Bytes& result, const Limits& limits) {
    Report report;
    report.calls = calls.size();
    Checker checker(original, result, report);
    Machine machine(before);
    for (std::size_t done = 0; done <= calls.size(); ++done) {
        const std::string where = Position(done, calls);
        const int logical = machine.Logical(module);
        const Call* next = done < calls.size() ? &calls[done] : nullptr;
        for (int id : machine.Possible(module)) {
            // States of the file the name should hold by now go under afterCalls. Those of another
            // file still possible at the name, because its folder was not flushed, go under names.
            Tally& tally = id == logical ? report.afterCalls : report.names;
            const std::string named = id == logical ? where : where + ", an earlier name on the disk";
            // Tested before File is called, as kNoFile is not a valid index.
            if (id == kNoFile || !machine.File(id).known) {
                checker.Check(tally, nullptr, named);
                continue;
            }
            const FileModel& file = machine.File(id);
            checker.Check(tally, &file.current, named);

            // The next call torn: a front or a back part of what it writes.
            if (next != nullptr && next->kind == "write" && next->Number("off") >= 0 && machine.Find(*next) == id) {
                const auto offset = static_cast<std::uint64_t>(next->Number("off"));
                const std::uint64_t end = offset + next->data.size();
                // Cuts fall on sector boundaries strictly inside the write. For 1000 bytes at
                // offset 100, ending at 1100, they are 512 and 1024; the first leaves 412 bytes in
                // front and 588 behind. A write within one sector has no cut.
                for (std::uint64_t cut = (offset / kSector + 1) * kSector; cut < end; cut += kSector) {
                    const std::uint64_t front = cut - offset;
                    Bytes bytes = file.current;
                    Apply(bytes, {DataOp::Write, offset, front, &next->data, 0});
                    checker.Check(report.torn, &bytes, named + ", then " + next->Describe() + " torn at " +
                                                           std::to_string(cut) + ", the front part on the disk");
                    // Starts again from the untorn contents, so the front part just tried does not
                    // remain.
                    bytes = file.current;
                    Apply(bytes, {DataOp::Write, cut, end - cut, &next->data, static_cast<std::size_t>(front)});
                    checker.Check(report.torn, &bytes, named + ", then " + next->Describe() + " torn at " +
                                                           std::to_string(cut) + ", the back part on the disk");
                }
            }

            // Unflushed pages at other versions.
            if (file.pending.empty()) continue;
            const PageVersions versions = VersionsOf(file);
            Choice newest{versions.newestSize, versions.newest};
            auto check = [&](const Choice& choice, const char* how) {
                // The newest choice equals the current bytes, which were already counted above.
                if (choice.size == newest.size && choice.page == newest.page) return;
                const Bytes bytes = Build(file.current, versions, choice);
                checker.Check(report.pages, &bytes, named + ", " + how);
            };
            // Two sizes and three pages with two versions each make 2 * 2 * 2 * 2 = 16
            // combinations. The product is kept in floating point because with many pages it could
            // overflow an integer.
            long double combinations = static_cast<long double>(versions.sizes.size());
            for (const auto& list : versions.versions) combinations *= static_cast<long double>(list.size());
            if (combinations <= static_cast<long double>(limits.exhaustive)) {
                Choice choice{0, std::vector<std::size_t>(versions.pages.size(), 0)};
                while (true) {
                    check(choice, "unflushed pages at earlier versions");
                    std::size_t digit = 0;
                    // Counts like an odometer with one digit per page. Two pages with two versions
                    // each go 0 0, 1 0, 0 1, 1 1; then all digits are back at 0 and the size moves
                    // on. The loop ends after the last size. With no pages, each turn goes
                    // straight to the next size.
                    for (; digit < choice.page.size(); ++digit) {
                        if (++choice.page[digit] < versions.versions[digit].size()) break;
                        choice.page[digit] = 0;
                    }
                    if (digit < choice.page.size()) continue;
                    if (++choice.size == versions.sizes.size()) break;
                }
                continue;
            }
            // Too many: each page alone at each of its versions, each size
            // alone, everything as at the flush, and drawn combinations.
            for (std::size_t i = 0; i < versions.pages.size(); ++i) {
                for (std::size_t v = 0; v < versions.versions[i].size(); ++v) {
                    Choice choice = newest;
                    choice.page[i] = v;
                    check(choice, "one unflushed page at an earlier version");
                }
            }
            for (std::size_t s = 0; s < versions.sizes.size(); ++s) {
                Choice choice = newest;
                choice.size = s;
                check(choice, "an earlier size");
            }
            check({0, std::vector<std::size_t>(versions.pages.size(), 0)}, "every page as at the last flush");
            // The seed mixes the given one with the position and the file id, so each point draws
            // other combinations while a repeated run draws the same ones.
            std::mt19937 random(limits.seed ^ static_cast<std::uint32_t>(done * 2654435761u) ^
                                static_cast<std::uint32_t>(id));
            for (std::size_t sample = 0; sample < limits.samples; ++sample) {
                Choice choice{random() % versions.sizes.size(), {}};
                for (const auto& list : versions.versions) choice.page.push_back(random() % list.size());
                check(choice, "unflushed pages at drawn versions");
            }
        }
        // Applied after all checks of this moment, since the torn states above need the file as it
        // was before the call.
        if (next != nullptr) machine.Apply(*next);
    }
    const int last = machine.Logical(module);
    // Shows whether the replay explains what the run produced. If it does not, the log or the
    // model lacks a change, and the counts say little.
    report.replayEndsAtResult = last != kNoFile && machine.File(last).known && machine.File(last).current == result;
    // Durable means that the name can hold just this one file and that the file has nothing left
    // to flush.
    report.resultDurable = report.replayEndsAtResult && machine.Possible(module).size() == 1 &&
                           machine.File(last).pending.empty();
    return report;
}

// The options are a copy, so the settings added here do not reach the caller's.
Recording Record(const std::vector<std::string>& args, run::Options options) {
    std::string log = (std::filesystem::temp_directory_path() / "korven-calls-XXXXXX").string();
    // Replaces the X characters in the string with a unique ending and creates the file. The
    // descriptor is not needed, as the log is passed on by name.
    const int fd = ::mkstemp(log.data());
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    options.env["FS_CALL_LOG"] = log;
    options.env["LD_PRELOAD"] = KORVEN_RECORD_CALLS_LIBRARY;
    // A sanitized korven lets the recorder come first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Settings already in the environment are kept and joined with a colon; if there are none, the
    // one option stands alone.
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan ? std::string(asan) + ":" : "") +
                                  "verify_asan_link_order=0";
    Recording recording;
    recording.result = run::Plain(args, options);
    // Read after the program has ended, so that the log is complete.
    recording.calls = ReadLog(log);
    ::unlink(log.c_str());
    return recording;
}

}  // namespace crash
