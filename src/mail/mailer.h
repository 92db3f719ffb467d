#pragma once

// The mail component: one outgoing message's addresses, texts, attachments and options, and
// the build of its MIME message.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/sendoutcome.h"
#include "mail/smtpsession.h"
#include "mime/charset.h"
#include "mime/lines.h"
#include "mime/message.h"
#include "smtp/smtpclient.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::mail {

// Progress of a build and a send, reported through Mailer::onMailProcess.
enum class MailStatus : std::uint8_t {
    pmsStartProcess,
    pmsConfigHeaders,
    pmsAddingMimeParts,
    pmsLoginSMTP,
    pmsStartSends,
    pmsSendTo,
    pmsSendCC,
    pmsSendBCC,
    pmsSendReplyTo,
    pmsSendData,
    pmsLogoutSMTP,
    pmsDone,
    pmsError,
};

class EventDispatcher;

using smtp::AuthMode;

// An address refused before anything is sent: it holds a control character, "<" or ">".
class InvalidAddress : public Error {
  public:
    using Error::Error;
};

enum class AttachmentDisposition : std::uint8_t { adAttachment, adInline };

// One attachment: its name, description, disposition and content. The content is immutable
// and shared with the message part built from it.
class MailAttachment {
  public:
    MailAttachment(std::string fileName, std::string description, AttachmentDisposition disposition,
                   std::string content);

    [[nodiscard]] const std::string& fileName() const { return fileName_; }
    [[nodiscard]] const std::string& description() const { return description_; }
    [[nodiscard]] AttachmentDisposition disposition() const { return disposition_; }
    [[nodiscard]] std::string_view content() const { return *content_; }
    [[nodiscard]] const mime::SharedBytes& sharedContent() const { return content_; }

  private:
    std::string fileName_;
    std::string description_;
    AttachmentDisposition disposition_;
    mime::SharedBytes content_;
};

class Mailer {
  public:
    using ProcessHandler = std::function<void(Mailer&, MailStatus)>;
    // Set throwIt to false to swallow the error: the operation then ends with SilentAbort.
    using ExceptionHandler = std::function<void(Mailer&, const Error&, bool& throwIt)>;
    using MailHandler = std::function<void(Mailer&)>;

    Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // --- server settings ---------------------------------------------------------------
    void setHost(std::string host) { host_ = std::move(host); }
    [[nodiscard]] const std::string& host() const { return host_; }
    void setPort(std::string port) { port_ = std::move(port); }
    [[nodiscard]] const std::string& port() const { return port_; }
    void setUsername(std::string username) { username_ = std::move(username); }
    [[nodiscard]] const std::string& username() const { return username_; }
    // The password, or with AuthMode::OAuth2 the OAuth 2.0 access token.
    void setPassword(std::string password) { password_ = std::move(password); }
    [[nodiscard]] const std::string& password() const { return password_; }
    // How the login signs in (smtp::AuthMode). Password, the default, is the password login;
    // with OAuth2 only OAUTHBEARER or XOAUTH2 get the token, and a failure whose token was
    // refused says so in Failure::tokenRefused.
    void setAuthMode(AuthMode mode) { authMode_ = mode; }
    [[nodiscard]] AuthMode authMode() const { return authMode_; }
    // TLS from the first byte.
    void setSetSSL(bool on) { setSSL_ = on; }
    [[nodiscard]] bool setSSL() const { return setSSL_; }
    // STARTTLS.
    void setSetTLS(bool on) { setTLS_ = on; }
    [[nodiscard]] bool setTLS() const { return setTLS_; }
    // Milliseconds; 0 keeps the SMTP client's own time-outs.
    void setTimeOut(int milliseconds) { timeOut_ = milliseconds; }
    [[nodiscard]] int timeOut() const { return timeOut_; }
    // Tries of the login and of the transaction; 0 and 1 both store 1. Only a temporary failure
    // that is not the login's is tried again (never a throttled, 421, refused-login or held-back
    // one), and always as a new transaction: after RSET on a dialogue still in step, else after
    // a new login. The first failure of the tries is the one reported.
    void setAttempts(std::uint8_t attempts);
    [[nodiscard]] std::uint8_t attempts() const { return attempts_; }
    // Over this component's own connection (no session), a server that offers PIPELINING gets
    // MAIL, RCPT and DATA in one write and QUIT behind the end of data; off (the default), each
    // command waits for its reply. A session follows its own setting (SmtpSession).
    void setPipelining(bool on) { pipelining_ = on; }
    [[nodiscard]] bool pipelining() const { return pipelining_; }
    void setUseThread(bool on) { useThread_ = on; }
    [[nodiscard]] bool useThread() const { return useThread_; }

