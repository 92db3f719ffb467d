// The send sequence of the mail component: build the message, then log in, declare the sender,
// name each recipient, transfer the data and log out. Every failure is the client's verdict on
// the reply that ended it; no error text is read to decide anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/background_sender.h"
#include "mail/mailer.h"
#include "smtp/oauthchallenge.h"
#include "smtp/smtpcommands.h"
#include "textutil/text.h"

namespace lembrix::mail {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// The first line of a failure text, naming the step that failed.
constexpr std::string_view kLoginFailed = "SMTP Error: Unable to Login.";
constexpr std::string_view kMailFromFailed = "SMTP Error: Unable to send MailFrom.";
constexpr std::string_view kMailToFailed = "SMTP Error: Unable to send MailTo.";
constexpr std::string_view kCcFailed = "SMTP Error: Unable to send CC list.";
constexpr std::string_view kBccFailed = "SMTP Error: Unable to send BCC list.";
constexpr std::string_view kDataFailed = "SMTP Error: Unable to send Mail data.";
constexpr std::string_view kResetFailed = "SMTP Error: Unable to Reset.";

// Collects the distinct, non-blank replies of the failed tries of one send, one per line.
void addReplyText(std::string& errorText, const std::string& reply) {
    if (textutil::trim(reply).empty() || errorText.find(reply) != std::string::npos) {
        return;
    }
    if (!errorText.empty()) {
        errorText += kCrLf;
    }
    errorText += reply;
}

// Why an OAuth 2.0 login was refused: what the server's error challenge said, else that the
// token was refused; "" for no reply or no permanent one, and when the client refused on its own
// (its reason is the reply text already).
std::string oauthCause(const smtp::SmtpClient& client) {
    if (const auto& error = client.oauthChallenge()) {
        const std::string details = smtp::oauthChallengeDetails(*error);
        return "O servidor recusou o token de acesso OAuth 2.0" +
               (details.empty() ? std::string() : " (" + details + ")") + ".";
    }
    if (client.resultCode() / 100 != 5) {
        return {};
    }
    return "O servidor recusou o token de acesso OAuth 2.0: confira o usuário e a conta que "
           "autorizou o acesso.";
}

// What the operator can do about the server's last reply, where that is known; "" otherwise.
std::string likelyFix(const smtp::SmtpClient& client) {
    if (client.authFailed() && client.authMode() == AuthMode::OAuth2) {
        return oauthCause(client);
    }
    if (client.authFailed() && client.passwordsRefused()) {
        return "Login recusado: o provedor não aceita mais senha: use OAuth 2.0 (veja o README).";
    }
    const int code = client.resultCode();
    const bool credentialsRefused =
        code == 535 || (code / 100 == 5 && client.enhCode2() == 7 && client.enhCode3() == 8);
    if (credentialsRefused) {
        return "O servidor recusou o usuário ou a senha do e-mail: confira os dois.";
    }
    if (code == 530) {
        if (textutil::asciiUpper(client.resultString()).find("STARTTLS") != std::string::npos) {
            return "O servidor exige STARTTLS antes do envio: marque TLS.";
        }
        return "O servidor exige autenticação: informe o usuário e a senha do e-mail.";
    }
    return {};
}

// What the client's last failed operation means for the send (without its text).
Failure failureOf(const smtp::SmtpClient& client) {
    Failure failure;
    failure.scope = client.lastVerdict().scope;
    failure.kind = client.lastVerdict().kind;
    failure.step = client.failedStep();
    failure.replyCode = client.resultCode();
    if (client.resultCode() != 0) {
        failure.reply = client.resultString();
    }
    failure.timedOut = client.timedOut();
    failure.tokenRefused = client.authFailed() && client.tokenRefused();
    return failure;
}

// A failure the component decides itself, before or without a reply: permanent.
Failure ownFailure(FailureScope scope, SmtpStep step, std::string message) {
    Failure failure;
    failure.scope = scope;
    failure.kind = FailureKind::Permanent;
    failure.step = step;
    failure.message = std::move(message);
    return failure;
}

}  // namespace

