#include "smtp/smtpclient.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "net/sockaddress.h"
#include "net/socketerrors.h"
#include "net/tlsfailure.h"
#include "textutil/error.h"
#include "textutil/ticks.h"

namespace lembrix::smtp {

namespace {

// RFC 5321: "Service not available, closing transmission channel".
constexpr int kServiceClosing = 421;

bool isPositive(int code) {
    return code >= 200 && code <= 299;
}

bool isIntroduced(int code) {
    return code >= 250 && code <= 259;
}

// A wait as the operator reads it: whole seconds ("60 s"), or with a decimal comma ("0,3 s").
std::string secondsText(std::int64_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (const std::int64_t rest = ms % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += "," + fraction;
    }
    return text + " s";
}

// The server's replies broke the client's bounds: the stream is lost, and would be again.
constexpr Verdict kBrokenStream{FailureScope::Session, FailureKind::Permanent};
constexpr Verdict kTimeOut{FailureScope::Transport, FailureKind::Temporary};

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

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The mechanism names of an AUTH capability ("AUTH PLAIN LOGIN" or "AUTH=PLAIN LOGIN").
StringList mechanismsOf(std::string_view capability) {
    StringList names;
    std::size_t at = capability.size() > 5 ? 5 : capability.size();
    while (at < capability.size()) {
        const std::size_t end = std::min(capability.find(' ', at), capability.size());
        if (end > at) {
            names.emplace_back(capability.substr(at, end - at));
        }
        at = end + 1;
    }
    return names;
}

// A server's offer as the operator's text names it: printable ASCII, within a bound.
std::string offerText(const StringList& mechanisms) {
    constexpr std::size_t kMaxOffer = 200;
    std::string text;
    for (const std::string& name : mechanisms) {
        text += text.empty() ? "" : " ";
        text += name;
    }
    std::string shown;
    for (const char c : text.substr(0, kMaxOffer)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte > 0x20 && byte < 0x7F ? c : byte == 0x20 ? ' ' : '?';
    }
    return text.size() > kMaxOffer ? shown + "..." : shown;
}

// A refusal that says the provider takes no password at all: an enhanced status 5.7.139 or
// 5.7.30, or 534 5.7.9.
bool saysNoPasswordsTaken(int code, const EnhancedStatus& enhanced) {
    const bool policy = enhanced.code1 == 5 && enhanced.code2 == 7 &&
                        (enhanced.code3 == 139 || enhanced.code3 == 30);
    const bool applicationPassword = code == 534 && enhanced == EnhancedStatus{5, 7, 9};
    return code / 100 == 5 && (policy || applicationPassword);
}

// A name that can stand after EHLO as a fully qualified domain: at least two labels, and not
// one of the names every machine has for itself.
bool isFullyQualified(std::string_view name) {
    if (name.find('.') == std::string_view::npos || name.front() == '.' || name.back() == '.') {
        return false;
    }
    const std::string lower = textutil::asciiLower(name);
    return !lower.starts_with("localhost") && lower != "localdomain";
}

}  // namespace

std::string defaultEhloName(std::string_view fullyQualifiedName, std::string_view localIp) {
    if (!fullyQualifiedName.empty()) {
        return std::string(fullyQualifiedName);
    }
    std::string ip(localIp);
    if (const std::size_t zone = ip.find('%'); zone != std::string::npos) {
        ip.erase(zone);  // a scope belongs to this host only
    }
    constexpr std::string_view kMapped = "::ffff:";
    if (textutil::asciiLower(ip).starts_with(kMapped) &&
        net::isIPv4Text(ip.substr(kMapped.size()))) {
        ip.erase(0, kMapped.size());
    }
    if (net::isIPv6Text(ip)) {
        return "[IPv6:" + ip + "]";
    }
    return "[" + ip + "]";
}

const std::string& fullyQualifiedHostName() {
    static const std::string name = [] {
        std::array<char, 256> host{};
        if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') {
            return std::string();
        }
        if (isFullyQualified(host.data())) {
            return std::string(host.data());
        }
        // The canonical name the host's own name resolves to (/etc/hosts, as a rule).
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.data(), nullptr, &hints, &found) != 0 || found == nullptr) {
            return std::string();
        }
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
        if (found->ai_canonname != nullptr && isFullyQualified(found->ai_canonname)) {
            return std::string(found->ai_canonname);
        }
        return std::string();
    }();
    return name;
}

