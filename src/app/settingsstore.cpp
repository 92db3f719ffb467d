/*
 * Loads settings from the file and lays the SMTP and database passwords from the credential store
 * over them. On save it writes both passwords back to the store before saving the file. Once the
 * store reports itself unavailable, or a write fails, sessionOnly_ stays set: later saves skip the
 * store, and a notice says the passwords last only for this session.
 */
#include "app/settingsstore.h"

namespace lembrix::app {

SettingsStore::SettingsStore(SettingsFile file, CredentialStore store)
    : file_(std::move(file)), store_(std::move(store)) {}

std::string SettingsStore::unavailableNotice(const std::string& reason) const {
    std::string line = "Cofre de senhas indisponível";
    if (!reason.empty()) {
        line += " (" + reason + ")";
    }
    return line + ": as senhas valem somente nesta sessão e não são gravadas.";
}

// The database password is read only when the SMTP read did not report Unavailable, so an
// unavailable store yields a single notice. Any status other than Ok or Unavailable keeps the
// file's value and adds no notice.
SettingsStore::Loaded SettingsStore::load() {
    Loaded loaded{file_.load(), {}};
    Settings& s = loaded.settings;

    const auto smtp = store_.read(CredentialStore::kSmtpPasswordKey);
    if (smtp.status == CredentialStore::Status::Ok) {
        s.senhaEmail = smtp.secret;
    }
    // Otherwise the plain SENHAEMAIL of the file, if any, stays as the password.

    if (smtp.status != CredentialStore::Status::Unavailable) {
        const auto database = store_.read(CredentialStore::kDatabasePasswordKey);
        if (database.status == CredentialStore::Status::Ok) {
            s.senhaBanco = database.secret;
        } else if (database.status == CredentialStore::Status::Unavailable) {
            sessionOnly_ = true;
            loaded.notices.push_back(unavailableNotice(database.error));
        }
    } else {
        sessionOnly_ = true;
        loaded.notices.push_back(unavailableNotice(smtp.error));
    }
    return loaded;
}

std::vector<std::string> SettingsStore::save(const Settings& settings) {
    std::vector<std::string> notices;
    bool stored = false;
    if (!sessionOnly_) {
        const auto smtp = store_.write(CredentialStore::kSmtpPasswordKey, settings.senhaEmail);
        // The database write runs only after the SMTP write returned Ok. Otherwise the SMTP result
        // stands for both, and its error goes into the notice.
        const auto database =
            smtp.status == CredentialStore::Status::Ok
                ? store_.write(CredentialStore::kDatabasePasswordKey, settings.senhaBanco)
                : smtp;
        stored = database.status == CredentialStore::Status::Ok;
        if (!stored) {
            sessionOnly_ = true;
            notices.push_back(unavailableNotice(database.error));
        }
    }
    // Remove is passed only when both writes returned Ok; in session-only mode, or after a failed
    // write, the file gets Keep.
    file_.save(settings, stored ? PlainSmtpPassword::Remove : PlainSmtpPassword::Keep);
    return notices;
}

}  // namespace lembrix::app