// What the envelope carries: the sender, each recipient with the step text its refusal is
// reported with and the progress status its list reports, the size and the message lines.
struct Mailer::Envelope {
    struct Recipient {
        std::string address;
        std::string_view stepText;
        MailStatus status;
    };
    std::string from;
    std::vector<Recipient> recipients;
    std::int64_t size = 0;
    textutil::StringList lines;

    [[nodiscard]] textutil::StringList addresses() const {
        textutil::StringList list;
        list.reserve(recipients.size());
        for (const Recipient& recipient : recipients) {
            list.push_back(recipient.address);
        }
        return list;
    }
};

// The failed tries of one send. Each run of tries (the login, the transaction) reports its first
// failure; the distinct replies of every try, in order, make the error text.
class Mailer::Tries {
  public:
    explicit Tries(unsigned attempts) : attempts_(attempts) {}

    // A try failed with the client's last operation (reported with stepText when it is the
    // first of its run). True when another try may follow: tries are left, and the failure is
    // temporary and not the login's; a wrong password, a refused greeting, a sending limit or a
    // held-back message would only be met again.
    bool failed(const smtp::SmtpClient& client, std::string_view stepText) {
        addReplyText(replies_, client.resultString());
        if (!first_) {
            first_ = failureOf(client);
            stepText_ = stepText;
        }
        ++tries_;
        const smtp::Verdict& verdict = client.lastVerdict();
        return tries_ < attempts_ && verdict.kind == FailureKind::Temporary &&
               verdict.scope != FailureScope::Login;
    }
    // The client's last reply joins the error text without counting as a try of its own.
    void addReply(const smtp::SmtpClient& client) { addReplyText(replies_, client.resultString()); }
    // A try succeeded: the next failure begins a run of its own.
    void succeeded() {
        first_.reset();
        tries_ = 0;
    }
    // The failure to report: the first of the last run, with the step's fixed line, every
    // reply met, and what to do about the client's last one.
    [[nodiscard]] Failure failure(const smtp::SmtpClient& client) const {
        Failure failure = first_.value_or(failureOf(client));
        std::string replies = replies_;
        addReplyText(replies, likelyFix(client));
        failure.message = std::string(stepText_) + std::string(kCrLf) + replies;
        return failure;
    }

  private:
    unsigned attempts_;
    unsigned tries_ = 0;
    std::optional<Failure> first_;
    std::string_view stepText_;
    std::string replies_;
};

void Mailer::send(bool useThreadNow) {
    lastOutcome_ = {};
    if (useThreadNow) {
        startBackgroundSend(this);
        return;
    }
    try {
        sendSynchronously();
    } catch (const std::exception& error) {
        // A failure before any SMTP step decided the outcome (the build of the message).
        if (!lastOutcome_.isAccepted() && lastOutcome_.failure().message.empty()) {
            lastOutcome_ = SendOutcome::failed(
                ownFailure(FailureScope::Local, SmtpStep::Connect, error.what()));
        }
        throw;
    }
}

void Mailer::raiseSmtpFailure(Failure failure) {
    lastSmtpError_ = failure.message;
    const Error error(failure.message);
    lastOutcome_ = SendOutcome::failed(std::move(failure));
    // A server that refused a step is told the dialogue is over, while it still listens. A
    // session's next message then starts on a new connection, unless its group already went
    // behind this message's end of data: then it goes on where that group stands. Not after a
    // throttle, whose wait that group must not spend open on the server.
    if (!client().groupSentAhead() || lastOutcome_.failure().kind == FailureKind::Throttled) {
        client().endDialogue();
    }
    try {
        mailProcess(MailStatus::pmsError);
        deliverException(error);
    } catch (...) {
        clear();
        throw;
    }
}

std::string Mailer::loginSettings() const {
    std::string settings;
    for (const std::string* part : {&host_, &port_, &username_, &password_}) {
        settings += *part;
        settings += '\0';
    }
    return settings + std::to_string(int{setSSL_}) + std::to_string(int{setTLS_}) +
           std::to_string(static_cast<int>(authMode_)) + ' ' + std::to_string(timeOut_);
}