SmtpClient::SmtpClient() : SmtpClient(net::defaultTlsClass()) {}

SmtpClient::SmtpClient(const net::TlsFactory& tls) : sock_(tls) {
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
    return smtp::enhCodeString(reply_.enhanced);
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

std::string SmtpClient::where() const {
    return targetHost_ + ":" + targetPort_;
}

void SmtpClient::setReply(StringList lines, int code, SmtpStep step) {
    reply_.lines = std::move(lines);
    reply_.last = reply_.lines.empty() ? std::string() : reply_.lines.back();
    reply_.code = code;
    reply_.enhanced =
        reply_.lines.empty() ? EnhancedStatus{} : parseEnhancedStatus(reply_.lines.front());
    reply_.step = step;
    reply_.verdict = classifyReply(step, code, reply_.enhanced);
    reply_.timedOut = false;
}

void SmtpClient::refuse(std::string reason, SmtpStep step, Verdict verdict, bool timedOut) {
    reply_.ownFailure = reason;
    reply_.lines = {std::move(reason)};
    reply_.last = reply_.lines.back();
    reply_.code = 0;
    reply_.enhanced = {};
    reply_.step = step;
    reply_.verdict = verdict;
    reply_.timedOut = timedOut;
}

void SmtpClient::refuseForNoReply(SmtpStep step) {
    const int error = sock_.lastError();
    if (error == net::kWsaETimedOut) {
        std::string reason =
            "O servidor " + where() + " não respondeu em " + secondsText(timeout_) + ".";
        if (step == SmtpStep::Greeting && !fullSSL_) {
            // A port that speaks TLS from the first byte waits in silence for the client's
            // handshake, while the client waits for the greeting.
            reason +=
                " A porta pode esperar TLS desde o primeiro byte (em geral a 465): marque SSL.";
        }
        refuse(std::move(reason), step, kTimeOut, true);
    } else if (error == 0 || error == net::kWsaEConnReset) {
        refuse("O servidor " + where() + " encerrou a conexão sem responder.", step,
               classifyReply(step, 0, {}));
    } else {
        refuse("Falha de rede com " + where() + ": " + net::socketErrorCause(error) + ".", step,
               classifyReply(step, 0, {}));
    }
}

void SmtpClient::refuseForConnect() {
    const int error = sock_.lastError();
    const bool timedOut = error == net::kWsaETimedOut;
    std::string reason = "Não foi possível conectar a " + where() + ": " +
                         net::socketErrorCause(error) +
                         (timedOut ? " em " + secondsText(sock_.boundedTimeout()) : "") + ".";
    refuse(std::move(reason), SmtpStep::Connect, {FailureScope::Transport, FailureKind::Temporary},
           timedOut);
}

void SmtpClient::refuseForTls(SmtpStep step) {
    const bool timedOut = sock_.lastError() == net::kWsaETimedOut;
    std::string cause = "Falha no TLS com " + where() + ": " + net::tlsFailureCause(sock_) +
                        (timedOut ? " em " + secondsText(sock_.boundedTimeout()) : "") + ".";
    if (fullSSL_ && net::tlsPeerAnsweredInPlaintext(sock_)) {
        // The usual mix-up: TLS from the first byte against a submission port that greets in
        // the clear and expects STARTTLS.
        cause = "O servidor respondeu em texto simples: a porta " + targetPort_ +
                " usa STARTTLS — marque TLS, não SSL.";
    }
    refuse(std::move(cause), step,
           {FailureScope::Transport, timedOut ? FailureKind::Temporary : FailureKind::Permanent},
           timedOut);
}

int SmtpClient::readReply(SmtpStep step) {
    ReplyCollector collector(kMaxReplySize);
    const std::uint32_t start = textutil::readTickMs();
    const std::int64_t budget = timeout_ > 0 ? std::int64_t{timeout_} * kReplyTimeFactor : 0;
    const auto overBounds = [this, step](std::string reason, Verdict verdict, bool timedOut) {
        // The stream position is lost: nothing more can be read from this connection. The TLS
        // state goes with the handle, so that no later write reaches whatever reuses its number.
        if (sock_.ssl().sslEnabled()) {
            (void)sock_.ssl().shutdown();
        }
        sock_.abortSocket();
        refuse(std::move(reason), step, verdict, timedOut);
        return 0;
    };
    const auto overTime = [this, &overBounds, budget] {
        return overBounds("A resposta do servidor " + where() + " não chegou inteira em " +
                              secondsText(budget) + ".",
                          kTimeOut, true);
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
                                  std::to_string(kMaxReplyLineLength) + " bytes",
                              kBrokenStream, false);
        }
        if (error == net::kWsaETimedOut && wait < timeout_) {
            return overTime();
        }
        if (error == 0) {
            trace(TraceDirection::Received, line);
        }
        const ReplyCollector::Step collected = collector.addLine(std::move(line));
        if (collected == ReplyCollector::Step::TooLarge) {
            return overBounds(
                "The server's reply exceeds " + std::to_string(kMaxReplySize) + " bytes",
                kBrokenStream, false);
        }
        // A failed read leaves its empty line as the last of the reply.
        if (collected == ReplyCollector::Step::Complete || error != 0) {
            break;
        }
    }
    StringList lines = collector.takeLines();
    const int code = replyCodeOf(lines.front());
    if (code == 0 && sock_.lastError() != 0) {
        refuseForNoReply(step);
        return 0;
    }
    setReply(std::move(lines), code, step);
    return code;
}

