#pragma once

// The platform's protected credential store (Secret Service, Credential Manager, Keychain),
// used synchronously. Error texts never contain a secret.

#include <string>

namespace lembrix::config {

class CredentialStore {
  public:
    enum class Status {
        Ok,
        NotFound,     // the store answered: no such entry
        Unavailable,  // no store could be reached, or it refused the request
    };

    struct ReadResult {
        Status status = Status::Unavailable;
        std::string secret;  // set when status is Ok
        // When status is Unavailable: why, in Portuguese, followed by the store's own words.
        std::string error;
    };

    struct WriteResult {
        Status status = Status::Unavailable;
        std::string error;
    };

    // The entries of this program: its service name and the two entry keys of earlier
    // versions, one of each per account whatever they opened (read, and moved on save).
    static constexpr const char* kService = "Lembrix";
    static constexpr const char* kSmtpPasswordKey = "smtp-password";
    static constexpr const char* kDatabasePasswordKey = "database-password";

    // The keys of the entries as they are kept now: by what the password opens, so that two
    // installations under one account keep their own passwords.
    [[nodiscard]] static std::string smtpPasswordKey(const std::string& user,
                                                     const std::string& host);
    [[nodiscard]] static std::string databasePasswordKey(const std::string& host,
                                                         const std::string& port,
                                                         const std::string& database);

    explicit CredentialStore(std::string service = kService);

    // Each call waits for the store's answer in a local event loop (needs the Qt application
    // object).
    [[nodiscard]] ReadResult read(const std::string& key) const;
    [[nodiscard]] WriteResult write(const std::string& key, const std::string& secret) const;
    // Ok also when there was nothing to remove (some stores cannot tell).
    [[nodiscard]] WriteResult remove(const std::string& key) const;

    [[nodiscard]] const std::string& service() const { return service_; }

  private:
    std::string service_;
};

}  // namespace lembrix::config
