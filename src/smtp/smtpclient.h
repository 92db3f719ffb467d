#pragma once

// The SMTP client: one dialogue at a time over a blocking TCP socket, with STARTTLS or TLS from
// the first byte, AUTH, SIZE and delivery status notifications (RFC 5321, 3207, 4954, 1870,
// 3461). No operation throws: each returns whether the server accepted it and leaves the
// server's words in resultCode(), resultString() and fullResult().
//
// Every reply is judged where it is read, by the step it answers (classifyReply): an operation
// that fails leaves that verdict in lastVerdict() and the step in failedStep(), so that a caller
// decides from them and never from a reply's text.
//
// Refusals decided by the client itself (an address or message line that must not reach the
// wire, a server that does not offer STARTTLS while TLS was asked for, a reply beyond its
// bounds) look like a reply that failed: resultCode() is 0, resultString() and the only line of
// fullResult() hold the reason, and lastFailure() holds it too. A step that gets no reply at all
// (the connection, TLS, a closed connection, silence) leaves its cause the same way, in the
// operator's words. lastFailure() is empty after any other operation whose outcome came from
// the server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tcpsocket.h"
#include "smtp/oauthchallenge.h"
#include "smtp/smtpcommands.h"
#include "smtp/smtpreply.h"
#include "smtp/verdict.h"

namespace lembrix::smtp {

// The name EHLO and HELO give when none is set: the host's fully qualified name, or else the
// address literal of the connection's local address ("[192.0.2.7]", "[IPv6:2001:db8::7]").
[[nodiscard]] std::string defaultEhloName(std::string_view fullyQualifiedName,
                                          std::string_view localIp);
// The host's fully qualified name ("estacao1.escritorio.com.br"), empty when it has none.
// Looked up once per process.
[[nodiscard]] const std::string& fullyQualifiedHostName();

enum class TraceDirection { Sent, Received };
// Sees every command line sent and every reply line received, without line terminators.
// Passwords and AUTH payloads are shown as "****"; message data as one summary line.
using TraceHook = std::function<void(TraceDirection, std::string_view)>;
// Asked after a message's data and before the "." that hands the message over; false holds it
// back: the connection is dropped without the ".", so the server discards what it received.
using CommitGate = std::function<bool()>;

// How login() signs in. Password (the default): the password goes to the first of PLAIN, LOGIN,
// CRAM-MD5 and XOAUTH2 the server offers. OAuth2: the password field holds an OAuth 2.0 access
// token, and only OAUTHBEARER (RFC 7628), else XOAUTH2, gets it; a password mechanism never does.
enum class AuthMode : std::uint8_t { Password, OAuth2 };

class SmtpClient {
  public:
    // Bounds of one reply: a line (through the socket's line reader, failing with 10055), the
    // whole reply, and the time for the whole reply as a multiple of timeout().
    static constexpr int kMaxReplyLineLength = 64 * 1024;
    static constexpr std::size_t kMaxReplySize = 1024 * 1024;
    static constexpr int kReplyTimeFactor = 3;
    // Milliseconds endDialogue() waits at most for the answer to its QUIT.
    static constexpr int kQuitAfterRefusalWait = 5000;