int SmtpClient::command(const SmtpCommand& command) {
    if (!reply_.ownFailure.empty() && sock_.socket() == -1) {
        // This operation already dropped the connection over a reply beyond its bounds: the
        // fields keep that reason instead of the empty reply of a command sent to nowhere.
        return 0;
    }
    if (!sendCommand(command)) {
        refuseForNoReply(command.step);
        return 0;
    }
    return readReply(command.step);
}

// --- connection, greeting and login ----------------------------------------------------------

bool SmtpClient::openConnection() {
    sock_.closeSocket();
    sock_.setFallbackTimeout(std::max(timeout_, 0));
    sock_.bind(ipInterface_, "0");
    if (sock_.lastError() == 0) {
        sock_.connect(targetHost_, targetPort_);
    }
    if (sock_.lastError() != 0) {
        refuseForConnect();
        return false;
    }
    if (fullSSL_) {
        sock_.sslDoConnect();
        if (sock_.lastError() != 0) {
            refuseForTls(SmtpStep::Connect);
            return false;
        }
    }
    return true;
}

bool SmtpClient::introduce(bool heloFallback) {
    if (isIntroduced(command(ehloCommand(ehloName_)))) {
        esmtp_ = true;
        esmtpCap_ = capabilitiesOf(reply_.lines);
        return true;
    }
    esmtpCap_.clear();
    // Only a server that refuses EHLO itself may still take HELO; one that throttles, closes or
    // falls silent would meet HELO the same way.
    if (!heloFallback || reply_.verdict.scope != FailureScope::Login) {
        return false;
    }
    esmtp_ = false;
    return isIntroduced(command(heloCommand(ehloName_)));
}

