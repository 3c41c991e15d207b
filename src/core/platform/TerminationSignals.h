#pragma once
// The system's requests to end the process (SIGTERM, SIGINT, SIGHUP on Unix),
// turned into a Qt signal on the thread that made this object, so the agent
// ends the way Quit ends it rather than being cut off mid-write.
#include <QObject>

class QSocketNotifier;

namespace vantorell::platform {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    // One per process: installs the handlers, restored when it goes.
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // True when the handlers are in place.
    bool installed() const { return notifier_ != nullptr; }

signals:
    // `name` is the signal's name, "SIGTERM" say. A second request while the
    // first is handled comes again; the receiver decides what it means.
    void requested(const QString &name);

private:
    void onReadable();

    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace vantorell::platform
