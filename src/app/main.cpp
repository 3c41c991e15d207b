// The agent's entry point: the start-up controller takes over from here.
#include "app/FullAgentController.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    int status = 0;
    {
        vantorell::FullAgentController controller(argc, argv);
        status = controller.run();
    }
    // The controller took its parts with it. What is still process-wide
    // (settings, folders, the log) has nothing left to do at exit.
    std::fflush(nullptr);
    std::_Exit(status);
}