bool SmtpClient::login() {
    beginOperation();
    esmtp_ = false;
    authDone_ = false;
    authFailed_ = false;
    oauthChallenge_.reset();
    tokenRefused_ = false;
    passwordsRefused_ = false;
    esmtpSize_ = false;
    maxSize_ = 0;
    esmtpCap_.clear();
    quitSent_ = false;

    if (!openConnection()) {
        return false;
    }
    ehloName_ = !systemName_.empty()
                    ? systemName_
                    : defaultEhloName(fullyQualifiedHostName(), sock_.getLocalSinIP());
    if (readReply(SmtpStep::Greeting) != 220 || !introduce(true)) {
        return false;
    }
    if (autoTLS_ && !fullSSL_) {
        // Going on in the clear would hand the credentials and the message to whoever removed
        // STARTTLS from the capabilities. After TLS the introduction starts over, and a server
        // that refuses it there gets nothing more.
        if (!startTLS() || !introduce(false)) {
            return false;
        }
    }
    if (!esmtp_) {
        return true;
    }
    if ((!userName_.empty() || !password_.empty()) && !authenticate()) {
        authFailed_ = true;
        return false;
    }
    // Only a failed login reports why the credentials were refused.
    tokenRefused_ = false;
    passwordsRefused_ = false;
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
        refuse(
            "O servidor não oferece STARTTLS; o login parou para que nada seja enviado sem "
            "proteção.",
            SmtpStep::StartTls, {FailureScope::Transport, FailureKind::Permanent});
        return false;
    }
    if (command(startTlsCommand()) != 220 || sock_.lastError() != 0) {
        return false;
    }
    sock_.sslDoConnect();
    if (sock_.lastError() != 0) {
        // The fields would otherwise quote the server's go-ahead as the reason.
        refuseForTls(SmtpStep::StartTls);
        return false;
    }
    return true;
}

// --- AUTH ------------------------------------------------------------------------------------

bool SmtpClient::authenticate() {
    std::string capability = findCap("AUTH ");
    if (capability.empty()) {
        capability = findCap("AUTH=");
    }
    capability = textutil::asciiUpper(capability);
    if (authMode_ == AuthMode::OAuth2) {
        return authenticateWithToken(capability);
    }
    if (capability.empty()) {
        return true;  // relay by address
    }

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
    bool offered = false;
    for (const Mechanism& mechanism : kMechanisms) {
        if (capability.find(mechanism.name) == std::string::npos) {
            continue;
        }
        offered = true;
        const AuthOutcome outcome = (this->*mechanism.run)();
        authDone_ = outcome == AuthOutcome::Accepted;
        if (!authDone_ && saysNoPasswordsTaken(reply_.code, reply_.enhanced)) {
            passwordsRefused_ = true;
        }
        // Only a mechanism the server cannot use lets the next one follow: offering the same
        // password again after a refusal only counts towards the server's lock-out.
        if (outcome != AuthOutcome::Unusable) {
            return authDone_;
        }
    }
    return !offered;
}

bool SmtpClient::authenticateWithToken(const std::string& capability) {
    if (password_.empty()) {
        refuse("Nenhum token de acesso OAuth 2.0 foi informado; nada foi enviado.", SmtpStep::Auth,
               {FailureScope::Local, FailureKind::Permanent});
        return false;
    }
    if (hasControlCharacter(userName_) || hasControlCharacter(password_)) {
        // SOH separates the fields of both payloads: such a byte would forge one.
        refuse(
            "O usuário ou o token de acesso OAuth 2.0 contém caracteres de controle; nada foi "
            "enviado.",
            SmtpStep::Auth, {FailureScope::Local, FailureKind::Permanent});
        return false;
    }
    struct Mechanism {
        std::string_view name;
        AuthOutcome (SmtpClient::*run)();
    };
    static constexpr std::array<Mechanism, 2> kMechanisms{{
        {"OAUTHBEARER", &SmtpClient::authenticateOAuthBearer},
        {"XOAUTH2", &SmtpClient::authenticateXOAuth2},
    }};
    // Whole names only: a token goes to no mechanism that merely contains one of these.
    const StringList offered = mechanismsOf(capability);
    bool tried = false;
    for (const Mechanism& mechanism : kMechanisms) {
        if (std::find(offered.begin(), offered.end(), mechanism.name) == offered.end()) {
            continue;
        }
        tried = true;
        const AuthOutcome outcome = (this->*mechanism.run)();
        authDone_ = outcome == AuthOutcome::Accepted;
        if (outcome != AuthOutcome::Unusable) {
            break;
        }
    }
    if (!tried) {
        refuse("O servidor não oferece OAUTHBEARER nem XOAUTH2 (" +
                   (offered.empty() ? std::string("não oferece AUTH")
                                    : "oferece: " + offerText(offered)) +
                   ").",
               SmtpStep::Auth, {FailureScope::Login, FailureKind::Permanent});
        return false;
    }
    if (!authDone_ && reply_.code != 0) {
        tokenRefused_ = oauthChallenge_ && !oauthChallenge_->status.empty()
                            ? oauthChallenge_->tokenRefused()
                            : reply_.code == 535 && reply_.enhanced == EnhancedStatus{5, 7, 8};
    }
    return authDone_;
}