void Mailer::prepareClient() {
    smtp::SmtpClient& smtp = client();
    if (timeOut_ > 0) {
        smtp.setTimeout(timeOut_);
        smtp.sock().setConnectionTimeout(timeOut_);
    }
    smtp.setTargetHost(host_);
    smtp.setTargetPort(port_);
    smtp.setUserName(username_);
    smtp.setPassword(password_);
    smtp.setAuthMode(authMode_);
    smtp.setFullSSL(setSSL_);
    smtp.setAutoTLS(setTLS_);
    smtp.setDeliveryStatusNotification({});
    smtp.setCommitGate(commitGate_);
}

Mailer::Envelope Mailer::envelope() {
    Envelope envelope;
    envelope.from = from_;
    const mime::MessageHeader& header = mimeMessage_.header();
    const auto add = [&envelope](const textutil::StringList& entries, std::string_view stepText,
                                 MailStatus status) {
        for (const std::string& entry : entries) {
            envelope.recipients.push_back(
                {textutil::splitMailboxEntry(entry).address, stepText, status});
        }
    };
    add(header.toList(), kMailToFailed, MailStatus::pmsSendTo);
    add(header.ccList(), kCcFailed, MailStatus::pmsSendCC);
    add(bcc_, kBccFailed, MailStatus::pmsSendBCC);
    envelope.size = static_cast<std::int64_t>(messageLines_.octetsWithCrLf());
    envelope.lines = messageLines_.toVector();

    // Every address the envelope will carry is checked before anything goes out, so that a
    // refused recipient never leaves a transaction half done.
    const auto check = [this](const std::string& address, std::string_view stepText,
                              SmtpStep step) {
        if (std::string problem = smtp::addressProblem(address); !problem.empty()) {
            raiseSmtpFailure(ownFailure(FailureScope::Reminder, step,
                                        std::string(stepText) + std::string(kCrLf) + problem));
        }
    };
    check(textutil::splitMailboxEntry(from_).address, kMailFromFailed, SmtpStep::MailFrom);
    for (const Envelope::Recipient& recipient : envelope.recipients) {
        check(recipient.address, recipient.stepText, SmtpStep::Recipient);
    }
    return envelope;
}

void Mailer::logIn(Tries& tries) {
    smtp::SmtpClient& smtp = client();
    while (!smtp.login()) {
        if (!tries.failed(smtp, kLoginFailed)) {
            raiseSmtpFailure(tries.failure(smtp));
        }
    }
    tries.succeeded();
    if (session_) {
        session_->loggedIn(loginSettings());
    }
}

bool Mailer::openDialogue(Tries& tries) {
    smtp::SmtpClient& smtp = client();
    // A session's open dialogue serves only the settings it logged in with.
    if (session_ && session_->usableFor(loginSettings())) {
        if (pipelines()) {
            return true;  // RSET leads the next pipelined group
        }
        if (smtp.reset()) {
            return false;
        }
        // A server that falls silent is not a dialogue closed while idle: a new login would
        // wait for its greeting as long again. Only a closed (or refused) dialogue brings one.
        if (smtp.timedOut()) {
            tries.failed(smtp, kResetFailed);
            raiseSmtpFailure(tries.failure(smtp));
        }
        smtp.endDialogue();
    }
    logIn(tries);
    return false;
}

bool Mailer::pipelines() {
    const bool asked = session_ ? session_->pipelining() : pipelining_;
    return asked && !client().findCap("PIPELINING").empty();
}

