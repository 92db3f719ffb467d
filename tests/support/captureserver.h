#pragma once

// The aiosmtpd capture server (tests/support/smtp_server.py) on a free loopback port, with its
// spool in a throw-away folder; stopped by its own pid when the object goes. Each delivered
// message is kept as it arrived (after dot-unstuffing) with its envelope beside it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/childprocess.h"

namespace lembrix::testsupport {

struct TlsIdentity;

class CaptureServer {
  public:
    struct Settings {
        std::string mode = "plain";  // "plain", "starttls" or "tls" (TLS from the first byte)
        std::string user;            // the only login the server accepts
        std::string password;
        // AUTH mechanisms offered, comma-separated, of PLAIN, LOGIN, CRAM-MD5, XOAUTH2 and
        // OAUTHBEARER; "" the first three.
        std::string mechanisms;
        // The only access token XOAUTH2 and OAUTHBEARER take (for user); a wrong one gets the
        // mechanism's error challenge, then 535 5.7.8 after the client's error response.
        std::string oauthToken;
        std::vector<std::string> refused;  // recipients answered with 550
        // The first `times` RCPT TO for address get `reply` (with atData, the end of the data
        // of the first `times` messages to address: a provider's sending limit); the server
        // closes the connection after a 421.
        struct Throttle {
            std::string address;
            int times = 1;
            std::string reply;
            bool atData = false;
        };
        std::vector<Throttle> throttled;
        bool pipelining = false;      // PIPELINING offered
        bool refuseStartTls = false;  // STARTTLS offered and answered with 454 4.7.0
        int closeAfter = 0;           // a connection is closed after this many messages; 0 never
        const TlsIdentity* identity = nullptr;  // the certificate of the TLS modes
        // Each message's reply ends with a queue id of its own ("250 2.0.0 Ok: queued as ID"),
        // kept as the envelope key "queue_id".
        bool queueIds = false;
        // Each message is stored, then the reply to its data held back this long.
        std::chrono::milliseconds holdData{0};
    };

    // Throws std::runtime_error when the server does not start.
    explicit CaptureServer(const Settings& settings);
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    [[nodiscard]] const std::string& port() const { return port_; }

    // Messages delivered so far.
    [[nodiscard]] int count() const;
    // Where message number (from 1) is stored.
    [[nodiscard]] std::filesystem::path messageFile(int number) const;
    // Message number (from 1) as the server stored it.
    [[nodiscard]] std::string message(int number) const;
    // The values of one envelope key ("mail_from", "rcpt", "mail_option", "login",
    // "mechanism", "tls", "peer": the client's port; after OAUTHBEARER "oauth_host" and
    // "oauth_port", as the client named them; "queue_id" with queueIds), in order.
    [[nodiscard]] std::vector<std::string> envelope(int number, const std::string& key) const;

  private:
    // A fresh folder, removed with everything in it.
    class Folder {
      public:
        Folder();
        ~Folder();
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        [[nodiscard]] const std::filesystem::path& path() const { return path_; }

      private:
        std::filesystem::path path_;
    };

    [[nodiscard]] std::vector<std::string> arguments(const Settings& settings) const;
    [[nodiscard]] std::filesystem::path spoolFile(int number, const char* extension) const;

    Folder spool_;  // removed after the server has stopped
    ChildProcess process_;
    std::string port_;
};

}  // namespace lembrix::testsupport
