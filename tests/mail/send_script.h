#pragma once

// A scripted SMTP server playing one send of the mail component: the steps of a dialogue as the
// client's line and the server's answer, the message every case sends, and the client lines
// with the message data folded into one entry, so that tests compare whole transcripts.

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mail/mailer.h"
#include "mime/pinned_seams.h"
#include "support/scriptedserver.h"

namespace lembrix::mail::scripted {

using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;

inline constexpr const char* kSender = "sender@lembrix.test";
inline constexpr const char* kRecipient = "cliente@example.test";
inline constexpr int kReplyTimeout = 3000;
// Stands for the message lines between DATA and the end marker in the expected commands.
inline constexpr const char* kData = "<message data>";
// Stands for the octet count of the composed message.
inline constexpr const char* kSize = "<size>";

inline const std::string kGreeting = "220 server.test ready\r\n";
inline const std::string kEhlo = "250-server.test\r\n250 8BITMIME\r\n";
inline const std::string kOk = "250 2.0.0 ok\r\n";

// One step: the line the client must send (none for the greeting), then the server's answer.
// A client line of kData stands for the whole message and its end marker.
struct Exchange {
    std::optional<std::string> client;
    std::string server;
    bool startTls = false;  // the server starts TLS after its answer
};

inline const std::string kMailFrom = std::string("MAIL FROM:<") + kSender + ">";
inline const std::string kRcptTo = std::string("RCPT TO:<") + kRecipient + ">";
inline const Exchange kGreetingStep{{}, kGreeting};
inline const Exchange kEhloStep{"EHLO client.test", kEhlo};
inline const Exchange kDataStep{"DATA", "354 go ahead\r\n"};
inline const Exchange kQuitStep{"QUIT", "221 bye\r\n"};

// One message from greeting to QUIT, every step accepted.
inline std::vector<Exchange> deliveringScript() {
    return {
        kGreetingStep, kEhloStep,    {kMailFrom, kOk}, {kRcptTo, kOk},
        kDataStep,     {kData, kOk}, kQuitStep,
    };
}

// The message every case sends: one To recipient, a body with a line that needs dot-stuffing.
inline void fillMessage(Mailer& mailer) {
    testing::pinSeams(mailer.mimeMessage());
    mailer.setAttempts(1);
    mailer.setFrom(kSender);
    mailer.setFromName("Lembrix");
    mailer.setSubject("Lembrete de vencimento");
    mailer.addAddress(kRecipient);
    mailer.altBody() = {"Prezado cliente,", ".linha que comeca com ponto", "", "Obrigado."};
}

// The message a configuration composes, built on a second component (the seams are pinned).
inline std::string composedMessage(const std::function<void(Mailer&)>& configure) {
    Mailer twin;
    fillMessage(twin);
    configure(twin);
    twin.buildMimeMessage();
    std::ostringstream text;
    EXPECT_TRUE(twin.saveToStream(text));
    return text.str();
}

inline void expectCleared(const Mailer& mailer) {
    EXPECT_EQ(mailer.subject(), "");
    EXPECT_TRUE(mailer.altBody().empty());
    EXPECT_TRUE(mailer.mimeMessage().header().toList().empty());
    EXPECT_TRUE(mailer.mimeMessage().header().ccList().empty());
    EXPECT_TRUE(mailer.bcc().empty());
    EXPECT_TRUE(mailer.replyTo().empty());
    // The sender and the server settings stay.
    EXPECT_EQ(mailer.from(), kSender);
    EXPECT_FALSE(mailer.port().empty());
}

// The client lines with the message lines and the end marker folded into one kData entry (none
// after a DATA that is the last line the client sent).
inline Lines foldData(const Lines& lines, std::size_t dataLines) {
    Lines folded;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        folded.push_back(lines[i]);
        if (lines[i] == "DATA" && i + 1 < lines.size()) {
            folded.emplace_back(kData);
            i += dataLines + 1;
        }
    }
    return folded;
}

// The message as the server stored it: the data after DATA up to the end marker, unstuffed.
inline std::string receivedMessage(const std::string& received) {
    const std::size_t start = received.find("DATA\r\n");
    const std::size_t end = received.find("\r\n.\r\n", start);
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    const std::string stuffed = received.substr(start + 6, end + 2 - (start + 6));
    std::string message;
    bool lineStart = true;
    for (std::size_t i = 0; i < stuffed.size(); ++i) {
        if (!(lineStart && stuffed[i] == '.')) {
            message += stuffed[i];
        }
        lineStart = stuffed[i] == '\n';
    }
    return message;
}

// The number of lines of a text whose lines all end in CR LF.
inline std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Sets the server up to play script (then to wait for the client to close, or to close itself
// when serverCloses); returns the lines the client must send, with kData for the message and
// kSize replaced by its octet count.
inline Lines playScript(ScriptedServer& server, const std::vector<Exchange>& script,
                        const std::string& composed, bool serverCloses = false) {
    Lines expected;
    for (const Exchange& step : script) {
        if (step.client) {
            std::string line = *step.client;
            if (const std::size_t at = line.find(kSize); at != std::string::npos) {
                line.replace(at, std::string_view(kSize).size(), std::to_string(composed.size()));
            }
            const std::size_t lines = line == kData ? lineCount(composed) + 1 : 1;
            for (std::size_t i = 0; i < lines; ++i) {
                server.expectLine();
            }
            expected.push_back(std::move(line));
        }
        if (!step.server.empty()) {
            server.send(step.server);
        }
        if (step.startTls) {
            server.startTls();
        }
    }
    if (serverCloses) {
        server.close();
    } else {
        server.waitForClose();
    }
    return expected;
}

inline void connectTo(Mailer& mailer, const ScriptedServer& server) {
    mailer.setHost(server.host());
    mailer.setPort(server.portText());
    mailer.smtp().setSystemName("client.test");
    mailer.smtp().setTimeout(kReplyTimeout);
}

}  // namespace lembrix::mail::scripted
