// korven-survey: what korven would do with every module of a collection,
// decided without changing anything, and with --apply the change itself.
#pragma once

namespace korven::survey {

// The whole program; returns its exit status.
int Main(int argc, char** argv);

}  // namespace korven::survey