SmtpClient::AuthOutcome SmtpClient::refusalOutcome(int code) const {
    if (code == 0) {
        return AuthOutcome::Broken;
    }
    // 504 and x.5.4: mechanism not supported; 534 and x.7.9: too weak; 538 and x.7.11: needs
    // an encrypted connection first.
    const EnhancedStatus& enhanced = reply_.enhanced;
    const bool mechanismUnusable = code == 504 || code == 534 || code == 538 ||
                                   (enhanced.code2 == 5 && enhanced.code3 == 4) ||
                                   (enhanced.code2 == 7 && enhanced.code3 == 9) ||
                                   (enhanced.code2 == 7 && enhanced.code3 == 11);
    return mechanismUnusable ? AuthOutcome::Unusable : AuthOutcome::Refused;
}

SmtpClient::AuthOutcome SmtpClient::finalAuthReply(int code) {
    if (code == 235) {
        return AuthOutcome::Accepted;
    }
    if (code != 334) {
        return refusalOutcome(code);
    }
    // One more prompt where the exchange should have ended: the credentials were not taken.
    return cancelAuth(AuthOutcome::Refused);
}

SmtpClient::AuthOutcome SmtpClient::cancelAuth(AuthOutcome answered) {
    // A server that answers the cancel with yet another prompt (or not at all) is out of step.
    const int cancelled = command(authCancelCommand());
    return cancelled == 334 || cancelled == 0 ? AuthOutcome::Broken : answered;
}

SmtpClient::AuthOutcome SmtpClient::authenticatePlain() {
    return finalAuthReply(command(authPlainCommand(userName_, password_)));
}

SmtpClient::AuthOutcome SmtpClient::authenticateLogin() {
    if (const int code = command(authLoginCommand()); code != 334) {
        return refusalOutcome(code);
    }
    if (const int code = command(authResponse(userName_)); code != 334) {
        // Some servers refuse an unknown user here; that is a verdict on the credentials.
        return code == 235 ? AuthOutcome::Accepted : refusalOutcome(code);
    }
    return finalAuthReply(command(authResponse(password_)));
}

SmtpClient::AuthOutcome SmtpClient::authenticateCramMd5() {
    if (const int code = command(authCramMd5Command()); code != 334) {
        return refusalOutcome(code);
    }
    SmtpCommand response;
    try {
        response = cramMd5Response(userName_, password_, reply_.last);
    } catch (const Error&) {
        // The crypto library offers no MD5 (a FIPS-only setup): the challenge cannot be
        // answered, nothing secret was sent, and the next mechanism may follow.
        return cancelAuth(AuthOutcome::Unusable);
    }
    return finalAuthReply(command(response));
}

SmtpClient::AuthOutcome SmtpClient::authenticateXOAuth2() {
    return oauthExchange(authXOAuth2Command(userName_, password_), xoauth2ErrorResponse());
}

