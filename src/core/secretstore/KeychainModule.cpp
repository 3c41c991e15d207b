// Built as its own loadable module; see KeychainModule.h.
#include "core/secretstore/KeychainModule.h"

#include <qt5keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include <string>

namespace {

using namespace vantorell::keychain;

// Any operation other than Read and Write becomes a delete. Only a write uses value, and a null
// one is stored as empty text.
QKeychain::Job *makeJob(int operation, const QString &service, const QString &key, const char *value) {
    QKeychain::Job *job;
    if (operation == Read) {
        job = new QKeychain::ReadPasswordJob(service);
    } else if (operation == Write) {
        auto *write = new QKeychain::WritePasswordJob(service);
        write->setTextData(QString::fromUtf8(value ? value : ""));
        job = write;
    } else {
        job = new QKeychain::DeletePasswordJob(service);
    }
    job->setKey(key);
    // The job deletes itself once it has finished, so the caller must not delete it.
    job->setAutoDelete(true);
    // Without a secret store the job fails rather than falling back to unencrypted storage.
    job->setInsecureFallback(false);
    return job;
}

}  // namespace

extern "C" Q_DECL_EXPORT void vantorell_keychain_run(int operation, const char *service, const char *key,
                                                     const char *value, int waitMs, Reply reply, void *context) {
    bool finished = false;
    int status = Failed;
    std::string errorText, data;
    QEventLoop loop;
    QKeychain::Job *job = makeJob(operation, QString::fromUtf8(service), QString::fromUtf8(key), value);
    // With loop as context the connection ends when loop is destroyed, so a job that answers after
    // the timeout cannot reach these dead locals.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *j) {
        finished = true;
        status = j->error() == QKeychain::NoError         ? Ok
                 : j->error() == QKeychain::EntryNotFound ? NotFound
                                                          : Failed;
        errorText = j->errorString().toStdString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(j)) data = read->textData().toStdString();
        loop.quit();
    });
    job->start();
    // Had the job finished inside start(), its quit() would have come before exec() and been lost,
    // costing the full waitMs.
    if (!finished) {
        QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!finished) {
        status = Failed;
        errorText = "no answer from the secret store";
    }
    // Both texts live in local strings, so the receiver must copy what it keeps.
    reply(context, status, errorText.c_str(), data.c_str());
}