    // --- message options ---------------------------------------------------------------
    void setReadingConfirmation(bool on) { readingConfirmation_ = on; }
    [[nodiscard]] bool readingConfirmation() const { return readingConfirmation_; }
    void setDeliveryConfirmation(bool on) { deliveryConfirmation_ = on; }
    [[nodiscard]] bool deliveryConfirmation() const { return deliveryConfirmation_; }
    void setIsHTML(bool on) { isHTML_ = on; }
    [[nodiscard]] bool isHTML() const { return isHTML_; }
    void setPriority(mime::MessagePriority priority) { priority_ = priority; }
    [[nodiscard]] mime::MessagePriority priority() const { return priority_; }
    // The charset the message is declared and sent in.
    void setDefaultCharset(mime::CharsetCode code) { defaultCharset_ = code; }
    [[nodiscard]] mime::CharsetCode defaultCharset() const { return defaultCharset_; }
    // The charset the texts are held in when they become message bytes.
    void setTextCharset(mime::CharsetCode code) { textCharset_ = code; }
    [[nodiscard]] mime::CharsetCode textCharset() const { return textCharset_; }

    // --- message content ---------------------------------------------------------------
    // The sender's bare address; refused when it holds a control character, "<" or ">".
    void setFrom(std::string address);
    [[nodiscard]] const std::string& from() const { return from_; }
    void setFromName(std::string name) { fromName_ = std::move(name); }
    [[nodiscard]] const std::string& fromName() const { return fromName_; }
    void setSubject(std::string subject) { subject_ = std::move(subject); }
    [[nodiscard]] const std::string& subject() const { return subject_; }
    // HTML body lines and plain-text body lines.
    [[nodiscard]] textutil::StringList& body() { return body_; }
    [[nodiscard]] const textutil::StringList& body() const { return body_; }
    [[nodiscard]] textutil::StringList& altBody() { return altBody_; }
    [[nodiscard]] const textutil::StringList& altBody() const { return altBody_; }
    [[nodiscard]] const textutil::StringList& replyTo() const { return replyTo_; }
    [[nodiscard]] const textutil::StringList& bcc() const { return bcc_; }
    [[nodiscard]] const std::vector<MailAttachment>& attachments() const { return attachments_; }

    // With a name: one entry, the name (without control characters) as a quoted-string and
    // <email> (textutil::mailboxEntry). Without: email is split into pieces at the first of
    // ";", ",", "|" found outside double quotes (textutil::splitAddressList: trimmed, empty
    // pieces skipped), each an address or a name and <address>. Every address is checked: a
    // control character in a piece, or "<" or ">" in its address, throws Error.
    void addAddress(const std::string& email, const std::string& name = {});
    void addReplyTo(const std::string& email, const std::string& name = {});
    void addCC(const std::string& email, const std::string& name = {});
    void addBCC(const std::string& email);

    // A file's whole content; the description defaults to the file name without directory.
    void addAttachment(const std::string& fileName, const std::string& description = {},
                       AttachmentDisposition disposition = AttachmentDisposition::adInline);
    // A stream's whole content, read from its start; a null stream is an error. The
    // description (also the file name) defaults to "file_" + the time as hhnnsszzz.
    void addAttachment(std::istream* stream, const std::string& description = {},
                       AttachmentDisposition disposition = AttachmentDisposition::adInline);
    // Bytes held in memory, taken over without a copy; same naming rule as a stream.
    void addAttachmentBytes(std::string content, const std::string& description = {},
                            AttachmentDisposition disposition = AttachmentDisposition::adInline);
    void clearAttachments() { attachments_.clear(); }