SmtpClient::AuthOutcome SmtpClient::authenticateOAuthBearer() {
    return oauthExchange(authOAuthBearerCommand(userName_, targetHost_, targetPort_, password_),
                         oauthBearerErrorResponse());
}

SmtpClient::AuthOutcome SmtpClient::oauthExchange(const SmtpCommand& initial,
                                                  const SmtpCommand& errorResponse) {
    const int code = command(initial);
    if (code == 235) {
        return AuthOutcome::Accepted;
    }
    if (code != 334) {
        return refusalOutcome(code);
    }
    // The error challenge: the initial response held everything, so this says why it was
    // refused. The mechanism's error response lets the server give its final reply, which "*"
    // would replace with a 501 about the cancel.
    oauthChallenge_ = oauthChallengeOf(reply_.last);
    return finalAuthReply(command(errorResponse));
}

// --- the mail transaction --------------------------------------------------------------------

bool SmtpClient::refusedAddress(std::string_view address, SmtpStep step) {
    std::string problem = addressProblem(address);
    if (problem.empty()) {
        return false;
    }
    refuse(std::move(problem), step, {FailureScope::Reminder, FailureKind::Permanent});
    return true;
}

bool SmtpClient::refusedLines(const StringList& lines) {
    const std::size_t bad = findLineWithLineBreak(lines);
    if (bad == std::string::npos) {
        return false;
    }
    refuse("Message line " + std::to_string(bad + 1) +
               " holds a CR or LF of its own; nothing was sent",
           SmtpStep::Data, {FailureScope::Reminder, FailureKind::Permanent});
    return true;
}

bool SmtpClient::passGate() {
    if (!commitGate_ || commitGate_()) {
        return true;
    }
    trace(TraceDirection::Sent, "(message held back before its end)");
    sock_.abortSocket();
    heldBack_ = true;
    // The caller's own decision: nothing was handed over.
    refuse("A mensagem foi retida antes do fim dos dados e o servidor a descarta.",
           SmtpStep::EndOfData, {FailureScope::Local, FailureKind::Permanent});
    return false;
}

bool SmtpClient::sendDataAndEnd(const StringList& lines, AfterData after, const NextEnvelope* next,
                                bool gateFirst) {
    if (gateFirst && !passGate()) {
        return false;
    }
    trace(TraceDirection::Sent, "(message data: " + std::to_string(lines.size()) + " lines)");
    for (const std::string& piece : dataPieces(lines)) {
        if (!sendBytes(piece, {})) {
            refuseForNoReply(SmtpStep::EndOfData);
            return false;
        }
    }
    if (!gateFirst && !passGate()) {
        return false;
    }
    const SmtpCommand end = endOfDataCommand();
    if (after == AfterData::Stay && next == nullptr) {
        return isPositive(command(end));
    }
    if (after == AfterData::Stay) {
        // The end of data leads the next transaction's group (RFC 2920): one write, and the
        // replies of both come back together.
        const std::vector<SmtpCommand> batch = groupCommands(next->from, 0, next->recipients, true);
        trace(TraceDirection::Sent, end.traceText);
        std::string wire = end.line + "\r\n";
        for (const SmtpCommand& command : batch) {
            trace(TraceDirection::Sent, command.traceText);
            wire += command.line;
            wire += "\r\n";
        }
        if (!sendBytes(wire, {})) {
            refuseForNoReply(SmtpStep::EndOfData);
            return false;
        }
        const int code = readReply(SmtpStep::EndOfData);
        // Without a reply to the end marker the stream is out of step; after 421 the server
        // closes: the group's replies never come.
        if (code != 0 && code != kServiceClosing && connected()) {
            const Reply endOfData = reply_;
            ahead_ = GroupSentAhead{*next, readGroup(batch, true)};
            reply_ = endOfData;
        }
        return isPositive(code);
    }
    const SmtpCommand quit = quitCommand();
    trace(TraceDirection::Sent, end.traceText);
    if (!sendBytes(end.line + "\r\n" + quit.line + "\r\n", quit.traceText)) {
        refuseForNoReply(SmtpStep::EndOfData);
        return false;
    }
    quitSent_ = true;
    const int code = readReply(SmtpStep::EndOfData);
    finishQuitAfterData();
    return isPositive(code);
}

