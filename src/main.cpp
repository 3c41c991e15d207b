// The agent's entry point. The start-up controller takes over from here.
#include "common/Vantorell.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    vantorell::log("Vantorell Agent starting");
    return 0;
}
