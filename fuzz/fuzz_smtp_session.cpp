// A whole SMTP session against a server whose side is the fuzzed bytes. Input: an option byte
// (bit 0 credentials, so AUTH; bit 1 STARTTLS; bit 2 TLS from the first byte; bit 3 delivery
// status notifications; bit 4 the transaction pipelined, twice, the second time led by RSET;
// bit 5 the credentials are an OAuth 2.0 token), then the server's script: segments separated by
// 0xFF, the first sent on connecting and each next one when a line from the client has arrived; the
// server closes after the last. Inside a segment 0xFE n c stands for (n + 1) * 1024 bytes c, so
// that short inputs reach the bounds of a reply line and a whole reply.
//
// The client runs login (EHLO or HELO, STARTTLS, every AUTH mechanism offered), MAIL, RCPT,
// DATA and QUIT over a loopback socket; every line of the script also goes through the reply,
// enhanced-status and capability parsers, and through the reader of an OAuth error challenge
// (the line as JSON, and a 334 line's Base64 as the challenge). Nothing may fault or hang, and what
// the client keeps of a reply stays within its bounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzzcheck.h"
#include "smtp/jsonstrings.h"
#include "smtp/oauthchallenge.h"
#include "smtp/smtpclient.h"
#include "smtp/smtpreply.h"
#include "textutil/codecs.h"

using namespace lembrix;
using lembrix::fuzz::check;

namespace {

constexpr char kSegmentEnd = '\xFF';
constexpr char kRepeat = '\xFE';
// The script's bytes after expansion; beyond this a script is cut.
constexpr std::size_t kMaxScript = 3 * 1024 * 1024;
// The client's bound for each wait: tiny, so that a script that stops mid-reply costs little.
constexpr int kClientTimeoutMs = 20;
// The server gives up on a client that neither reads nor closes.
constexpr auto kServerPatience = std::chrono::seconds(5);

std::vector<std::string> segmentsOf(std::string_view script) {
    std::vector<std::string> segments(1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < script.size() && total < kMaxScript; ++i) {
        const char c = script[i];
        if (c == kSegmentEnd) {
            segments.emplace_back();
        } else if (c == kRepeat && i + 2 < script.size()) {
            const std::size_t count = (static_cast<unsigned char>(script[i + 1]) + 1) * 1024;
            segments.back().append(count, script[i + 2]);
            total += count;
            i += 2;
        } else {
            segments.back() += c;
            ++total;
        }
    }
    return segments;
}

// One listening socket on the loopback for the whole process.
class Listener {
  public:
    Listener() {
        handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        check(::bind(handle_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                  ::listen(handle_, 4) == 0 &&
                  ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
              "the loopback server listens");
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(handle_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] std::string port() const { return std::to_string(port_); }

    // Accepts one connection (or none within the patience) and plays the segments on it.
    void serve(const std::vector<std::string>& segments) const {
        pollfd waiting{handle_, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1) {
            return;
        }
        const int connection = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            return;
        }
        play(connection, segments);
        ::close(connection);
    }

  private:
    static void play(int connection, const std::vector<std::string>& segments) {
        std::string out = segments.front();
        std::size_t next = 1;
        std::size_t sent = 0;
        bool shut = false;
        const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
        char buffer[16384];
        while (std::chrono::steady_clock::now() < deadline) {
            if (sent == out.size() && next == segments.size() && !shut) {
                ::shutdown(connection, SHUT_WR);
                shut = true;
            }
            pollfd ready{connection, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)),
                         0};
            if (::poll(&ready, 1, 100) < 0) {
                return;
            }
            if ((ready.revents & POLLOUT) != 0) {
                const ssize_t count =
                    ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (count < 0 && errno != EAGAIN) {
                    return;
                }
                sent += count > 0 ? static_cast<std::size_t>(count) : 0;
            }
            if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
                if (count == 0 || (count < 0 && errno != EAGAIN)) {
                    return;  // the client closed
                }
                for (ssize_t i = 0; i < count; ++i) {
                    if (buffer[i] == '\n' && next < segments.size()) {
                        out += segments[next++];
                    }
                }
            }
        }
    }

    int handle_ = -1;
    int port_ = 0;
};

void checkBounds(const smtp::SmtpClient& client) {
    check(client.resultCode() >= 0 && client.resultCode() <= 999, "a reply code has three digits");
    std::size_t bytes = 0;
    for (const std::string& line : client.fullResult()) {
        check(line.size() <= static_cast<std::size_t>(smtp::SmtpClient::kMaxReplyLineLength),
              "a kept reply line is within its bound");
        bytes += line.size();
    }
    check(bytes <= smtp::SmtpClient::kMaxReplySize, "a kept reply is within its bound");
}

// The JSON reader's promises: a text it takes gives no more bytes than it holds (escapes only
// shrink), and within its member bound.
void checkJson(std::string_view text) {
    const auto members = smtp::jsonStringMembers(text);
    if (!members) {
        return;
    }
    check(text.size() <= smtp::kMaxJsonText, "a JSON text taken is within its bound");
    check(members->size() <= smtp::kMaxJsonMembers, "JSON members are within their bound");
    std::size_t bytes = 0;
    for (const smtp::JsonMember& member : *members) {
        bytes += member.name.size() + member.value.size();
    }
    check(bytes <= text.size(), "JSON members hold no more than the text", text);
}