void SmtpClient::finishQuitAfterData() {
    const Reply endOfData = reply_;
    // Without a reply to the end marker the stream is out of step; after 421 the server closes.
    if (endOfData.code != 0 && endOfData.code != kServiceClosing && connected()) {
        // As after a refusal: a server that took the message and then falls silent does not get
        // the whole wait.
        const int timeout = timeout_;
        timeout_ = timeout > 0 ? std::min(timeout, kQuitAfterRefusalWait) : kQuitAfterRefusalWait;
        quitAccepted_ = readReply(SmtpStep::Quit) == 221;
        quitResult_ = reply_.last;
        timeout_ = timeout;
    }
    sock_.closeSocket();
    reply_ = endOfData;
}

bool SmtpClient::mailFrom(std::string_view value, std::int64_t size) {
    beginOperation();
    return !refusedAddress(value, SmtpStep::MailFrom) &&
           isPositive(command(mailFromCommand(value, size, esmtpSize_, dsn_)));
}

bool SmtpClient::mailTo(std::string_view value) {
    beginOperation();
    return !refusedAddress(value, SmtpStep::Recipient) &&
           isPositive(command(rcptToCommand(value, dsn_)));
}

bool SmtpClient::mailData(const StringList& lines) {
    beginOperation();
    return !refusedLines(lines) && command(dataCommand()) == 354 && sendDataAndEnd(lines);
}

std::vector<SmtpCommand> SmtpClient::groupCommands(std::string_view from, std::int64_t size,
                                                   const StringList& recipients,
                                                   bool resetFirst) const {
    std::vector<SmtpCommand> batch;
    batch.reserve(recipients.size() + 3);
    if (resetFirst) {
        batch.push_back(rsetCommand());
    }
    batch.push_back(mailFromCommand(from, size, esmtpSize_, dsn_));
    for (const std::string& recipient : recipients) {
        batch.push_back(rcptToCommand(recipient, dsn_));
    }
    batch.push_back(dataCommand());
    return batch;
}

SmtpClient::GroupReplies SmtpClient::readGroup(const std::vector<SmtpCommand>& batch,
                                               bool resetFirst) {
    // Replies come in the order of the commands. The first refusal is the one reported, with
    // its verdict; the others follow from it (a refused MAIL makes every RCPT a 503).
    const std::size_t mailAt = resetFirst ? 1 : 0;
    GroupReplies replies;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const int code = readReply(batch[i].step);
        const bool last = i + 1 == batch.size();
        const bool accepted = last ? code == 354 : isPositive(code);
        if (!accepted && replies.refused == Command::None) {
            replies.refused = i < mailAt    ? Command::Reset
                              : i == mailAt ? Command::MailFrom
                              : last        ? Command::Data
                                            : Command::Recipient;
            replies.refusedRecipient = replies.refused == Command::Recipient ? i - mailAt - 1 : 0;
            replies.firstRefusal = reply_;
        }
        if (code == 0) {
            break;  // nothing more can be read: the connection failed or closed
        }
        if (code == kServiceClosing) {
            sock_.closeSocket();  // the server is closing the channel: no reply follows
            break;
        }
        replies.dataCode = last ? code : 0;
    }
    return replies;
}

void SmtpClient::dropGroupSentAhead() {
    if (!ahead_) {
        return;
    }
    // The server sits in DATA state: the only way out without a message is to drop the
    // connection, and the server discards the transaction.
    if (ahead_->replies.dataCode == 354) {
        trace(TraceDirection::Sent, "(group sent ahead dropped with the connection)");
        sock_.abortSocket();
    }
    ahead_.reset();
}

