#pragma once
// The application object. It lives on in the tray with no window, shows the
// online or offline icon (see updateWindowIcon), offers every event it receives to the controller
// first, and hands a failure that escapes the event loop to the controller.
#include <QApplication>

#include <exception>
#include <functional>

namespace vantorell {

class Images;

class App : public QApplication {
    Q_OBJECT

public:
    // True: the event is consumed.
    using EventHandler = std::function<bool(QEvent *)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;

    App(int &argc, char **argv, EventHandler handler, FailureHandler onRuntimeFailure);

    bool notify(QObject *receiver, QEvent *event) override;
    // The online or offline icon from the pictures.
    void updateWindowIcon(const Images &pictures, bool online);

protected:
    bool event(QEvent *event) override;

private:
    EventHandler handler_;
    FailureHandler onRuntimeFailure_;
};

}  // namespace vantorell
