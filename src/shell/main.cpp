#include "platform/fatal.h"
#include "platform/terminal.h"
#include "shell/driver.h"

int main(int argc, char** argv) {
    try {
        return korven::RunDriver(argc, argv);
    } catch (const korven::fatal::ProgramEnded& ended) {
        // Ctrl-C left the terminal and the module as they should be; ending
        // by the signal itself tells a shell to stop the loop it runs in.
        if (ended.status == korven::fatal::kUserBreak) korven::terminal::EndByInterrupt();
        return ended.status;
    }
}