    // The socket's TLS object comes from the process-wide default TLS class.
    SmtpClient();
    explicit SmtpClient(const net::TlsFactory& tls);
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // --- settings, read before login() ---
    void setTargetHost(std::string value) { targetHost_ = std::move(value); }
    [[nodiscard]] const std::string& targetHost() const { return targetHost_; }
    void setTargetPort(std::string value) { targetPort_ = std::move(value); }
    [[nodiscard]] const std::string& targetPort() const { return targetPort_; }
    // Local address bound before connecting; "0.0.0.0" binds nothing.
    void setIPInterface(std::string value) { ipInterface_ = std::move(value); }
    [[nodiscard]] const std::string& ipInterface() const { return ipInterface_; }
    // Milliseconds: each wait for reply data, and each reply line as a whole. Also the bound
    // of connect and TLS handshake while sock().connectionTimeout() is 0.
    void setTimeout(int ms) { timeout_ = ms; }
    [[nodiscard]] int timeout() const { return timeout_; }
    void setUserName(std::string value) { userName_ = std::move(value); }
    [[nodiscard]] const std::string& userName() const { return userName_; }
    // The password, or with AuthMode::OAuth2 the access token.
    void setPassword(std::string value) { password_ = std::move(value); }
    [[nodiscard]] const std::string& password() const { return password_; }
    void setAuthMode(AuthMode value) { authMode_ = value; }
    [[nodiscard]] AuthMode authMode() const { return authMode_; }
    // The name sent with EHLO and HELO; empty (the default) sends defaultEhloName().
    void setSystemName(std::string value) { systemName_ = std::move(value); }
    [[nodiscard]] const std::string& systemName() const { return systemName_; }
    // STARTTLS after EHLO. While fullSSL() is off, a server that does not offer STARTTLS
    // makes login() fail before anything else is sent.
    void setAutoTLS(bool value) { autoTLS_ = value; }
    [[nodiscard]] bool autoTLS() const { return autoTLS_; }
    // TLS right after connecting.
    void setFullSSL(bool value) { fullSSL_ = value; }
    [[nodiscard]] bool fullSSL() const { return fullSSL_; }
    void setDeliveryStatusNotification(DeliveryStatusNotification value) { dsn_ = value; }
    [[nodiscard]] DeliveryStatusNotification deliveryStatusNotification() const { return dsn_; }
    void setTraceHook(TraceHook hook) { trace_ = std::move(hook); }
    void setCommitGate(CommitGate gate) { commitGate_ = std::move(gate); }

    // The connection (TLS settings such as the CA file, the connection time-out).
    [[nodiscard]] net::TcpSocket& sock() { return sock_; }
    [[nodiscard]] const net::TcpSocket& sock() const { return sock_; }

    // --- the last reply ---
    // Three-digit code, 0 when none was read (or the client refused, see above).
    [[nodiscard]] int resultCode() const { return reply_.code; }
    // The last line read of the last reply; empty after a reply cut short.
    [[nodiscard]] const std::string& resultString() const { return reply_.last; }
    [[nodiscard]] const StringList& fullResult() const { return reply_.lines; }
    [[nodiscard]] int enhCode1() const { return reply_.enhanced.code1; }
    [[nodiscard]] int enhCode2() const { return reply_.enhanced.code2; }
    [[nodiscard]] int enhCode3() const { return reply_.enhanced.code3; }
    // The last reply's enhanced status code in words.
    [[nodiscard]] std::string enhCodeString() const;
    // Why the client itself stopped the last operation, or why no reply came; empty otherwise.
    [[nodiscard]] const std::string& lastFailure() const { return reply_.ownFailure; }

    // --- why the last operation failed (read after one that returned false) ---
    // The verdict on the reply that ended it, as a refusal of the step it answers; for the
    // client's own refusals and replies that never came, the verdict the client gave.
    [[nodiscard]] const Verdict& lastVerdict() const { return reply_.verdict; }
    // The step that reply answers (Connect for the connection and a TLS from the first byte).
    [[nodiscard]] SmtpStep failedStep() const { return reply_.step; }
    // A wait ran out: connect, TLS handshake, or a reply that never came.
    [[nodiscard]] bool timedOut() const { return reply_.timedOut; }

    // --- what login() learnt ---
    [[nodiscard]] const StringList& esmtpCap() const { return esmtpCap_; }
    [[nodiscard]] bool esmtp() const { return esmtp_; }
    [[nodiscard]] bool authDone() const { return authDone_; }
    // login() failed in AUTH: the server refused the credentials (or broke the exchange off).
    // A fact for the caller's report; the verdict already says what it means.
    [[nodiscard]] bool authFailed() const { return authFailed_; }
    // What the error challenge of the last login's OAUTHBEARER or XOAUTH2 said; nothing when
    // none came or its text was not Base64 of a JSON object.
    [[nodiscard]] const std::optional<OAuthChallenge>& oauthChallenge() const { return oauthChallenge_; }
    // The last login failed in AUTH with AuthMode::OAuth2 because the token itself was refused,
    // so that a caller may refresh it once and log in again on a new connection. Decided
    // conservatively: the error challenge's status says so (OAuthChallenge::tokenRefused), or, when
    // the server gave no status, the final reply is 535 with the enhanced status 5.7.8
    // (credentials invalid). Nothing else counts: no reply text is read.
    [[nodiscard]] bool tokenRefused() const { return tokenRefused_; }
    // The last login failed in AUTH with AuthMode::Password, and a refusal on the way said that
    // the provider takes no password at all, whatever it is: an enhanced status 5.7.139 (a
    // tenant that disabled password logins for SMTP) or 5.7.30 (basic authentication not
    // supported), or 534 5.7.9 (an application-specific password required). Decided by code and
    // enhanced status alone.
    [[nodiscard]] bool passwordsRefused() const { return passwordsRefused_; }
    // The last operation's message was held back by the commit gate; the connection is gone.
    [[nodiscard]] bool heldBack() const { return heldBack_; }
    [[nodiscard]] bool esmtpSize() const { return esmtpSize_; }
    [[nodiscard]] std::int64_t maxSize() const { return maxSize_; }
    // The first capability beginning with value (ASCII case ignored), empty when none.
    [[nodiscard]] std::string findCap(std::string_view value) const;

