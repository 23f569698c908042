#include "platform/fatal.h"
#include "shell/driver.h"

int main(int argc, char** argv) {
    try {
        korven::RunDriver(argc, argv);
    } catch (const korven::fatal::ProgramEnded& ended) {
        return ended.status;
    }
}
