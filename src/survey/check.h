// The survey's look at one file, made in a worker process: exactly the
// decision korven would make, made without changing anything.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "survey/record.h"

namespace korven::survey {

enum class Kind { Module, NotModule, Unreadable };

struct Check {
    Kind kind = Kind::Module;
    files::Identity identity;  // of the file as it was read
    Record record;            // for a module or an unreadable file
};

// Opens the file for reading alone, picks its format as korven would and
// runs that format's handler in a dry run, catching every way it ends.
Check CheckFile(const std::string& path);

std::string PackCheck(const Check& check);
bool UnpackCheck(std::string_view bytes, Check& check);

// Messages on a pipe: an 8-byte length, then the bytes. ReadMessage is
// false at the end of the pipe or when a message is cut off.
bool WriteMessage(int fd, std::string_view bytes);
bool ReadMessage(int fd, std::string& bytes);

// A worker's life: a path in, its check out, until the requests end. A
// check that takes longer than this is ended with SIGALRM.
constexpr unsigned kCheckSeconds = 60;
int Worker(int requests, int answers);

}  // namespace korven::survey