    // --- the dialogue ---
    // Connects (closing any earlier connection), reads the 220 greeting, EHLO (HELO when the
    // server refuses EHLO itself, not when it throttles, closes or falls silent), STARTTLS and a
    // second EHLO when asked and offered, AUTH when a user name or password is set, SIZE. True
    // when connection, greeting, introduction, any TLS upgrade and any AUTH succeeded; a refused
    // EHLO after STARTTLS fails the login, and nothing more is sent. AUTH tries the offered ones of
    // PLAIN, LOGIN, CRAM-MD5 and XOAUTH2 in turn, going on to the next only when the server says
    // the mechanism itself is unusable (504, 534, 538, x.5.4, x.7.9, x.7.11); any other refusal
    // (535: wrong user or password) ends the login at once, with that reply in the fields. Without
    // any of the four offered, the dialogue goes on unauthenticated. A failed login leaves the
    // connection open; the next login(), logout(), endDialogue() or the destructor closes it.
    //
    // With AuthMode::OAuth2 AUTH tries OAUTHBEARER when offered, else XOAUTH2 (XOAUTH2 also
    // follows an OAUTHBEARER the server says it cannot use, as above). A server offering neither
    // (or no AUTH at all) fails the login, its offer named, with nothing sent; so does a user or
    // token holding a control character, or an empty token (Local). In either mode XOAUTH2 and
    // OAUTHBEARER answer the server's error challenge with their error response, never "*", and
    // the login ends on the final reply that follows (see oauthChallenge(), tokenRefused()).
    bool login();
    // STARTTLS and the TLS handshake; false without sending when the server does not offer it
    // (a Transport refusal of the client's own).
    bool startTLS();
    // MAIL FROM:<value> with SIZE (when announced and size > 0) and RET (with DSN). value is
    // a bare address or empty; one that addressProblem() rejects is refused before sending.
    bool mailFrom(std::string_view value, std::int64_t size);
    // RCPT TO:<value> with NOTIFY and ORCPT (with DSN); value checked as for mailFrom().
    bool mailTo(std::string_view value);
    // DATA, the lines (dot-stuffed, each ended by CR LF, sent in pieces of about 1500 bytes)
    // and the end marker. Refused before DATA when a line holds CR or LF.
    bool mailData(const StringList& lines);
    // MAIL, every RCPT and DATA in one write, their replies read in order (PIPELINING, RFC
    // 2920, which the caller checks the server offers), then the lines and the end marker as
    // mailData() sends them. The addresses and lines are checked before anything is sent. On
    // failure the fields hold the reply of the first command refused, with its verdict, and
    // failedCommand() names it. A refusal of a command sent ahead does not keep its followers
    // from being answered: every reply is read, so the dialogue stays in step; only when DATA
    // was accepted after a refused recipient is the connection dropped, since any data sent
    // then would reach the recipients that were accepted. With resetFirst, RSET leads the group
    // (it may stand anywhere in one), ending the previous transaction of an open dialogue in
    // the same round trip; a refused RSET is reported as Reset.
    //
    // With AfterData::Quit, QUIT leaves in the same write as the end marker (the end of data may
    // lead a group, QUIT may close one): the reply to the end of data is read first and decides
    // the outcome, whose fields it fills; QUIT's reply is read next, kept apart (quitAccepted(),
    // quitResult()) and never changes it; then the connection is closed. Only the end marker
    // brings QUIT: a refusal before it leaves the dialogue open as without it.
    //
    // With next (and AfterData::Stay), the next transaction's group, led by RSET, leaves in the
    // same write as the end marker: the reply to the end of data is read first and alone decides
    // this outcome; the group's replies are read next and kept for the pipelinedTransaction()
    // with that sender and those recipients (and resetFirst), which then sends no group of its
    // own. Its MAIL carries no SIZE: the next message does not exist yet. When the group's DATA
    // got its 354, the server waits for that message's data, so any other operation first drops
    // the connection, which makes the server discard the transaction; so does a closed commit
    // gate, which is asked before the data of a group sent ahead.
    enum class AfterData : std::uint8_t { Stay, Quit };
    struct NextEnvelope {
        std::string from;
        StringList recipients;
    };
    bool pipelinedTransaction(std::string_view from, std::int64_t size,
                              const StringList& recipients, const StringList& lines,
                              bool resetFirst = false, AfterData after = AfterData::Stay,
                              const NextEnvelope* next = nullptr);
    // A group went ahead behind the last end of data and waits for its transaction: the dialogue
    // is not to be ended by QUIT (the server may be reading message data).
    [[nodiscard]] bool groupSentAhead() const { return ahead_.has_value(); }
    enum class Command : std::uint8_t { None, Reset, MailFrom, Recipient, Data };
    // The command a failed pipelinedTransaction() stopped at (None after one that succeeded),
    // and for Recipient the index of that recipient.
    [[nodiscard]] Command failedCommand() const { return failedCommand_; }
    [[nodiscard]] std::size_t failedRecipient() const { return failedRecipient_; }
    // The last pipelinedTransaction() sent QUIT after its end marker, and so closed the
    // connection; whether QUIT got its 221, and the last line of its reply (or why none came).
    [[nodiscard]] bool quitSent() const { return quitSent_; }
    [[nodiscard]] bool quitAccepted() const { return quitAccepted_; }
    [[nodiscard]] const std::string& quitResult() const { return quitResult_; }
    // RSET: the server drops any transaction and the dialogue goes on (RFC 5321 4.1.1.5); true
    // for 250.
    bool reset();
    // The connection is open and its last operation left no socket error: it may carry another
    // command.
    [[nodiscard]] bool connected() const;
    // QUIT, then closes the connection whatever the reply; true for 221.
    bool logout();
    // Ends the dialogue after a refusal: QUIT while the connection is still in step with the
    // server (the last reply was read whole and the socket has no error), then closes. The
    // reply fields keep the refusal.
    void endDialogue();

