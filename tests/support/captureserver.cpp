/*
 * Runs a Python SMTP test server as a child process and reads what it captured. A temporary spool
 * folder, removed on destruction, holds the server's port file and its numbered message files. The
 * constructor builds the command line from Settings, waits for the port file and keeps the port.
 * count, message and envelope then read the .env and .eml files that the server wrote. arguments
 * reads spool_ while process_ is being initialised, so it relies on spool_ being declared, and
 * thus constructed, first.
 */
#include "support/captureserver.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/testca.h"

namespace lembrix::testsupport {

namespace fs = std::filesystem;

CaptureServer::Folder::Folder() {
    std::string pattern = (fs::temp_directory_path() / "lembrix-capture-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so afterwards pattern holds the created
    // folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

CaptureServer::Folder::~Folder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ignored);
}

CaptureServer::CaptureServer(const Settings& settings) : process_(arguments(settings)) {
    const fs::path portFile = spool_.path() / "port";
    if (!process_.waitForFile(portFile.string())) {
        // The child's output goes into the exception so that a failed start can be diagnosed.
        throw std::runtime_error("SMTP test server did not start: " + process_.output());
    }
    // stoi skips leading blanks and stops at a trailing newline, and it throws on text that is not
    // a number. Converting back gives a port string with no whitespace.
    port_ = std::to_string(std::stoi(readFileBytes(portFile)));
}

CaptureServer::~CaptureServer() = default;

int CaptureServer::count() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(spool_.path())) {
        // Only .env files are counted.
        count += entry.path().extension() == ".env" ? 1 : 0;
    }
    return count;
}

fs::path CaptureServer::messageFile(int number) const {
    return spoolFile(number, ".eml");
}

std::string CaptureServer::message(int number) const {
    return readFileBytes(messageFile(number));
}

std::vector<std::string> CaptureServer::envelope(int number, const std::string& key) const {
    std::vector<std::string> values;
    std::istringstream lines(readFileBytes(spoolFile(number, ".env")));
    for (std::string line; std::getline(lines, line);) {
        // An envelope file holds key=value lines. Every line with the key is returned in file
        // order, so a repeated key such as one per recipient yields several values.
        if (line.starts_with(key + "=")) {
            values.push_back(line.substr(key.size() + 1));
        }
    }
    return values;
}

std::vector<std::string> CaptureServer::arguments(const Settings& settings) const {
    std::vector<std::string> argv{
        "/usr/bin/python3", LEMBRIX_SOURCE_DIR "/tests/support/smtp_server.py",
        "--mode",           settings.mode,
        "--spool",          spool_.path().string(),
        "--user",           settings.user,
        "--password",       settings.password,
        "--port-file",      (spool_.path() / "port").string()};
    if (settings.identity != nullptr) {
        argv.insert(argv.end(),
                    {"--cert", settings.identity->certFile, "--key", settings.identity->keyFile});
    }
    if (!settings.mechanisms.empty()) {
        argv.insert(argv.end(), {"--mechanisms", settings.mechanisms});
    }
    if (!settings.oauthToken.empty()) {
        argv.insert(argv.end(), {"--oauth-token", settings.oauthToken});
    }
    if (settings.pipelining) {
        argv.emplace_back("--pipelining");
    }
    if (settings.closeAfter > 0) {
        argv.insert(argv.end(), {"--close-after", std::to_string(settings.closeAfter)});
    }
    if (settings.refuseStartTls) {
        argv.emplace_back("--refuse-starttls");
    }
    if (settings.holdData.count() > 0) {
        // std::to_string of a double prints six decimals, so a count of 2500 goes out as
        // "2.500000".
        argv.insert(argv.end(),
                    {"--hold-data", std::to_string(settings.holdData.count() / 1000.0)});
    }
    if (settings.queueIds) {
        argv.emplace_back("--queue-ids");
    }
    for (const std::string& address : settings.refused) {
        argv.insert(argv.end(), {"--refuse", address});
    }
    for (const Settings::Throttle& throttle : settings.throttled) {
        argv.insert(argv.end(), {throttle.atData ? "--throttle-data" : "--throttle",
                                 throttle.address, std::to_string(throttle.times), throttle.reply});
    }
    return argv;
}

fs::path CaptureServer::spoolFile(int number, const char* extension) const {
    // The server numbers its files from 0001.
    std::string name = std::to_string(number);
    // Zeros pad the number to four digits, so 7 becomes "0007". A number of four or more digits
    // gets no padding.
    name.insert(0, name.size() < 4 ? 4 - name.size() : 0, '0');
    return spool_.path() / (name + extension);
}

}  // namespace lembrix::testsupport
