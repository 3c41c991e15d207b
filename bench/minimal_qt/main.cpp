// The smallest Qt Widgets program that shows a window: the yardstick the
// start-up benchmark sets the agent beside. With VANTORELL_PRINT_WHEN_SHOWN
// set it prints "window shown" on the first pass of the event loop, as the
// agent does.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <iostream>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Minimal");
    window.setCentralWidget(new QLabel("Hello"));
    window.resize(1024, 768);
    window.show();
    if (qEnvironmentVariableIsSet("VANTORELL_PRINT_WHEN_SHOWN"))
        QTimer::singleShot(0, [] { std::cout << "window shown" << std::endl; });
    return app.exec();
}