    // Empties the message (attachments, header, parts, reply-to, blind copies, bodies,
    // subject); keeps the server settings, the sender and the options.
    void clear();

    // Builds the MIME message and keeps its text for saving.
    void buildMimeMessage();
    // Builds, writes the message to the file (when the name is not empty), then clear().
    void saveToFile(const std::string& fileName);
    // Writes the text of the last build; false when writing failed.
    bool saveToStream(std::ostream& stream) const;
    // The text of the last build, one entry per line without line terminators.
    [[nodiscard]] const mime::LineList& messageLines() const { return messageLines_; }

    [[nodiscard]] mime::MimeMessage& mimeMessage() { return mimeMessage_; }
    [[nodiscard]] const mime::MimeMessage& mimeMessage() const { return mimeMessage_; }

    // --- sending ---------------------------------------------------------------------------
    // With useThreadNow false: builds the message and delivers it, returning when the server
    // took it; throws Error (or SilentAbort, see onMailException) otherwise. Once the server took
    // the message nothing turns the send into a failure: a refused or unanswered QUIT leaves a
    // warning in the outcome. With true: sends a copy of this component on a background thread
    // and returns at once (mail/background_sender.h).
    void send(bool useThreadNow);
    void send() { send(useThread_); }
    // The full text of the last SMTP failure.
    [[nodiscard]] const std::string& getLastSmtpError() const { return lastSmtpError_; }
    // The one outcome of the last synchronous send, which callers decide on: accepted (the
    // final reply to the end of data, the Message-ID, the recipients taken, a warning) or failed
    // (scope, kind, step, the whole error text, the reply). A failure that came before any
    // SMTP step (the build of the message) is Local, with that error's text. A background send
    // leaves the default (Local, no message) here; its copy has its own.
    [[nodiscard]] const SendOutcome& lastOutcome() const { return lastOutcome_; }
    // The SMTP client. Host, port, credentials, the authentication mode and both TLS switches
    // are copied into it from this component at every send; its other settings (CA file, trace
    // hook) are set here.
    [[nodiscard]] smtp::SmtpClient& smtp() { return smtp_; }
    [[nodiscard]] const smtp::SmtpClient& smtp() const { return smtp_; }
    // With a session, synchronous sends go through the session's client and leave its dialogue
    // open for the next message (RSET instead of a new login); without one (the default), each
    // send connects, logs in and says QUIT. A background send never uses the session.
    void setSession(std::shared_ptr<SmtpSession> session) { session_ = std::move(session); }
    [[nodiscard]] const std::shared_ptr<SmtpSession>& session() const { return session_; }
    // Asked before each synchronous send hands its message over (smtp::CommitGate); a false
    // answer fails the send at its data step with nothing delivered. Not copied by assign().
    void setCommitGate(smtp::CommitGate gate) { commitGate_ = std::move(gate); }
    // On a pipelining session: the envelope of the session's next message, whose group then
    // leaves in the same write as this message's end of data (SmtpClient::pipelinedTransaction).
    // Ignored elsewhere. Not copied by assign().
    void setNextEnvelope(std::optional<smtp::SmtpClient::NextEnvelope> next) {
        nextEnvelope_ = std::move(next);
    }
    // Where a background send runs this component's event handlers.
    void setEventDispatcher(std::shared_ptr<EventDispatcher> dispatcher) {
        eventDispatcher_ = std::move(dispatcher);
    }
    [[nodiscard]] const std::shared_ptr<EventDispatcher>& eventDispatcher() const {
        return eventDispatcher_;
    }
    // Makes this component a copy of source for a background send: settings, options, events,
    // sender, subject, bodies, attachments, reply-to and blind copies, and the header's
    // recipients, organization, custom lines, date and X-Mailer; the SMTP client's connection
    // and TLS settings (not its trace hook, which would run on the background thread).
    void assign(const Mailer& source);

    // --- events --------------------------------------------------------------------------
    ProcessHandler onMailProcess;
    ExceptionHandler onMailException;
    MailHandler onBeforeMailProcess;
    MailHandler onAfterMailProcess;

