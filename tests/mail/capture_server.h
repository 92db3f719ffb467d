#pragma once

// The aiosmtpd capture server (tests/support/smtp_server.py) in one mode, on a free loopback
// port, with its spool in a throw-away folder; stopped by its own pid when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/testca.h"

namespace lembrix::testing {

class CaptureServer {
  public:
    static constexpr const char* kUser = "cobranca@padaria.test";
    static constexpr const char* kPassword = "s3nha+de=teste";

    // mode: "plain", "starttls" or "tls"; the TLS modes present ca's localhost certificate.
    CaptureServer(const std::string& mode, testsupport::TestCa& ca)
        : process_(arguments(mode, ca)) {
        const std::filesystem::path portFile = spool_.path() / "port";
        if (!process_.waitForFile(portFile.string())) {
            throw std::runtime_error("SMTP test server did not start: " + process_.output());
        }
        port_ = std::to_string(std::stoi(readFile(portFile)));
    }
    ~CaptureServer() = default;
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    [[nodiscard]] const std::string& port() const { return port_; }

    // Messages delivered so far.
    [[nodiscard]] int count() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(spool_.path())) {
            count += entry.path().extension() == ".env" ? 1 : 0;
        }
        return count;
    }
    // Message number (from 1) as the server stored it: the data after dot-unstuffing.
    [[nodiscard]] std::string message(int number) const {
        return readFile(spool_.path() / (name(number) + ".eml"));
    }
    // The values of one envelope key ("mail_from", "rcpt", "login", "tls", ...), in order.
    [[nodiscard]] std::vector<std::string> envelope(int number, const std::string& key) const {
        std::vector<std::string> values;
        std::istringstream lines(readFile(spool_.path() / (name(number) + ".env")));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(key + "=")) {
                values.push_back(line.substr(key.size() + 1));
            }
        }
        return values;
    }

  private:
    // A fresh folder, removed with everything in it.
    class Folder {
      public:
        Folder() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "lembrix-capture-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("cannot create a temporary folder");
            }
            path_ = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        [[nodiscard]] const std::filesystem::path& path() const { return path_; }

      private:
        std::filesystem::path path_;
    };

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    static std::string name(int number) {
        std::string text = std::to_string(number);
        return std::string(4 - text.size(), '0') + text;
    }

    std::vector<std::string> arguments(const std::string& mode, testsupport::TestCa& ca) const {
        const testsupport::TlsIdentity& identity = ca.localhost();
        return {"/usr/bin/python3",
                LEMBRIX_SOURCE_DIR "/tests/support/smtp_server.py",
                "--mode",
                mode,
                "--cert",
                identity.certFile,
                "--key",
                identity.keyFile,
                "--spool",
                spool_.path().string(),
                "--user",
                kUser,
                "--password",
                kPassword,
                "--port-file",
                (spool_.path() / "port").string()};
    }

    Folder spool_;  // removed after the server has stopped
    testsupport::ChildProcess process_;
    std::string port_;
};

}  // namespace lembrix::testing