  private:
    // The last reply read, or the client's own reason in its place, with its verdict.
    struct Reply {
        StringList lines;
        std::string last;  // the last of lines
        int code = 0;
        EnhancedStatus enhanced;
        std::string ownFailure;
        SmtpStep step = SmtpStep::Connect;
        Verdict verdict;
        bool timedOut = false;
    };

    bool openConnection();
    // EHLO, and with heloFallback HELO when the server refused EHLO itself.
    bool introduce(bool heloFallback);
    // Unusable: the server refuses the mechanism itself (the next one may follow); Refused: it
    // refused the credentials; Broken: the exchange ended out of step.
    enum class AuthOutcome { Accepted, Unusable, Refused, Broken };
    // True when AUTH succeeded or none of the known mechanisms is offered.
    bool authenticate();
    AuthOutcome authenticatePlain();
    AuthOutcome authenticateLogin();
    AuthOutcome authenticateCramMd5();
    AuthOutcome authenticateXOAuth2();
    AuthOutcome authenticateOAuthBearer();
    // AuthMode::OAuth2: the OAuth mechanisms among the offered ones (capability as announced,
    // upper-cased; empty for none).
    bool authenticateWithToken(const std::string& capability);
    // An OAuth mechanism's initial response; a 334 is the error challenge, answered with
    // errorResponse before the final reply is read.
    AuthOutcome oauthExchange(const SmtpCommand& initial, const SmtpCommand& errorResponse);
    // The outcome of a refusal by its code and enhanced status.
    [[nodiscard]] AuthOutcome refusalOutcome(int code) const;
    // The outcome of the reply that should end a mechanism: 235 accepted; a further 334 prompt
    // cancels the exchange ("*", RFC 4954), Broken when the server still does not end it.
    AuthOutcome finalAuthReply(int code);
    // Cancels an AUTH exchange that is waiting for the client's response; a cancel the server
    // accepts gives answered.
    AuthOutcome cancelAuth(AuthOutcome answered);

