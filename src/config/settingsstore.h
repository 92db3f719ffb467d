#pragma once

// Loading and saving all settings of the window: the file ERP.INI for everything but the two
// passwords, the credential store for those. When no store is reachable the passwords live for
// the session only, and nothing is written to the file in their place. Each password's entry is
// keyed by what it opens; an entry under the single key of earlier versions is read when the
// keyed one is missing, and moved to the keyed one on the next save.

#include <string>
#include <vector>

#include "config/credentialstore.h"
#include "config/settings.h"

namespace lembrix::config {

class SettingsStore {
  public:
    SettingsStore(SettingsFile file, CredentialStore store);

    struct Loaded {
        Settings settings;
        std::vector<std::string> notices;  // log lines for the operator (never a secret)
    };

    // The file's settings with the two passwords from the store; the SMTP password falls back
    // to a plain SENHAEMAIL of the file when the store has none.
    [[nodiscard]] Loaded load();

    // Writes the passwords to the store and then the file; the file's plain SENHAEMAIL is
    // removed once the store holds the password. Throws lembrix::Error when the file cannot be
    // written. Returns log lines for the operator.
    std::vector<std::string> save(const Settings& settings);

    // True once the store was found unreachable: the passwords are not kept after this session.
    [[nodiscard]] bool sessionOnlyPasswords() const { return sessionOnly_; }

    [[nodiscard]] const SettingsFile& file() const { return file_; }
    [[nodiscard]] const CredentialStore& credentials() const { return store_; }

  private:
    [[nodiscard]] std::string unavailableNotice(const std::string& reason) const;
    // The keyed entry, or the old single one when the keyed one is missing; `fromOld` tells
    // which answered.
    [[nodiscard]] CredentialStore::ReadResult readEntry(const std::string& key, const char* oldKey,
                                                        bool& fromOld) const;

    SettingsFile file_;
    CredentialStore store_;
    bool sessionOnly_ = false;
    // The passwords came from the old single entries, to be removed once moved.
    bool oldSmtpEntry_ = false;
    bool oldDatabaseEntry_ = false;
};

}  // namespace lembrix::config