    void mailProcess(MailStatus status);

  private:
    void addAddressList(const std::string& text, textutil::StringList& list);
    void addNamedOrList(const std::string& email, const std::string& name,
                        textutil::StringList& list);
    void appendAttachment(std::string fileName, std::string description,
                          AttachmentDisposition disposition, std::string content);
    // Hands the error to onMailException and throws it, or SilentAbort when the hook says so.
    [[noreturn]] void deliverException(const Error& error);

    // --- the send sequence (mailer_send.cpp) ---
    struct Envelope;
    class Tries;
    void sendSynchronously();
    // Copies the server settings into the client this send goes through.
    void prepareClient();
    // The envelope of the built message; an address it cannot carry fails the send.
    [[nodiscard]] Envelope envelope();
    // The client this send goes through: the session's, or this component's own.
    [[nodiscard]] smtp::SmtpClient& client() { return session_ ? session_->client() : smtp_; }
    // What a login depends on: a session's open dialogue serves only the same settings.
    [[nodiscard]] std::string loginSettings() const;
    // Connects and logs in, tried again while that may help; a session records the login.
    void logIn(Tries& tries);
    // Connects and logs in, or, on a session's open dialogue with the same settings, RSET. True
    // when the RSET is left to lead the next pipelined group.
    bool openDialogue(Tries& tries);
    // This send pipelines: the session (or, without one, this component) asks for it, and the
    // server offers it.
    [[nodiscard]] bool pipelines();
    // The transaction, tried again as a new one while that may help; fails the send otherwise.
    void deliver(const Envelope& envelope, bool resetFirst, Tries& tries);
    // One transaction, MAIL, RCPT and DATA one at a time or (when this send pipelines) in one
    // write, led by RSET with resetFirst on a session and followed by QUIT without one; false
    // with the step text of the command refused.
    bool sendOneByOne(const Envelope& envelope, std::string_view& stepText);
    bool sendPipelined(const Envelope& envelope, bool resetFirst, Tries& tries,
                       std::string_view& stepText);
    // Records the accepted outcome and ends the dialogue (QUIT) or leaves it to the session.
    void accept(const Envelope& envelope);
    // Records the failure, reports pmsError, hands it to deliverException and clears the
    // message whatever happens there.
    [[noreturn]] void raiseSmtpFailure(Failure failure);
    void addTextPart(mime::MimePart& parent, const textutil::StringList& lines, const char* subtype,
                     const char* description);
    void giveCharsets(mime::MimePart& part) const;
    [[nodiscard]] std::string senderText() const;

    smtp::SmtpClient smtp_;
    std::shared_ptr<SmtpSession> session_;
    smtp::CommitGate commitGate_;
    std::optional<smtp::SmtpClient::NextEnvelope> nextEnvelope_;
    mime::MimeMessage mimeMessage_;
    mime::LineList messageLines_;
    std::string lastSmtpError_;
    SendOutcome lastOutcome_;
    std::shared_ptr<EventDispatcher> eventDispatcher_;

    std::string host_;
    std::string port_ = "25";
    std::string username_;
    std::string password_;
    AuthMode authMode_ = AuthMode::Password;
    bool setSSL_ = false;
    bool setTLS_ = false;
    int timeOut_ = 0;
    bool pipelining_ = false;
    bool useThread_ = false;
    std::uint8_t attempts_ = 3;

    bool readingConfirmation_ = false;
    bool deliveryConfirmation_ = false;
    bool isHTML_ = false;
    mime::MessagePriority priority_ = mime::MessagePriority::MP_normal;
    mime::CharsetCode defaultCharset_ = mime::CharsetCode::UTF_8;
    mime::CharsetCode textCharset_ = mime::CharsetCode::CP1252;

    std::string from_;
    std::string fromName_;
    std::string subject_;
    textutil::StringList body_;
    textutil::StringList altBody_;
    textutil::StringList replyTo_;
    textutil::StringList bcc_;
    std::vector<MailAttachment> attachments_;
};

}  // namespace lembrix::mail