// Every line of the script through the parsers a reply goes through.
void parseLines(const std::vector<std::string>& segments) {
    smtp::StringList lines;
    for (const std::string& segment : segments) {
        std::size_t start = 0;
        while (start < segment.size()) {
            std::size_t end = segment.find('\n', start);
            end = end == std::string::npos ? segment.size() : end;
            std::string line = segment.substr(start, end - start);
            if (line.ends_with('\r')) {
                line.pop_back();
            }
            lines.push_back(std::move(line));
            start = end + 1;
        }
    }
    smtp::ReplyCollector collector(smtp::SmtpClient::kMaxReplySize);
    for (const std::string& line : lines) {
        const int code = smtp::replyCodeOf(line);
        check(code >= 0 && code <= 999, "a reply code has three digits", line);
        const smtp::EnhancedStatus status = smtp::parseEnhancedStatus(line);
        if (status != smtp::EnhancedStatus{}) {
            check(status.code1 >= 1 && status.code1 <= 9 && status.code2 >= 0 &&
                      status.code2 <= 999 && status.code3 >= 0 && status.code3 <= 999,
                  "an enhanced status is a digit and two numbers of up to three digits", line);
        }
        (void)smtp::enhCodeString(status);
        (void)smtp::isContinuationLine(line);
        const auto step = collector.addLine(line);
        if (step != smtp::ReplyCollector::Step::More) {
            std::size_t kept = 0;
            for (const std::string& held : collector.lines()) {
                kept += held.size();
            }
            check(kept <= smtp::SmtpClient::kMaxReplySize, "a collected reply is within budget");
            collector = smtp::ReplyCollector(smtp::SmtpClient::kMaxReplySize);
        }
    }
    for (const std::string& line : lines) {
        checkJson(line);
        if (smtp::replyCodeOf(line) == 334) {
            checkJson(textutil::base64Decode(line.substr(std::min<std::size_t>(line.size(), 4))));
            if (const auto error = smtp::oauthChallengeOf(line)) {
                const std::string details = smtp::oauthChallengeDetails(*error);
                check(details.find_first_of("\r\n") == std::string::npos,
                      "an OAuth error's details are one line", details);
                // Three members, each a label and at most 203 characters of the server's.
                check(details.size() <= 3 * 220, "an OAuth error's details are bounded", details);
            }
        }
    }
    const smtp::StringList capabilities = smtp::capabilitiesOf(lines);
    for (const std::string_view name : {"AUTH", "SIZE", "STARTTLS", "DSN"}) {
        const std::string found = smtp::findCap(capabilities, name);
        check(found.empty() || found.size() >= name.size(), "a capability found holds its name",
              found);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Listener listener;
    fuzz::FuzzInput input(data, size);
    const std::uint8_t options = input.byte();
    const std::vector<std::string> segments = segmentsOf(input.rest());
    parseLines(segments);

    std::thread server([&] { listener.serve(segments); });
    {
        smtp::SmtpClient client;
        client.setTargetHost("127.0.0.1");
        client.setTargetPort(listener.port());
        client.setSystemName("client.test");
        client.setTimeout(kClientTimeoutMs);
        client.sock().setConnectionTimeout(kClientTimeoutMs * 4);
        if ((options & 1) != 0) {
            client.setUserName("user@example.com");
            client.setPassword("secret");
        }
        if ((options & 32) != 0) {
            client.setAuthMode(smtp::AuthMode::OAuth2);
        }
        client.setAutoTLS((options & 2) != 0);
        client.setFullSSL((options & 4) != 0);
        if ((options & 8) != 0) {
            client.setDeliveryStatusNotification(
                {smtp::DsnEvent::dsnSuccess, smtp::DsnEvent::dsnFailure});
        }

        const bool loggedIn = client.login();
        checkBounds(client);
        check(!client.tokenRefused() || (!loggedIn && (options & 32) != 0),
              "only a failed OAuth login refuses a token");
        check(!client.passwordsRefused() || (!loggedIn && (options & 32) == 0),
              "only a failed password login says passwords are refused");
        const smtp::StringList message = {"Subject: Lembrete", "", "Prezado cliente,", ".",
                                          "..linha",           ""};
        if (loggedIn && (options & 16) != 0) {
            const smtp::StringList recipients = {"customer@example.com", "other@example.com"};
            for (const bool resetFirst : {false, true}) {
                const bool taken = client.pipelinedTransaction("sender@example.com", 2048,
                                                               recipients, message, resetFirst);
                checkBounds(client);
                check(taken == (client.failedCommand() == smtp::SmtpClient::Command::None),
                      "a pipelined transaction names a failed command exactly when it fails");
                check(client.failedCommand() != smtp::SmtpClient::Command::Recipient ||
                          client.failedRecipient() < recipients.size(),
                      "a refused recipient is one of those sent");
            }
        } else if (loggedIn && client.mailFrom("sender@example.com", 2048)) {
            checkBounds(client);
            if (client.mailTo("customer@example.com")) {
                checkBounds(client);
                client.mailData(message);
                checkBounds(client);
            }
        }
        client.logout();
        checkBounds(client);
    }
    server.join();
    return 0;
}