void Mailer::sendSynchronously() {
    buildMimeMessage();
    prepareClient();
    mailProcess(MailStatus::pmsLoginSMTP);
    if (host_.empty()) {
        raiseSmtpFailure(
            ownFailure(FailureScope::Local, SmtpStep::Connect, "SMTP Error: Server not informed"));
    }
    const Envelope envelope = this->envelope();

    Tries tries(attempts_);
    const bool resetPending = openDialogue(tries);
    smtp::SmtpClient& smtp = client();
    if (deliveryConfirmation_) {
        if (smtp.findCap("DSN").empty()) {
            // Every message of this login would meet the same missing capability.
            raiseSmtpFailure(ownFailure(
                FailureScope::Login, SmtpStep::Ehlo,
                "SMTP Error: The SMTP Server does not support Delivery Status Notification"));
        }
        smtp.setDeliveryStatusNotification(
            {smtp::DsnEvent::dsnSuccess, smtp::DsnEvent::dsnFailure});
    }

    mailProcess(MailStatus::pmsStartSends);
    deliver(envelope, resetPending, tries);
    accept(envelope);
}

void Mailer::deliver(const Envelope& envelope, bool resetFirst, Tries& tries) {
    smtp::SmtpClient& smtp = client();
    for (;;) {
        std::string_view stepText;
        const bool taken = pipelines() ? sendPipelined(envelope, resetFirst, tries, stepText)
                                       : sendOneByOne(envelope, stepText);
        if (taken) {
            return;
        }
        if (!tries.failed(smtp, stepText)) {
            raiseSmtpFailure(tries.failure(smtp));
        }
        // The next try is a new transaction: the failed one is never continued, so no DATA
        // goes to a transaction the server already ended.
        resetFirst = false;
        if (!smtp.connected() || !smtp.reset()) {
            smtp.endDialogue();
            if (!smtp.login()) {
                tries.addReply(smtp);
                raiseSmtpFailure(tries.failure(smtp));
            }
            if (session_) {
                session_->loggedIn(loginSettings());
            }
        }
    }
}

bool Mailer::sendOneByOne(const Envelope& envelope, std::string_view& stepText) {
    smtp::SmtpClient& smtp = client();
    if (!smtp.mailFrom(envelope.from, envelope.size)) {
        stepText = kMailFromFailed;
        return false;
    }
    mailProcess(MailStatus::pmsSendTo);
    MailStatus reported = MailStatus::pmsSendTo;
    for (const Envelope::Recipient& recipient : envelope.recipients) {
        if (recipient.status != reported) {
            reported = recipient.status;
            mailProcess(reported);
        }
        if (!smtp.mailTo(recipient.address)) {
            stepText = recipient.stepText;
            return false;
        }
    }
    mailProcess(MailStatus::pmsSendData);
    if (!smtp.mailData(envelope.lines)) {
        stepText = kDataFailed;
        return false;
    }
    return true;
}

bool Mailer::sendPipelined(const Envelope& envelope, bool resetFirst, Tries& tries,
                           std::string_view& stepText) {
    smtp::SmtpClient& smtp = client();
    mailProcess(MailStatus::pmsSendData);
    const textutil::StringList recipients = envelope.addresses();
    // A connection of this message alone ends with it: QUIT rides behind the end of data, whose
    // reply alone decides the outcome.
    using AfterData = smtp::SmtpClient::AfterData;
    const AfterData after = session_ ? AfterData::Stay : AfterData::Quit;
    const smtp::SmtpClient::NextEnvelope* next =
        session_ && nextEnvelope_ ? &*nextEnvelope_ : nullptr;
    bool taken = smtp.pipelinedTransaction(envelope.from, envelope.size, recipients, envelope.lines,
                                           resetFirst, after, next);
    using Command = smtp::SmtpClient::Command;
    if (!taken && smtp.failedCommand() == Command::Reset) {
        if (smtp.timedOut()) {
            // Silence, not a closed dialogue: see openDialogue().
            tries.failed(smtp, kResetFailed);
            raiseSmtpFailure(tries.failure(smtp));
        }
        // The open dialogue is gone (a server that closed it while idle) or out of step: the
        // message goes on a new connection. Nothing of it was taken: a DATA accepted after a
        // refused command drops the connection before any data.
        smtp.endDialogue();
        logIn(tries);
        taken = smtp.pipelinedTransaction(envelope.from, envelope.size, recipients, envelope.lines,
                                          false, after, next);
    }
    if (!taken) {
        // Reported with the step texts of the commands sent one at a time, so that callers
        // tell the failures apart the same way.
        switch (smtp.failedCommand()) {
            case Command::MailFrom:
                stepText = kMailFromFailed;
                break;
            case Command::Recipient:
                stepText = envelope.recipients.at(smtp.failedRecipient()).stepText;
                break;
            case Command::Reset:
                stepText = kResetFailed;
                break;
            case Command::None:
            case Command::Data:
                stepText = kDataFailed;
                break;
        }
    }
    return taken;
}

