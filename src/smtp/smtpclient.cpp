#include "smtp/smtpclient.h"

#include <algorithm>
#include <array>
#include <utility>

#include "net/socketerrors.h"
#include "textutil/error.h"
#include "textutil/ticks.h"

namespace lembrix::smtp {

namespace {

bool isPositive(int code) {
    return code >= 200 && code <= 299;
}

// The number after "SIZE " in the SIZE capability; 0 when absent, not a number or too large.
std::int64_t sizeLimitOf(std::string_view capability) {
    const std::string_view digits = capability.size() > 5 ? capability.substr(5) : "";
    if (digits.empty() || digits.size() > 18) {
        return 0;
    }
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

SmtpClient::SmtpClient() : SmtpClient(net::defaultTlsClass()) {}

SmtpClient::SmtpClient(const net::TlsFactory& tls) : sock_(tls), systemName_(net::localName()) {
    sock_.setConvertLineEnd(true);
    sock_.setMaxLineLength(kMaxReplyLineLength);
    // A reply line must be complete within the wait given to the line reader, so that the
    // time for a whole reply stays bounded even when a server sends it byte by byte.
    sock_.setInterPacketTimeout(false);
    // The last piece of the data and the end marker must not wait for a delayed ACK.
    sock_.setNoDelay(true);
}

SmtpClient::~SmtpClient() = default;

std::string SmtpClient::enhCodeString() const {
    return smtp::enhCodeString(enhanced_);
}

std::string SmtpClient::findCap(std::string_view value) const {
    return smtp::findCap(esmtpCap_, value);
}

// --- the wire ---------------------------------------------------------------------------------

void SmtpClient::trace(TraceDirection direction, std::string_view text) const {
    if (trace_) {
        trace_(direction, text);
    }
}

bool SmtpClient::sendBytes(std::string_view data, std::string_view traceText) {
    if (!traceText.empty()) {
        trace(TraceDirection::Sent, traceText);
    }
    sock_.sendString(data);
    return sock_.lastError() == 0;
}

bool SmtpClient::sendCommand(const SmtpCommand& command) {
    return sendBytes(command.line + "\r\n", command.traceText);
}

void SmtpClient::setReply(StringList lines, int code) {
    fullResult_ = std::move(lines);
    resultString_ = fullResult_.empty() ? std::string() : fullResult_.back();
    resultCode_ = code;
    enhanced_ = fullResult_.empty() ? EnhancedStatus{} : parseEnhancedStatus(fullResult_.front());
}

void SmtpClient::refuse(std::string reason) {
    lastFailure_ = reason;
    setReply({std::move(reason)}, 0);
    enhanced_ = {};
}

int SmtpClient::readReply() {
    ReplyCollector collector(kMaxReplySize);
    const std::uint32_t start = textutil::readTickMs();
    const std::int64_t budget = timeout_ > 0 ? std::int64_t{timeout_} * kReplyTimeFactor : 0;
    const auto overBounds = [this](std::string reason) {
        // The stream position is lost: nothing more can be read from this connection. The TLS
        // state goes with the handle, so that no later write reaches whatever reuses its number.
        if (sock_.ssl().sslEnabled()) {
            (void)sock_.ssl().shutdown();
        }
        sock_.abortSocket();
        refuse(std::move(reason));
        return 0;
    };
    const auto overTime = [&overBounds, budget] {
        return overBounds("The server's reply did not arrive within " + std::to_string(budget) +
                          " ms");
    };

    for (;;) {
        int wait = timeout_;
        if (budget > 0) {
            const std::int64_t left = budget - textutil::tickSpan(start, textutil::readTickMs());
            if (left <= 0) {
                return overTime();
            }
            wait = static_cast<int>(std::min<std::int64_t>(wait, left));
        }
        std::string line = sock_.recvString(wait);
        const int error = sock_.lastError();
        if (error == net::kWsaENoBufs) {
            return overBounds("A reply line of the server exceeds " +
                              std::to_string(kMaxReplyLineLength) + " bytes");
        }
        if (error == net::kWsaETimedOut && wait < timeout_) {
            return overTime();
        }
        if (error == 0) {
            trace(TraceDirection::Received, line);
        }
        const ReplyCollector::Step step = collector.addLine(std::move(line));
        if (step == ReplyCollector::Step::TooLarge) {
            return overBounds("The server's reply exceeds " + std::to_string(kMaxReplySize) +
                              " bytes");
        }
        // A failed read leaves its empty line as the last of the reply.
        if (step == ReplyCollector::Step::Complete || error != 0) {
            break;
        }
    }
    StringList lines = collector.takeLines();
    const int code = replyCodeOf(lines.front());
    setReply(std::move(lines), code);
    return resultCode_;
}

int SmtpClient::command(const SmtpCommand& command) {
    if (!lastFailure_.empty() && sock_.socket() == -1) {
        // This operation already dropped the connection over a reply beyond its bounds: the
        // fields keep that reason instead of the empty reply of a command sent to nowhere.
        return 0;
    }
    if (!sendCommand(command)) {
        setReply({std::string()}, 0);
        return 0;
    }
    return readReply();
}

// --- connection, greeting and login ----------------------------------------------------------

bool SmtpClient::openConnection() {
    sock_.closeSocket();
    sock_.setFallbackTimeout(std::max(timeout_, 0));
    sock_.bind(ipInterface_, "0");
    if (sock_.lastError() == 0) {
        sock_.connect(targetHost_, targetPort_);
    }
    if (sock_.lastError() == 0 && fullSSL_) {
        sock_.sslDoConnect();
    }
    return sock_.lastError() == 0;
}

bool SmtpClient::sayEhlo() {
    const int code = command(ehloCommand(systemName_));
    return code >= 250 && code <= 259;
}

bool SmtpClient::sayHelo() {
    const int code = command(heloCommand(systemName_));
    return code >= 250 && code <= 259;
}

bool SmtpClient::login() {
    beginOperation();
    esmtp_ = true;
    authDone_ = false;
    esmtpSize_ = false;
    maxSize_ = 0;
    esmtpCap_.clear();

    if (!openConnection()) {
        return false;
    }
    if (readReply() != 220) {
        return false;
    }
    if (!sayEhlo()) {
        esmtp_ = false;
        if (!sayHelo()) {
            return false;
        }
    }
    if (esmtp_) {
        esmtpCap_ = capabilitiesOf(fullResult_);
    }
    if (autoTLS_ && !fullSSL_) {
        // Going on in the clear would hand the credentials and the message to whoever removed
        // STARTTLS from the capabilities.
        if (findCap("STARTTLS").empty()) {
            refuse(
                "The server does not offer STARTTLS; the login stopped so that nothing is sent "
                "unprotected");
            return false;
        }
        if (!startTLS()) {
            return false;
        }
        sayEhlo();
        esmtpCap_ = capabilitiesOf(fullResult_);
    }
    if (!esmtp_) {
        return true;
    }
    if (!userName_.empty() || !password_.empty()) {
        authenticate();
    }
    const std::string size = findCap("SIZE");
    if (!size.empty()) {
        esmtpSize_ = true;
        maxSize_ = sizeLimitOf(size);
    }
    return true;
}

bool SmtpClient::startTLS() {
    beginOperation();
    if (findCap("STARTTLS").empty()) {
        return false;
    }
    if (command(startTlsCommand()) != 220 || sock_.lastError() != 0) {
        return false;
    }
    sock_.sslDoConnect();
    return sock_.lastError() == 0;
}

// --- AUTH ------------------------------------------------------------------------------------

void SmtpClient::authenticate() {
    std::string capability = findCap("AUTH ");
    if (capability.empty()) {
        capability = findCap("AUTH=");
    }
    if (capability.empty()) {
        return;
    }
    capability = textutil::asciiUpper(capability);

    struct Mechanism {
        std::string_view name;
        AuthOutcome (SmtpClient::*run)();
    };
    static constexpr std::array<Mechanism, 4> kMechanisms{{
        {"PLAIN", &SmtpClient::authenticatePlain},
        {"LOGIN", &SmtpClient::authenticateLogin},
        {"CRAM-MD5", &SmtpClient::authenticateCramMd5},
        {"XOAUTH2", &SmtpClient::authenticateXOAuth2},
    }};
    for (const Mechanism& mechanism : kMechanisms) {
        if (capability.find(mechanism.name) == std::string::npos) {
            continue;
        }
        const AuthOutcome outcome = (this->*mechanism.run)();
        authDone_ = outcome == AuthOutcome::Accepted;
        if (outcome != AuthOutcome::Refused) {
            return;
        }
    }
}

SmtpClient::AuthOutcome SmtpClient::finalAuthReply(int code) {
    if (code == 235) {
        return AuthOutcome::Accepted;
    }
    if (code != 334) {
        return AuthOutcome::Refused;
    }
    // One more prompt where the exchange should have ended.
    return cancelAuth();
}

SmtpClient::AuthOutcome SmtpClient::cancelAuth() {
    // A server that answers the cancel with yet another prompt (or not at all) gets no further
    // mechanism.
    const int cancelled = command(authCancelCommand());
    return cancelled == 334 || cancelled == 0 ? AuthOutcome::Broken : AuthOutcome::Refused;
}

SmtpClient::AuthOutcome SmtpClient::authenticatePlain() {
    return finalAuthReply(command(authPlainCommand(userName_, password_)));
}

SmtpClient::AuthOutcome SmtpClient::authenticateLogin() {
    if (command(authLoginCommand()) != 334 || command(authResponse(userName_)) != 334) {
        return AuthOutcome::Refused;
    }
    return finalAuthReply(command(authResponse(password_)));
}

SmtpClient::AuthOutcome SmtpClient::authenticateCramMd5() {
    if (command(authCramMd5Command()) != 334) {
        return AuthOutcome::Refused;
    }
    SmtpCommand response;
    try {
        response = cramMd5Response(userName_, password_, resultString_);
    } catch (const Error&) {
        // The crypto library offers no MD5 (a FIPS-only setup): the challenge cannot be
        // answered, so the exchange is cancelled and the next mechanism may follow.
        return cancelAuth();
    }
    return finalAuthReply(command(response));
}

SmtpClient::AuthOutcome SmtpClient::authenticateXOAuth2() {
    return finalAuthReply(command(authXOAuth2Command(userName_, password_)));
}

// --- the mail transaction --------------------------------------------------------------------

bool SmtpClient::mailFrom(std::string_view value, std::int64_t size) {
    beginOperation();
    if (std::string problem = addressProblem(value); !problem.empty()) {
        refuse(std::move(problem));
        return false;
    }
    return isPositive(command(mailFromCommand(value, size, esmtpSize_, dsn_)));
}

bool SmtpClient::mailTo(std::string_view value) {
    beginOperation();
    if (std::string problem = addressProblem(value); !problem.empty()) {
        refuse(std::move(problem));
        return false;
    }
    return isPositive(command(rcptToCommand(value, dsn_)));
}

bool SmtpClient::mailData(const StringList& lines) {
    beginOperation();
    if (const std::size_t bad = findLineWithLineBreak(lines); bad != std::string::npos) {
        refuse("Message line " + std::to_string(bad + 1) +
               " holds a CR or LF of its own; nothing was sent");
        return false;
    }
    if (command(dataCommand()) != 354) {
        return false;
    }
    trace(TraceDirection::Sent, "(message data: " + std::to_string(lines.size()) + " lines)");
    for (const std::string& piece : dataPieces(lines)) {
        if (!sendBytes(piece, {})) {
            setReply({std::string()}, 0);
            return false;
        }
    }
    return isPositive(command(endOfDataCommand()));
}

bool SmtpClient::logout() {
    beginOperation();
    const int code = command(quitCommand());
    sock_.closeSocket();
    return code == 221;
}

}  // namespace lembrix::smtp
