// Exit statuses of the expected ways out. Fatal errors exit with their code
// (100 short read, 101 short write, else the system's error number), a user
// break with 255, and a signal that ends the program with that signal.
#pragma once

namespace korven::status {

constexpr int kDone = 0;
constexpr int kFileProblem = 1;  // can't open, can't recognize, temporary file, rename
constexpr int kUsage = 2;        // not exactly one argument
constexpr int kRefused = 3;      // a module KORVEN cannot handle safely, left unchanged

}  // namespace korven::status