void Mailer::accept(const Envelope& envelope) {
    smtp::SmtpClient& smtp = client();
    Accepted accepted;
    accepted.reply = smtp.resultString();
    const std::string messageId = textutil::trim(mimeMessage_.header().messageId());
    accepted.messageId = messageId.empty() ? std::string() : "<" + messageId + ">";
    accepted.recipients = envelope.addresses();

    if (session_) {
        // The dialogue stays open for the session's next message.
        session_->messageTaken();
    } else {
        mailProcess(MailStatus::pmsLogoutSMTP);
        // The server has the message: what it says to QUIT changes nothing about that. A
        // pipelined transaction already sent QUIT behind the end of data and read its reply.
        const bool quitAccepted = smtp.quitSent() ? smtp.quitAccepted() : smtp.logout();
        if (!quitAccepted) {
            accepted.warning =
                "A mensagem foi aceita; o encerramento da conexão falhou: " +
                textutil::printableText(smtp.quitSent() ? smtp.quitResult() : smtp.resultString());
        }
    }
    lastOutcome_ = SendOutcome::accepted(std::move(accepted));

    mailProcess(MailStatus::pmsDone);
    try {
        if (onAfterMailProcess) {
            onAfterMailProcess(*this);
        }
    } catch (...) {
        clear();
        throw;
    }
    clear();
}

void Mailer::assign(const Mailer& source) {
    if (&source == this) {
        return;
    }
    host_ = source.host_;
    port_ = source.port_;
    username_ = source.username_;
    password_ = source.password_;
    authMode_ = source.authMode_;
    setSSL_ = source.setSSL_;
    setTLS_ = source.setTLS_;
    timeOut_ = source.timeOut_;
    useThread_ = source.useThread_;
    pipelining_ = source.pipelining_;
    attempts_ = source.attempts_;
    readingConfirmation_ = source.readingConfirmation_;
    deliveryConfirmation_ = source.deliveryConfirmation_;
    isHTML_ = source.isHTML_;
    priority_ = source.priority_;
    defaultCharset_ = source.defaultCharset_;
    textCharset_ = source.textCharset_;
    from_ = source.from_;
    fromName_ = source.fromName_;
    subject_ = source.subject_;
    body_ = source.body_;
    altBody_ = source.altBody_;
    replyTo_ = source.replyTo_;
    bcc_ = source.bcc_;
    // The attachments' contents are immutable and shared, so the copy holds the same bytes.
    attachments_ = source.attachments_;
    onMailProcess = source.onMailProcess;
    onMailException = source.onMailException;
    onBeforeMailProcess = source.onBeforeMailProcess;
    onAfterMailProcess = source.onAfterMailProcess;
    eventDispatcher_ = source.eventDispatcher_;

    mime::MessageHeader& header = mimeMessage_.header();
    const mime::MessageHeader& sourceHeader = source.mimeMessage_.header();
    header.toList() = sourceHeader.toList();
    header.ccList() = sourceHeader.ccList();
    header.setOrganization(sourceHeader.organization());
    header.customHeaders() = sourceHeader.customHeaders();
    header.setDate(sourceHeader.date());
    header.setXMailer(sourceHeader.xMailer());

    // The client settings that are not copied in from this component at every send.
    smtp_.setSystemName(source.smtp_.systemName());
    smtp_.setIPInterface(source.smtp_.ipInterface());
    smtp_.setTimeout(source.smtp_.timeout());
    smtp_.sock().setConnectionTimeout(source.smtp_.sock().connectionTimeout());
    smtp_.sock().ssl().assign(source.smtp_.sock().ssl());
}

}  // namespace lembrix::mail
