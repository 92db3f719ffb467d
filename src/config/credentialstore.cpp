/*
 * Wraps the platform credential store's jobs into calls that block until the store answers, all
 * under one service name. Each of read, write and remove builds a job with the insecure fallback
 * turned off, sets the key and hands the job to runJob, which waits in a local event loop for the
 * finished signal. statusOf folds the store's error codes into three statuses, and errorText gives
 * the caller a Portuguese sentence followed by the store's own words. The two static helpers build
 * entry keys from the older key names plus what the password opens.
 */
#include "config/credentialstore.h"

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QString>

namespace lembrix::config {

namespace {

// Starts the job and waits for its finished signal.
void runJob(QKeychain::Job& job) {
    // The job lives on the caller's stack, so it must not delete itself once it finishes.
    job.setAutoDelete(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    // A job that finished inside start() has already fired its signal, so entering the loop then
    // would wait forever.
    if (!finished) {
        // Input events are held back while waiting, so the operator cannot act on the screen in
        // the middle of a call.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

CredentialStore::Status statusOf(const QKeychain::Job& job) {
    switch (job.error()) {
        case QKeychain::NoError:
            return CredentialStore::Status::Ok;
        case QKeychain::EntryNotFound:
            return CredentialStore::Status::NotFound;
        // Every other error code, including a denied access or a missing backend, counts as
        // Unavailable.
        default:
            return CredentialStore::Status::Unavailable;
    }
}

// The store's reason in the operator's words first, its own words after them.
std::string errorText(const QKeychain::Job& job) {
    std::string sentence;
    switch (job.error()) {
        case QKeychain::AccessDeniedByUser:
            sentence = "o acesso ao cofre de senhas foi negado na confirmação pedida ao usuário";
            break;
        case QKeychain::AccessDenied:
            sentence =
                "o cofre de senhas está bloqueado ou negou o acesso: desbloqueie-o (entrando na "
                "sessão da área de trabalho) e tente de novo";
            break;
        case QKeychain::NoBackendAvailable:
            sentence =
                "não há cofre de senhas nesta sessão (sem sessão da área de trabalho ou sem o "
                "serviço de segredos)";
            break;
        case QKeychain::CouldNotDeleteEntry:
            sentence = "o cofre de senhas não apagou a senha";
            break;
        case QKeychain::NotImplemented:
            sentence = "o cofre de senhas não oferece esta operação";
            break;
        default:
            sentence =
                "o cofre de senhas recusou o pedido (se estiver bloqueado, desbloqueie-o e tente "
                "de novo)";
            break;
    }
    const std::string original = job.errorString().toStdString();
    // With an empty store message only the sentence is returned; otherwise it reads "sentence —
    // store text".
    return original.empty() ? sentence : sentence + " — " + original;
}

}  // namespace

CredentialStore::CredentialStore(std::string service) : service_(std::move(service)) {}

std::string CredentialStore::smtpPasswordKey(const std::string& user, const std::string& host) {
    // For example, smtpPasswordKey("u", "h") gives "smtp-password:u@h".
    return std::string(kSmtpPasswordKey) + ":" + user + "@" + host;
}

std::string CredentialStore::databasePasswordKey(const std::string& host, const std::string& port,
                                                 const std::string& database) {
    // For example, databasePasswordKey("h", "5432", "db") gives "database-password:h:5432/db".
    return std::string(kDatabasePasswordKey) + ":" + host + ":" + port + "/" + database;
}

CredentialStore::ReadResult CredentialStore::read(const std::string& key) const {
    QKeychain::ReadPasswordJob job(QString::fromStdString(service_));
    // With no fallback, a missing store makes the job fail and the result Unavailable.
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(key));
    runJob(job);
    ReadResult result;
    result.status = statusOf(job);
    if (result.status == Status::Ok) {
        result.secret = job.textData().toStdString();
    } else if (result.status == Status::Unavailable) {
        result.error = errorText(job);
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
        result.error = errorText(job);
    }
    return result;
}

CredentialStore::WriteResult CredentialStore::remove(const std::string& key) const {
    QKeychain::DeletePasswordJob job(QString::fromStdString(service_));
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(key));
    runJob(job);
    WriteResult result{statusOf(job), {}};
    // A NotFound from the store passes through unchanged and gets no error text.
    if (result.status == Status::Unavailable) {
        result.error = errorText(job);
    }
    return result;
}

}  // namespace lembrix::config
