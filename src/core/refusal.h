// The one way a handler turns a module down: one line, the module left as
// it was, any temporary file removed, and a status of its own.
#pragma once

namespace korven {

// Writes "Can't handle this module: <reason>; it is left as it was".
[[noreturn]] void RefuseModule(const char* reason);

// The refusal when another program changed or replaced the module while
// this run worked on it: the newer module stays as it is.
[[noreturn]] void RefuseChangedModule();

}  // namespace korven
