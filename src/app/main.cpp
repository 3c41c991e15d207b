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
    // The process-wide services outlive the application object; their
    // destructors have nothing left to do once the background is shut down.
    std::fflush(nullptr);
    std::_Exit(status);
}
