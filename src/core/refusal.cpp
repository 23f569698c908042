/*
 * Both refusals print one console line, then end the program with kRefused.
 */
#include "core/refusal.h"

#include "platform/console.h"
#include "platform/fatal.h"
#include "core/exit_status.h"

namespace korven {

void RefuseModule(const char* reason) {
    console::Write("Can't handle this module: ");
    console::Write(reason);
    console::Write("; it is left as it was");
    console::LineEnd();
    // Must not return, since RefuseModule is declared noreturn, so the message is written first.
    fatal::EndProgram(status::kRefused, reason);
}

}  // namespace korven

namespace korven {

void RefuseChangedModule() { RefuseModule("it changed while KORVEN worked on it"); }

}  // namespace korven
