#pragma once
// The running agent's door for a second copy: the copy started while one
// runs cannot take the single-instance lock, so it asks the running one to
// bring its window forward instead of only saying it is already running.
// A local socket named after the settings folder, so two installations (or
// users) never reach each other's agent. GUI thread only.
#include <QObject>

#include <memory>
#include <string>

class QLocalServer;

namespace vantorell {

class ActivationChannel : public QObject {
    Q_OBJECT

public:
    explicit ActivationChannel(QObject *parent = nullptr);
    ~ActivationChannel() override;

    // The socket name for a settings folder.
    static QString nameFor(const std::string &settingsFolder);

    // Listens for later copies; call while holding the single-instance lock
    // (a socket left by an agent that ended without tidying up is replaced).
    // False when the socket cannot be made; the agent runs on without it.
    bool listen(const std::string &settingsFolder);
    void close();

    // From the second copy: asks the running agent to show its window. True
    // when it took the request within the time-out.
    static bool requestActivation(const std::string &settingsFolder, int timeoutMs = 2000);

signals:
    // Another copy asked for the window.
    void onActivationRequested();

private:
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace vantorell
