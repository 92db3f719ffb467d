/*
 * Builds each SMTP client command as an SmtpCommand holding the wire line, the text a trace shows
 * for it and the step its reply answers. Plain commands go through visible, which copies the wire
 * line into the trace text. AUTH commands and responses that carry credentials instead set the
 * trace text to their keyword plus "****", or to "****" alone. mailFromCommand and rcptToCommand
 * insert the address unchanged, so addressProblem has to be checked first, and message lines go
 * through findLineWithLineBreak and dataPieces before DATA is sent.
 */
#include "smtp/smtpcommands.h"

#include <cstdio>
#include <string>

#include "textutil/codecs.h"

namespace lembrix::smtp {

namespace {

constexpr std::string_view kHidden = "****";

SmtpCommand visible(SmtpStep step, std::string line) {
    SmtpCommand command{std::move(line), {}, step};
    // The trace text is copied from the member after the move, not from the moved-from parameter.
    command.traceText = command.line;
    return command;
}

std::string hexByte(unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // High nibble first, upper-case digits: 10 gives "0A" and 255 gives "FF".
    return {kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

// The address as a failure text may show it: control characters written as \r, \n, \xNN.
std::string printableAddress(std::string_view address) {
    std::string result;
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            result += "\\r";
        } else if (c == '\n') {
            result += "\\n";
        } else if (byte < 32 || byte == 127) {
            // Tab becomes "\x09" and DEL becomes "\x7F"; bytes above 127 pass through unchanged.
            result += "\\x" + hexByte(byte);
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

SmtpCommand ehloCommand(std::string_view systemName) {
    return visible(SmtpStep::Ehlo, "EHLO " + std::string(systemName));
}

SmtpCommand heloCommand(std::string_view systemName) {
    return visible(SmtpStep::Ehlo, "HELO " + std::string(systemName));
}

SmtpCommand startTlsCommand() {
    return visible(SmtpStep::StartTls, "STARTTLS");
}
SmtpCommand dataCommand() {
    return visible(SmtpStep::Data, "DATA");
}
SmtpCommand endOfDataCommand() {
    return visible(SmtpStep::EndOfData, ".");
}
SmtpCommand quitCommand() {
    return visible(SmtpStep::Quit, "QUIT");
}
SmtpCommand rsetCommand() {
    return visible(SmtpStep::Reset, "RSET");
}

SmtpCommand authPlainCommand(std::string_view userName, std::string_view password) {
    std::string credentials;
    // The leading NUL stands for the empty authorization identity, so user "bob" and password "pw"
    // give NUL "bob" NUL "pw" before Base64.
    credentials += '\0';
    credentials += userName;
    credentials += '\0';
    credentials += password;
    return {"AUTH PLAIN " + textutil::base64Encode(credentials),
            "AUTH PLAIN " + std::string(kHidden), SmtpStep::Auth};
}

SmtpCommand authLoginCommand() {
    return visible(SmtpStep::Auth, "AUTH LOGIN");
}

SmtpCommand authResponse(std::string_view value) {
    return {textutil::base64Encode(value), std::string(kHidden), SmtpStep::Auth};
}

SmtpCommand authCramMd5Command() {
    return visible(SmtpStep::Auth, "AUTH CRAM-MD5");
}

SmtpCommand cramMd5Response(std::string_view userName, std::string_view password,
                            std::string_view challengeLine) {
    // Skips the reply code and separator ("334 "). A line of four bytes or fewer yields an empty
    // challenge, which is still hashed.
    const std::string challenge =
        textutil::base64Decode(challengeLine.size() > 4 ? challengeLine.substr(4) : "");
    // The password is the HMAC key and the challenge is the message; the digest is written as
    // lower-case hex.
    const std::string digest =
        textutil::bytesToHexLower(textutil::digestBytes(textutil::hmacMd5(challenge, password)));
    // Going through authResponse Base64-encodes the "user digest" text and traces it as "****".
    return authResponse(std::string(userName) + " " + digest);
}

SmtpCommand authXOAuth2Command(std::string_view userName, std::string_view accessToken) {
    const std::string payload = "user=" + std::string(userName) + "\x01" + "auth=Bearer " +
                                std::string(accessToken) + "\x01\x01";
    return {"AUTH XOAUTH2 " + textutil::base64Encode(payload),
            "AUTH XOAUTH2 " + std::string(kHidden), SmtpStep::Auth};
}

SmtpCommand authOAuthBearerCommand(std::string_view userName, std::string_view host,
                                   std::string_view port, std::string_view accessToken) {
    std::string payload = "n,";
    // An empty user name leaves out "a=", so the header becomes "n,,".
    if (!userName.empty()) {
        payload += "a=";
        for (const char c : userName) {
            // The user "a,b=c" is written "a=2Cb=3Dc".
            payload += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
        }
    }
    payload += ",";
    const std::string soh(1, '\x01');
    payload += soh + "host=" + std::string(host) + soh + "port=" + std::string(port) + soh +
               "auth=Bearer " + std::string(accessToken) + soh + soh;
    return {"AUTH OAUTHBEARER " + textutil::base64Encode(payload),
            "AUTH OAUTHBEARER " + std::string(kHidden), SmtpStep::Auth};
}

SmtpCommand oauthBearerErrorResponse() {
    return authResponse("\x01");
}

SmtpCommand xoauth2ErrorResponse() {
    // Base64 of an empty value is empty, so the line sent is empty.
    return authResponse("");
}

SmtpCommand authCancelCommand() {
    return visible(SmtpStep::Auth, "*");
}

SmtpCommand mailFromCommand(std::string_view address, std::int64_t size, bool declareSize,
                            DeliveryStatusNotification dsn) {
    std::string line = "MAIL FROM:<" + std::string(address) + ">";
    // A size of zero or below is never declared, even when declareSize is set.
    if (declareSize && size > 0) {
        line += " SIZE=" + std::to_string(size);
    }
    if (!dsn.empty()) {
        line += " RET=FULL";
    }
    return visible(SmtpStep::MailFrom, std::move(line));
}

SmtpCommand rcptToCommand(std::string_view address, DeliveryStatusNotification dsn) {
    std::string line = "RCPT TO:<" + std::string(address) + ">";
    if (!dsn.empty()) {
        std::string events;
        // Appends the keyword when the set holds the event, with a comma before every keyword but
        // the first.
        const auto add = [&events, dsn](DsnEvent event, std::string_view keyword) {
            if (dsn.contains(event)) {
                events += events.empty() ? "" : ",";
                events += keyword;
            }
        };
        add(DsnEvent::dsnSuccess, "SUCCESS");
        add(DsnEvent::dsnFailure, "FAILURE");
        add(DsnEvent::dsnDelay, "DELAY");
        // For example, {dsnFailure, dsnDelay} with "a@b" appends " NOTIFY=FAILURE,DELAY
        // ORCPT=rfc822;a@b".
        line += " NOTIFY=" + events + " ORCPT=rfc822;" + xtextEncode(address);
    }
    return visible(SmtpStep::Recipient, std::move(line));
}

std::string xtextEncode(std::string_view value) {
    std::string result;
    result.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // For example, "a+b c" becomes "a+2Bb+20c".
        if (byte < 33 || byte > 126 || c == '+' || c == '=') {
            result += '+';
            result += hexByte(byte);
        } else {
            result += c;
        }
    }
    return result;
}

std::string addressProblem(std::string_view address) {
    const char* reason = nullptr;
    // The scan stops at the first offending byte, so the reason names that byte's kind: for
    // "a\x01<b" it is the control character.
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n') {
            reason = "holds a line break";
        } else if (byte < 32 || byte == 127) {
            reason = "holds a control character";
        } else if (c == '<' || c == '>') {
            reason = "holds \"<\" or \">\"";
        } else if (byte > 127) {
            reason = "holds characters outside ASCII";
        } else {
            continue;
        }
        break;
    }
    if (reason == nullptr) {
        return {};
    }
    // The address is quoted in printable form, so the failure text holds no raw control
    // characters.
    return "Address refused, nothing sent: \"" + printableAddress(address) + "\" " + reason;
}

std::size_t findLineWithLineBreak(const StringList& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find_first_of("\r\n") != std::string::npos) {
            return i;
        }
    }
    return std::string::npos;
}

StringList dataPieces(const StringList& lines) {
    StringList pieces;
    std::string buffer;
    for (const std::string& original : lines) {
        // A line starting with '.' gets one more '.' so the server does not take it for the end
        // marker; an empty line is never stuffed.
        const bool stuffed = !original.empty() && original.front() == '.';
        const std::size_t length = original.size() + (stuffed ? 1 : 0);
        // The test leaves out the CR LF. A 1400-byte buffer and a 100-byte line give 1500, so the
        // buffer is closed first. An empty buffer is never closed, so a line of 1500 bytes or more
        // makes a piece of its own.
        if (!buffer.empty() && buffer.size() + length >= kDataPieceLength) {
            pieces.push_back(std::move(buffer));
            buffer.clear();
        }
        if (stuffed) {
            buffer += '.';
        }
        buffer += original;
        buffer += "\r\n";
    }
    // An empty list of lines yields no pieces.
    if (!buffer.empty()) {
        pieces.push_back(std::move(buffer));
    }
    return pieces;
}

}  // namespace lembrix::smtp