bool SmtpClient::pipelinedTransaction(std::string_view from, std::int64_t size,
                                      const StringList& recipients, const StringList& lines,
                                      bool resetFirst, AfterData after, const NextEnvelope* next) {
    // The group sent ahead is this transaction's only when it names the same envelope.
    std::optional<GroupSentAhead> ahead = std::exchange(ahead_, std::nullopt);
    const bool sentAhead = ahead && resetFirst && ahead->envelope.from == from &&
                           ahead->envelope.recipients == recipients;
    if (ahead && !sentAhead) {
        ahead_ = std::move(ahead);
        ahead.reset();
    }
    beginOperation();
    failedCommand_ = Command::None;
    failedRecipient_ = 0;
    quitSent_ = false;
    quitAccepted_ = false;
    quitResult_.clear();
    const auto fail = [this, &ahead](Command command, std::size_t recipient) {
        if (ahead) {
            ahead_ = std::move(ahead);
            dropGroupSentAhead();
        }
        failedCommand_ = command;
        failedRecipient_ = recipient;
        return false;
    };
    if (refusedAddress(from, SmtpStep::MailFrom)) {
        return fail(Command::MailFrom, 0);
    }
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (refusedAddress(recipients[i], SmtpStep::Recipient)) {
            return fail(Command::Recipient, i);
        }
    }
    if (refusedLines(lines)) {
        return fail(Command::Data, 0);
    }
    // A next group goes ahead only with addresses that may reach the wire.
    if (next != nullptr && (after != AfterData::Stay || !addressProblem(next->from).empty() ||
                            std::any_of(next->recipients.begin(), next->recipients.end(),
                                        [](const std::string& address) {
                                            return !addressProblem(address).empty();
                                        }))) {
        next = nullptr;
    }

    GroupReplies replies;
    if (sentAhead) {
        // The group went behind the last end of data; its replies are in.
        replies = std::move(ahead->replies);
        ahead.reset();
    } else {
        const std::vector<SmtpCommand> batch = groupCommands(from, size, recipients, resetFirst);
        std::string wire;
        for (const SmtpCommand& command : batch) {
            trace(TraceDirection::Sent, command.traceText);
            wire += command.line;
            wire += "\r\n";
        }
        if (!sendBytes(wire, {})) {
            refuseForNoReply(batch.front().step);
            return fail(resetFirst ? Command::Reset : Command::MailFrom, 0);
        }
        replies = readGroup(batch, resetFirst);
    }
    if (replies.refused != Command::None) {
        // DATA accepted after a refused command: any data would reach the accepted recipients.
        if (replies.dataCode == 354) {
            sock_.abortSocket();
        }
        reply_ = std::move(replies.firstRefusal);
        return fail(replies.refused, replies.refusedRecipient);
    }

    return sendDataAndEnd(lines, after, next, sentAhead) || fail(Command::Data, 0);
}

bool SmtpClient::reset() {
    beginOperation();
    return command(rsetCommand()) == 250;
}

bool SmtpClient::connected() const {
    return sock_.socket() != -1 && sock_.lastError() == 0;
}

bool SmtpClient::logout() {
    beginOperation();
    const int code = command(quitCommand());
    sock_.closeSocket();
    return code == 221;
}

void SmtpClient::endDialogue() {
    dropGroupSentAhead();
    if (sock_.socket() != -1 && sock_.lastError() == 0 && reply_.code >= 200) {
        const Reply refusal = reply_;
        // A courtesy: a server that refused and then falls silent does not get the whole wait.
        const int timeout = timeout_;
        timeout_ = timeout > 0 ? std::min(timeout, kQuitAfterRefusalWait) : kQuitAfterRefusalWait;
        (void)command(quitCommand());
        timeout_ = timeout;
        reply_ = refusal;
    }
    sock_.closeSocket();
}

}  // namespace lembrix::smtp
