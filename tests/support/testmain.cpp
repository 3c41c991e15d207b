// Shared main of the test programs: a Qt application object (widgets only in
// the GUI tests), offscreen when there is no display.
#include "testutil.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <cstdlib>
#ifdef VANTORELL_TEST_GUI
#include <QApplication>
#endif

int main(int argc, char **argv) {
    // ctest's discovery runs the binary without the test's environment.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The secret store's module sits beside the agent, not beside the tests.
    const QByteArray module = (testutil::binaryDir() + "/src/vantorell-keychain.so").toLocal8Bit();
    setenv("VANTORELL_KEYCHAIN_MODULE", module.constData(), 0);
    ::testing::InitGoogleMock(&argc, argv);
#ifdef VANTORELL_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
