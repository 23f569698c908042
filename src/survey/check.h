// The survey's look at one file, made in a worker process: exactly the
// decision korven would make, made without changing anything; and for
// --apply, korven's change itself, made only on the very file surveyed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "survey/record.h"

namespace korven::survey {

enum class Kind { Module, NotModule, Unreadable };

struct Check {
    Kind kind = Kind::Module;
    files::Identity identity;  // of the file as it was read
    Record record;            // for a module or an unreadable file
};

// Opens the file for reading alone, never through a symbolic link and never
// anything but a regular file, picks its format as korven would and runs
// that format's handler in a dry run, catching every way it ends.
Check CheckFile(const std::string& path, bool shrink);

// korven's run on a module the survey found something to remove from, if
// what has its name now is the very file surveyed (same device and inode,
// no link followed); anything else is skipped. A file that is the same but
// changed since is surveyed again first. The outcome comes back in
// `record.applied` and `record.applyReason`.
Check ApplyFile(const Check& surveyed, bool shrink);

std::string PackCheck(const Check& check);
bool UnpackCheck(std::string_view bytes, Check& check);

// What a worker is asked: to survey a batch of files, or to apply korven's
// change to one surveyed module.
struct Request {
    enum class Purpose { Survey, Apply } purpose = Purpose::Survey;
    bool shrink = false;
    std::vector<std::string> paths;  // Survey
    Check surveyed;                  // Apply
};
std::string PackRequest(const Request& request);
bool UnpackRequest(std::string_view bytes, Request& request);

// Messages on a pipe: an 8-byte length, then the bytes. ReadMessage is
// false at the end of the pipe or when a message is cut off.
bool WriteMessage(int fd, std::string_view bytes);
bool ReadMessage(int fd, std::string& bytes);

// Messages read from a pipe in large pieces: Fill takes in what is there
// (false at the end of the pipe), Next hands out each whole message.
class Inbox {
public:
    bool Fill(int fd);
    bool Next(std::string& message);

private:
    std::string bytes_;
    std::size_t used_ = 0;
};

// A worker's life: requests in, one answer per file out, each as soon as it
// is known, until the requests end. A check that takes longer than this is
// ended with SIGALRM.
constexpr unsigned kCheckSeconds = 60;
int Worker(int requests, int answers);

}  // namespace korven::survey