    // Refuse (see refuse()) an address that must not reach the wire, or message lines holding a
    // line break of their own; true when refused.
    bool refusedAddress(std::string_view address, SmtpStep step);
    bool refusedLines(const StringList& lines);
    // The replies to a pipelined group: the first refusal (with its verdict) and DATA's code.
    struct GroupReplies {
        Command refused = Command::None;
        std::size_t refusedRecipient = 0;
        Reply firstRefusal;
        int dataCode = 0;
    };
    // RSET (with resetFirst), MAIL, every RCPT and DATA.
    [[nodiscard]] std::vector<SmtpCommand> groupCommands(std::string_view from, std::int64_t size,
                                                         const StringList& recipients,
                                                         bool resetFirst) const;
    // Reads the replies to a group that was sent, in order; reply_ is left at the last read.
    GroupReplies readGroup(const std::vector<SmtpCommand>& batch, bool resetFirst);
    // A group sent ahead that no transaction takes: when its DATA got 354, the connection is
    // dropped, since the server waits for message data.
    void dropGroupSentAhead();
    // The commit gate; a closed one drops the connection and refuses. True when open.
    bool passGate();
    // After a 354: the dot-stuffed lines in pieces, then the end marker (with QUIT behind it for
    // AfterData::Quit, or the next group with next); true for the end marker's 2xx. With
    // gateFirst the commit gate is asked before any data, else before the end marker.
    bool sendDataAndEnd(const StringList& lines, AfterData after = AfterData::Stay,
                        const NextEnvelope* next = nullptr, bool gateFirst = false);
    // Reads the reply to a QUIT sent behind the end marker into the quit fields, then closes;
    // the reply fields keep the end marker's.
    void finishQuitAfterData();

    // The one way bytes go out: the whole of data, traced as traceText.
    bool sendBytes(std::string_view data, std::string_view traceText);
    bool sendCommand(const SmtpCommand& command);
    // Reads one reply to step into reply_, judges it, and returns its code (0 for none).
    int readReply(SmtpStep step);
    // sendCommand then readReply; a failed send leaves the cause of an unread reply.
    int command(const SmtpCommand& command);

    void beginOperation() {
        dropGroupSentAhead();
        reply_.ownFailure.clear();
        heldBack_ = false;
    }
    // "host:port", as the operator's texts name the server.
    [[nodiscard]] std::string where() const;
    // A reply read in answer to step.
    void setReply(StringList lines, int code, SmtpStep step);
    // A refusal of the client's own: code 0, reason in the result fields and lastFailure(), and
    // the verdict the client gives it.
    void refuse(std::string reason, SmtpStep step, Verdict verdict, bool timedOut = false);
    // No reply to step: the cause of the socket's failure (a time-out, a closed connection).
    void refuseForNoReply(SmtpStep step);
    // The connection or the TLS handshake failed (step Connect, or StartTls after STARTTLS).
    void refuseForConnect();
    void refuseForTls(SmtpStep step);
    void trace(TraceDirection direction, std::string_view text) const;

    net::TcpSocket sock_;

    std::string targetHost_ = "127.0.0.1";
    std::string targetPort_ = "25";
    std::string ipInterface_ = "0.0.0.0";
    int timeout_ = 60000;
    std::string userName_;
    std::string password_;
    AuthMode authMode_ = AuthMode::Password;
    std::string systemName_;
    // The name this dialogue's EHLO and HELO give (systemName_ or the default).
    std::string ehloName_;
    bool autoTLS_ = false;
    bool fullSSL_ = false;
    DeliveryStatusNotification dsn_;
    TraceHook trace_;
    CommitGate commitGate_;
    bool heldBack_ = false;

    Reply reply_;

    StringList esmtpCap_;
    bool esmtp_ = false;
    bool authDone_ = false;
    bool authFailed_ = false;
    std::optional<OAuthChallenge> oauthChallenge_;
    bool tokenRefused_ = false;
    bool passwordsRefused_ = false;
    bool esmtpSize_ = false;
    std::int64_t maxSize_ = 0;
    Command failedCommand_ = Command::None;
    std::size_t failedRecipient_ = 0;
    bool quitSent_ = false;
    bool quitAccepted_ = false;
    std::string quitResult_;
    // The group that went behind the last end of data, with its replies.
    struct GroupSentAhead {
        NextEnvelope envelope;
        GroupReplies replies;
    };
    std::optional<GroupSentAhead> ahead_;
};

}  // namespace lembrix::smtp
