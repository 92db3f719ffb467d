#pragma once

// A throw-away certificate authority for TLS tests, made with the `openssl` command in a fresh
// temporary folder that is removed again. Certificates are made on first request.

#include <map>
#include <string>
#include <vector>

namespace lembrix::testsupport {

// A server certificate (PEM, leaf only) and its private key (PEM, unencrypted).
struct TlsIdentity {
    std::string certFile;
    std::string keyFile;
};

class TestCa {
  public:
    // Makes the trusted CA (and the folder). Throws std::runtime_error when openssl fails.
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    [[nodiscard]] const std::string& folder() const { return folder_; }
    // The trusted CA certificate (PEM): hand it to the client as its CA file.
    [[nodiscard]] const std::string& caFile() const { return caFile_; }

    // Signed by the trusted CA for DNS:localhost, IP:127.0.0.1 and IP:::1.
    const TlsIdentity& localhost();
    // Signed by the trusted CA for IP:127.0.0.1 and IP:::1 only (no DNS name).
    const TlsIdentity& ipAddressOnly();
    // Signed by the trusted CA for DNS:wrong.example only.
    const TlsIdentity& wrongHost();
    // Self-signed, for DNS:localhost and IP:127.0.0.1.
    const TlsIdentity& selfSigned();
    // Signed by the trusted CA for localhost, but valid only in January 2020.
    const TlsIdentity& expired();
    // Signed by the trusted CA for localhost, valid only from January 2099.
    const TlsIdentity& notYetValid();
    // For localhost, signed by a second CA that the client does not trust.
    const TlsIdentity& untrustedCa();

  private:
    struct Authority {
        std::string dir;
        std::string cert;
        std::string key;
        std::string config;
    };

    Authority makeAuthority(const std::string& name);
    // Makes a key and a certificate signed by authority, with the subject alternative names
    // altNames; startDate/endDate as openssl takes them, empty for "now" and 2 days.
    const TlsIdentity& signedIdentity(const std::string& name, const Authority& authority,
                                      const std::string& altNames, const std::string& startDate,
                                      const std::string& endDate);
    void runOpenssl(const std::vector<std::string>& args) const;
    std::string writeFile(const std::string& name, const std::string& content) const;

    std::string folder_;
    std::string caFile_;
    std::string reqConfig_;
    Authority trusted_;
    Authority untrusted_;
    std::map<std::string, TlsIdentity> identities_;
};

}  // namespace lembrix::testsupport
