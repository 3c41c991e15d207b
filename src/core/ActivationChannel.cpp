/*
 * Carries a one-line request and reply between two copies of the agent over a local socket. The
 * running copy's listen() answers a matching request and emits onActivationRequested;
 * requestActivation() in the later copy connects, sends the line and blocks until the reply or a
 * time-out. Both ends take the socket name from nameFor, so they must be given the same settings
 * folder to meet.
 */
#include "core/ActivationChannel.h"

#include "common/Vantorell.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace vantorell {

namespace {
const QByteArray Request = "show\n";
const QByteArray Answer = "ok\n";
}  // namespace

ActivationChannel::ActivationChannel(QObject *parent) : QObject(parent) {}

ActivationChannel::~ActivationChannel() { close(); }

QString ActivationChannel::nameFor(const std::string &settingsFolder) {
    // Socket paths are short; a digest of the folder keeps the name short and unique.
    const QString folder = QDir::cleanPath(QDir(QString::fromStdString(settingsFolder)).absolutePath());
    // 24 hex digits keep 96 bits of the digest.
    const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return "vantorell-agent-" + QString::fromLatin1(digest);
}

bool ActivationChannel::listen(const std::string &settingsFolder) {
    close();
    const QString name = nameFor(settingsFolder);
    server_ = std::make_unique<QLocalServer>();
    // Has to be set before listen(), which creates the socket with these access rights.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        // Only the lock holder gets here, so a socket in the way is a stale one.
        QLocalServer::removeServer(name);
        if (!server_->listen(name)) {
            logf("Cannot listen for other copies of the agent: {}", server_->errorString().toStdString());
            server_.reset();
            return false;
        }
    }
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QLocalSocket *socket = server_ ? server_->nextPendingConnection() : nullptr) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // A read may deliver only part of a line; the handler then waits for the next
                // readyRead.
                if (!socket->canReadLine()) return;
                const QByteArray line = socket->readLine(64);
                if (line != Request) {
                    socket->disconnectFromServer();
                    return;
                }
                socket->write(Answer);
                // The reply is sent before the signal is emitted, so the other copy does not wait
                // for the slots to finish.
                socket->flush();
                socket->disconnectFromServer();
                log("Another copy of the agent was started: showing the window");
                emit onActivationRequested();
            });
        }
    });
    return true;
}

void ActivationChannel::close() {
    if (!server_) return;
    server_->close();
    server_.reset();
}

bool ActivationChannel::requestActivation(const std::string &settingsFolder, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(nameFor(settingsFolder));
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(Request);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The reply can also arrive in pieces.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    return socket.readLine(64) == Answer;
}

}  // namespace vantorell
