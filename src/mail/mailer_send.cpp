// The send sequence of the mail component: build the message, then log in, declare the sender,
// name each recipient, transfer the data and log out, each step tried up to attempts() times.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "mail/background_sender.h"
#include "mail/mailer.h"
#include "smtp/smtpcommands.h"
#include "textutil/text.h"

namespace lembrix::mail {

namespace {

constexpr std::string_view kCrLf = "\r\n";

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

// RFC 5321: the server is closing the transmission channel.
constexpr int kServiceClosing = 421;

// Runs step up to attempts times; each failed try adds the client's last reply to errorText. A
// login the server refused in AUTH is not tried again: it would offer the same password again.
// Nor is a step after a 421: the server has closed the channel, so a retry would only meet the
// closed connection and replace the server's reply with that.
bool withRetries(std::uint8_t attempts, const smtp::SmtpClient& client, std::string& errorText,
                 const std::function<bool()>& step) {
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        if (step()) {
            return true;
        }
        addReplyText(errorText, client.resultString());
        if (client.authFailed() || client.resultCode() == kServiceClosing || client.heldBack()) {
            break;
        }
    }
    return false;
}

// What the operator can do about the server's last reply, where that is known; "" otherwise.
std::string likelyFix(const smtp::SmtpClient& client) {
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

// The step's fixed text, then the replies collected, then what to do about the last one.
std::string failureText(std::string_view step, std::string errorText,
                        const smtp::SmtpClient& client) {
    addReplyText(errorText, likelyFix(client));
    return std::string(step) + std::string(kCrLf) + errorText;
}

std::string failureText(std::string_view step, const std::string& errorText) {
    return std::string(step) + std::string(kCrLf) + errorText;
}

// The step a failure text names by its fixed first words.
SendStep stepOf(std::string_view message) {
    static constexpr std::pair<std::string_view, SendStep> kSteps[] = {
        {"SMTP Error: Unable to Login.", SendStep::Login},
        {"SMTP Error: Unable to send MailFrom.", SendStep::MailFrom},
        {"SMTP Error: Unable to send MailTo.", SendStep::Recipients},
        {"SMTP Error: Unable to send CC list.", SendStep::Recipients},
        {"SMTP Error: Unable to send BCC list.", SendStep::Recipients},
        {"SMTP Error: Unable to send Mail data.", SendStep::Data},
        {"SMTP Error: Unable to Logout.", SendStep::Logout},
    };
    for (const auto& [text, step] : kSteps) {
        if (message.starts_with(text)) {
            return step;
        }
    }
    return SendStep::Setup;
}

}  // namespace

bool SendFailure::belongsToMessage() const {
    if (step != SendStep::MailFrom && step != SendStep::Recipients && step != SendStep::Data) {
        return false;
    }
    if (beforeConnecting) {
        return true;
    }
    // RFC 4954: 530 is the server's answer to a transaction that needs a login first.
    constexpr int kAuthenticationRequired = 530;
    return !authRefused && replyCode >= 500 && replyCode <= 599 &&
           replyCode != kAuthenticationRequired;
}

bool SendFailure::throttled() const {
    if (step == SendStep::None || step == SendStep::Setup || step == SendStep::Logout) {
        return false;
    }
    // Until the sends start only the login talks to the server; an address refused by the
    // client itself carries no reply.
    if (beforeConnecting && step != SendStep::Login) {
        return false;
    }
    // RFC 3463: class 4 is a transient failure, subject 7 the security or policy status.
    constexpr int kPolicySubject = 7;
    return replyCode == kServiceClosing ||
           (replyCode / 100 == 4 && enhanced.code1 == 4 && enhanced.code2 == kPolicySubject);
}

void Mailer::send(bool useThreadNow) {
    lastSendFailure_ = {};
    lastStatus_ = MailStatus::pmsStartProcess;
    if (useThreadNow) {
        startBackgroundSend(this);
        return;
    }
    sendSynchronously();
}

void Mailer::raiseSmtpFailure(const std::string& message) {
    lastSmtpError_ = message;
    smtp::SmtpClient& smtp = client();
    // The envelope's addresses are checked before the login starts the sends.
    const bool beforeConnecting = lastStatus_ < MailStatus::pmsStartSends;
    const SendStep step = stepOf(message);
    lastSendFailure_ = {step,
                        smtp.resultCode(),
                        beforeConnecting,
                        !beforeConnecting && !(username_.empty() && password_.empty()) &&
                            !smtp.findCap("AUTH").empty() && !smtp.authDone(),
                        {},
                        {}};
    if ((!beforeConnecting || step == SendStep::Login) && smtp.resultCode() != 0) {
        lastSendFailure_.enhanced = {smtp.enhCode1(), smtp.enhCode2(), smtp.enhCode3()};
        lastSendFailure_.reply = smtp.resultString();
    }
    // A server that refused a step is told the dialogue is over, while it still listens. A
    // session's next message then starts on a new connection.
    smtp.endDialogue();
    try {
        mailProcess(MailStatus::pmsError);
        deliverException(Error(message));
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
    return settings + std::to_string(int{setSSL_}) + std::to_string(int{setTLS_}) + ' ' +
           std::to_string(timeOut_);
}

void Mailer::logIn(std::string& errorText) {
    smtp::SmtpClient& smtp = client();
    if (!withRetries(attempts_, smtp, errorText, [&smtp] { return smtp.login(); })) {
        raiseSmtpFailure(failureText("SMTP Error: Unable to Login.", errorText, smtp));
    }
    if (session_) {
        session_->loggedIn(loginSettings());
    }
}

bool Mailer::openDialogue(std::string& errorText) {
    smtp::SmtpClient& smtp = client();
    // A session's open dialogue serves only the settings it logged in with.
    if (session_ && session_->usableFor(loginSettings())) {
        if (pipelines()) {
            return true;  // RSET leads the next pipelined group
        }
        // A server that closed the dialogue meanwhile (an idle time-out) fails the RSET, and
        // the message goes on a new connection.
        if (smtp.reset()) {
            return false;
        }
    }
    logIn(errorText);
    return false;
}

bool Mailer::pipelines() {
    return session_ && session_->pipelining() && !client().findCap("PIPELINING").empty();
}

void Mailer::sendSynchronously() {
    std::string errorText;
    buildMimeMessage();
    smtp::SmtpClient& smtp = client();

    if (timeOut_ > 0) {
        smtp.setTimeout(timeOut_);
        smtp.sock().setConnectionTimeout(timeOut_);
    }
    smtp.setTargetHost(host_);
    smtp.setTargetPort(port_);
    smtp.setUserName(username_);
    smtp.setPassword(password_);
    smtp.setFullSSL(setSSL_);
    smtp.setAutoTLS(setTLS_);
    smtp.setDeliveryStatusNotification({});
    smtp.setCommitGate(commitGate_);

    mailProcess(MailStatus::pmsLoginSMTP);
    if (host_.empty()) {
        raiseSmtpFailure("SMTP Error: Server not informed");
    }

    // Every address the envelope will carry is checked before anything goes out, so that a
    // refused recipient never leaves a transaction half done.
    const mime::MessageHeader& header = mimeMessage_.header();
    const auto checkAddresses = [this](const textutil::StringList& entries, std::string_view step) {
        for (const std::string& entry : entries) {
            if (std::string problem =
                    smtp::addressProblem(textutil::splitMailboxEntry(entry).address);
                !problem.empty()) {
                raiseSmtpFailure(failureText(step, problem));
            }
        }
    };
    checkAddresses({from_}, "SMTP Error: Unable to send MailFrom.");
    checkAddresses(header.toList(), "SMTP Error: Unable to send MailTo.");
    checkAddresses(header.ccList(), "SMTP Error: Unable to send CC list.");
    checkAddresses(bcc_, "SMTP Error: Unable to send BCC list.");

    const bool resetPending = openDialogue(errorText);

    if (deliveryConfirmation_) {
        if (smtp.findCap("DSN").empty()) {
            raiseSmtpFailure(
                "SMTP Error: The SMTP Server does not support Delivery Status Notification");
        }
        smtp.setDeliveryStatusNotification(
            {smtp::DsnEvent::dsnSuccess, smtp::DsnEvent::dsnFailure});
    }

    mailProcess(MailStatus::pmsStartSends);
    const auto size = static_cast<std::int64_t>(messageLines_.octetsWithCrLf());
    if (pipelines()) {
        sendPipelined(from_, size, resetPending, errorText);
    } else {
        sendTransaction(from_, size, errorText);
    }

    if (session_) {
        // The dialogue stays open for the session's next message.
        session_->messageTaken();
    } else {
        mailProcess(MailStatus::pmsLogoutSMTP);
        if (!withRetries(attempts_, smtp, errorText, [&smtp] { return smtp.logout(); })) {
            raiseSmtpFailure(failureText("SMTP Error: Unable to Logout.", errorText, smtp));
        }
    }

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

void Mailer::sendTransaction(const std::string& from, std::int64_t size, std::string& errorText) {
    smtp::SmtpClient& smtp = client();
    if (!withRetries(attempts_, smtp, errorText,
                     [&smtp, &from, size] { return smtp.mailFrom(from, size); })) {
        raiseSmtpFailure(failureText("SMTP Error: Unable to send MailFrom.", errorText, smtp));
    }

    const auto sendRecipients = [this, &smtp, &errorText](const textutil::StringList& entries,
                                                          std::string_view step) {
        for (const std::string& entry : entries) {
            const std::string address = textutil::splitMailboxEntry(entry).address;
            if (!withRetries(attempts_, smtp, errorText,
                             [&smtp, &address] { return smtp.mailTo(address); })) {
                raiseSmtpFailure(failureText(step, errorText, smtp));
            }
        }
    };
    const mime::MessageHeader& header = mimeMessage_.header();
    mailProcess(MailStatus::pmsSendTo);
    sendRecipients(header.toList(), "SMTP Error: Unable to send MailTo.");
    if (!header.ccList().empty()) {
        mailProcess(MailStatus::pmsSendCC);
        sendRecipients(header.ccList(), "SMTP Error: Unable to send CC list.");
    }
    if (!bcc_.empty()) {
        mailProcess(MailStatus::pmsSendBCC);
        sendRecipients(bcc_, "SMTP Error: Unable to send BCC list.");
    }

    mailProcess(MailStatus::pmsSendData);
    const textutil::StringList lines = messageLines_.toVector();
    if (!withRetries(attempts_, smtp, errorText,
                     [&smtp, &lines] { return smtp.mailData(lines); })) {
        raiseSmtpFailure(failureText("SMTP Error: Unable to send Mail data.", errorText, smtp));
    }
}

void Mailer::sendPipelined(const std::string& from, std::int64_t size, bool resetFirst,
                           std::string& loginErrorText) {
    // One try: a refused command of the batch is reported with the step texts of the commands
    // sent one at a time, so that callers tell the failures apart the same way.
    smtp::SmtpClient& smtp = client();
    const mime::MessageHeader& header = mimeMessage_.header();
    textutil::StringList recipients;
    std::vector<std::string_view> steps;
    const auto addRecipients = [&recipients, &steps](const textutil::StringList& entries,
                                                     std::string_view step) {
        for (const std::string& entry : entries) {
            recipients.push_back(textutil::splitMailboxEntry(entry).address);
            steps.push_back(step);
        }
    };
    addRecipients(header.toList(), "SMTP Error: Unable to send MailTo.");
    addRecipients(header.ccList(), "SMTP Error: Unable to send CC list.");
    addRecipients(bcc_, "SMTP Error: Unable to send BCC list.");

    mailProcess(MailStatus::pmsSendData);
    const textutil::StringList lines = messageLines_.toVector();
    if (smtp.pipelinedTransaction(from, size, recipients, lines, resetFirst)) {
        return;
    }
    if (smtp.failedCommand() == smtp::SmtpClient::Command::Reset) {
        // The open dialogue is gone (a server that closed it while idle) or out of step: the
        // message goes on a new connection. Nothing of it was taken: a DATA accepted after a
        // refused command drops the connection before any data.
        smtp.endDialogue();
        logIn(loginErrorText);
        if (smtp.pipelinedTransaction(from, size, recipients, lines)) {
            return;
        }
    }
    std::string_view step = "SMTP Error: Unable to send Mail data.";
    if (smtp.failedCommand() == smtp::SmtpClient::Command::MailFrom) {
        step = "SMTP Error: Unable to send MailFrom.";
    } else if (smtp.failedCommand() == smtp::SmtpClient::Command::Recipient) {
        step = steps.at(smtp.failedRecipient());
    }
    std::string errorText;
    addReplyText(errorText, smtp.resultString());
    raiseSmtpFailure(failureText(step, errorText, smtp));
}

void Mailer::assign(const Mailer& source) {
    if (&source == this) {
        return;
    }
    host_ = source.host_;
    port_ = source.port_;
    username_ = source.username_;
    password_ = source.password_;
    setSSL_ = source.setSSL_;
    setTLS_ = source.setTLS_;
    timeOut_ = source.timeOut_;
    useThread_ = source.useThread_;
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
