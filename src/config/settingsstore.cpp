/*
 * Joins the settings file and the credential store. Load reads the file first, then fills the two
 * passwords from store entries keyed by account and database, falling back to the older single
 * entries. Save writes both passwords to the store before it writes the file. Once the store
 * proves unavailable, sessionOnly_ stays set for the object's life: the passwords then live only
 * in memory, and each failure adds a notice saying why. The old-entry flags that load sets decide
 * whether save deletes those older entries.
 */
#include "config/settingsstore.h"

namespace lembrix::config {

SettingsStore::SettingsStore(SettingsFile file, CredentialStore store)
    : file_(std::move(file)), store_(std::move(store)) {}

std::string SettingsStore::unavailableNotice(const std::string& reason) const {
    std::string line = "Cofre de senhas indisponível";
    if (!reason.empty()) {
        line += " (" + reason + ")";
    }
    return line + ": as senhas valem somente nesta sessão e não são gravadas.";
}

// Falls back to oldKey only on NotFound, so a keyed entry, once written, hides the old one.
// fromOld is true only when the old entry actually read Ok.
CredentialStore::ReadResult SettingsStore::readEntry(const std::string& key, const char* oldKey,
                                                     bool& fromOld) const {
    fromOld = false;
    auto result = store_.read(key);
    if (result.status == CredentialStore::Status::NotFound) {
        result = store_.read(oldKey);
        fromOld = result.status == CredentialStore::Status::Ok;
    }
    return result;
}

SettingsStore::Loaded SettingsStore::load() {
    Loaded loaded{file_.load(), {}};
    Settings& s = loaded.settings;

    // The keys are built from the user and host the file just gave, so changing them in the window
    // points a save at a new entry.
    const auto smtp = readEntry(CredentialStore::smtpPasswordKey(s.usuarioEmail, s.hostEmail),
                                CredentialStore::kSmtpPasswordKey, oldSmtpEntry_);
    if (smtp.status == CredentialStore::Status::Ok) {
        s.senhaEmail = smtp.secret;
    }
    // Otherwise the plain SENHAEMAIL of the file, if any, stays as the password.

    if (smtp.status != CredentialStore::Status::Unavailable) {
        const auto database =
            readEntry(CredentialStore::databasePasswordKey(s.host, s.porta, s.banco),
                      CredentialStore::kDatabasePasswordKey, oldDatabaseEntry_);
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
        const auto smtp = store_.write(
            CredentialStore::smtpPasswordKey(settings.usuarioEmail, settings.hostEmail),
            settings.senhaEmail);
        // The database write runs only after the SMTP write succeeds; otherwise the SMTP result
        // stands in, so its error is the one the notice reports.
        const auto database = smtp.status == CredentialStore::Status::Ok
                                  ? store_.write(CredentialStore::databasePasswordKey(
                                                     settings.host, settings.porta, settings.banco),
                                                 settings.senhaBanco)
                                  : smtp;
        stored = database.status == CredentialStore::Status::Ok;
        // Moved: the old single entries go once the keyed ones hold the passwords.
        if (stored && oldSmtpEntry_ &&
            store_.remove(CredentialStore::kSmtpPasswordKey).status ==
                CredentialStore::Status::Ok) {
            oldSmtpEntry_ = false;
        }
        if (stored && oldDatabaseEntry_ &&
            store_.remove(CredentialStore::kDatabasePasswordKey).status ==
                CredentialStore::Status::Ok) {
            oldDatabaseEntry_ = false;
        }
        if (!stored) {
            sessionOnly_ = true;
            notices.push_back(unavailableNotice(database.error));
        }
    }
    // The file is written even when the store failed. Keep then leaves any plain SENHAEMAIL line
    // in place, so a password that only the file held is not lost.
    file_.save(settings, stored ? PlainSmtpPassword::Remove : PlainSmtpPassword::Keep);
    return notices;
}

}  // namespace lembrix::config
