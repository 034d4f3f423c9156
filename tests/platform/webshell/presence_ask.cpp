// A second start's question, as a process of its own: asks whoever holds APPLICATION_ID on the
// session bus to bring its window to the front for FOLDER.
//
//   presence_ask APPLICATION_ID FOLDER
//
// Exits 0 when the window was brought to the front, 1 when not, 2 for a malformed command line.
#include <cstdio>

#include "platform/webshell/session_presence.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: presence_ask APPLICATION_ID FOLDER\n", stderr);
        return 2;
    }
    return quistal::webshell::ask_running_instance_to_present(argv[1], argv[2]) ? 0 : 1;
}
