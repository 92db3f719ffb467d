/*
 * Reads, writes and removes secrets in the platform keychain through QKeychain, each under the
 * service name given at construction and a key built by smtpPasswordKey or databasePasswordKey.
 * Every call builds one job, turns off the insecure fallback, runs the job to its end with runJob,
 * then turns the job's error into a Status with statusOf. The error text is kept only for
 * failures. The calls block the calling thread until the keychain answers.
 */
#include "app/credentialstore.h"

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QString>

namespace lembrix::app {

namespace {

// Starts the job and waits for its finished signal.
void runJob(QKeychain::Job& job) {
    // The job lives on the caller's stack, so it must not delete itself once it has finished.
    job.setAutoDelete(false);
    QEventLoop loop;
    bool finished = false;
    // The flag covers a job that finishes inside start(). Its finished signal has then already
    // fired, and exec() would wait for one that never comes.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished) {
        // Keys and clicks are not handled while the wait lasts, so the operator cannot act on the
        // window in the middle of a keychain call.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

// Only a missing entry gets its own status. Every other error, such as a refused access or a
// missing keychain service, counts as Unavailable.
CredentialStore::Status statusOf(const QKeychain::Job& job) {
    switch (job.error()) {
        case QKeychain::NoError:
            return CredentialStore::Status::Ok;
        case QKeychain::EntryNotFound:
            return CredentialStore::Status::NotFound;
        default:
            return CredentialStore::Status::Unavailable;
    }
}

}  // namespace

CredentialStore::CredentialStore(std::string service) : service_(std::move(service)) {}

std::string CredentialStore::smtpPasswordKey(const std::string& user, const std::string& host) {
    return std::string(kSmtpPasswordKey) + ":" + user + "@" + host;
}

std::string CredentialStore::databasePasswordKey(const std::string& host, const std::string& port,
                                                 const std::string& database) {
    return std::string(kDatabasePasswordKey) + ":" + host + ":" + port + "/" + database;
}

CredentialStore::ReadResult CredentialStore::read(const std::string& key) const {
    QKeychain::ReadPasswordJob job(QString::fromStdString(service_));
    // With the fallback off, a secret is never kept outside the keychain. When no keychain can be
    // used, the call fails as Unavailable.
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(key));
    runJob(job);
    ReadResult result;
    result.status = statusOf(job);
    if (result.status == Status::Ok) {
        // NotFound leaves both the secret and the error as default-constructed.
        result.secret = job.textData().toStdString();
    } else if (result.status == Status::Unavailable) {
        result.error = job.errorString().toStdString();
    }
    return result;
}

CredentialStore::WriteResult CredentialStore::write(const std::string& key,
                                                    const std::string& secret) const {
    QKeychain::WritePasswordJob job(QString::fromStdString(service_));
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(key));
    job.setTextData(QString::fromStdString(secret));
    runJob(job);
    WriteResult result{statusOf(job), {}};
    if (result.status != Status::Ok) {
        // A write has no "not found": any failure means the store did not take the secret.
        result.status = Status::Unavailable;
        result.error = job.errorString().toStdString();
    }
    return result;
}

CredentialStore::WriteResult CredentialStore::remove(const std::string& key) const {
    QKeychain::DeletePasswordJob job(QString::fromStdString(service_));
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(key));
    runJob(job);
    WriteResult result{statusOf(job), {}};
    // A key that was already absent stays NotFound, so the caller can tell it apart from a store
    // that failed.
    if (result.status == Status::Unavailable) {
        result.error = job.errorString().toStdString();
    }
    return result;
}

}  // namespace lembrix::app
