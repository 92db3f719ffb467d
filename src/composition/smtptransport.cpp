#include "composition/smtptransport.h"

#include <utility>

#include "messageform/messageform.h"
#include "textutil/text.h"

namespace lembrix::composition {

using config::Settings;
using run::Reminder;

SmtpTransport::SmtpTransport(Settings settings, std::function<void()> pump)
    : settings_(std::move(settings)), pump_(std::move(pump)) {
    if (settings_.umaConexao) {
        session_ = std::make_shared<mail::SmtpSession>(settings_.pipelining);
        session_->client().sock().ssl().setSessionCache(tlsSessions_);
    }
}

SmtpTransport::~SmtpTransport() {
    end();
}

std::unique_ptr<messageform::MessageForm> SmtpTransport::fillForm(const Settings& settings,
                                                                  const Reminder& reminder) {
    auto form = std::make_unique<messageform::MessageForm>();
    form->setEdtPara(reminder.recipients);
    form->setEdtAssunto(reminder.subject);
    mail::Mailer& mailer = form->mailer();
    mailer.setHost(settings.hostEmail);
    mailer.setPort(settings.portaEmail);
    mailer.setUsername(settings.usuarioEmail);
    mailer.setPassword(settings.senhaEmail);
    mailer.setSetSSL(settings.ssl);
    mailer.setSetTLS(settings.tls);
    mailer.setFrom(settings.usuarioEmail);
    mailer.setFromName(reminder.fantasia);
    form->setNomeEmpresa(reminder.fantasia);
    for (const auto& [row, text] : reminder.texts) {
        form->textOut(row, 1, text);
    }
    return form;
}

std::optional<mail::Failure> SmtpTransport::begin() {
    if (!tokens_ || !token_.empty()) {
        return std::nullopt;
    }
    TokenResult result = tokens_(false);
    if (result.failure) {
        return result.failure;
    }
    token_ = std::move(result.token);
    return std::nullopt;
}

std::optional<smtp::SmtpClient::NextEnvelope> SmtpTransport::envelopeOf(
    const Reminder& reminder) const {
    // As the form names the recipients (each piece of the text, its address); a text the form
    // refuses makes no envelope, and one that differs from the message's only costs the group
    // sent ahead (the connection is dropped and the message goes on a new one).
    smtp::SmtpClient::NextEnvelope envelope;
    envelope.from = settings_.usuarioEmail;
    for (const std::string& piece :
         textutil::splitAddressListAtEveryDelimiter(reminder.recipients)) {
        std::string address = textutil::splitMailboxEntry(piece).address;
        if (address.empty()) {
            return std::nullopt;
        }
        envelope.recipients.push_back(std::move(address));
    }
    if (envelope.recipients.empty()) {
        return std::nullopt;
    }
    return envelope;
}

mail::SendOutcome SmtpTransport::sendOnce(const Reminder& reminder, const smtp::CommitGate& gate,
                                          const Reminder* next) {
    const std::unique_ptr<messageform::MessageForm> form = fillForm(settings_, reminder);
    form->processMessages = pump_;
    mail::Mailer& mailer = form->mailer();
    mailer.setCommitGate(gate);
    mailer.smtp().sock().ssl().setSessionCache(tlsSessions_);
    mailer.setPipelining(settings_.pipelining);
    if (tokens_) {
        mailer.setAuthMode(mail::AuthMode::OAuth2);
        mailer.setPassword(token_);
    }
    if (session_) {
        mailer.setSession(session_);
        if (next != nullptr && settings_.pipelining) {
            mailer.setNextEnvelope(envelopeOf(*next));
        }
        session_->client().setTraceHook(trace_);
        session_->client().sock().setInterruptHandle(interrupt_);
    } else {
        mailer.smtp().setTraceHook(trace_);
        mailer.smtp().sock().setInterruptHandle(interrupt_);
    }
    return form->entregar();
}

std::optional<mail::SendOutcome> SmtpTransport::send(const Reminder& reminder,
                                                     const smtp::CommitGate& gate,
                                                     const Reminder* next) {
    if (std::optional<mail::Failure> failure = begin()) {
        return mail::SendOutcome::failed(std::move(*failure));
    }
    mail::SendOutcome outcome = sendOnce(reminder, gate, next);
    // The token expired or was revoked since it was had: one refresh, and the message goes on a
    // new connection (the refused login ended the last one). A second refusal stands.
    if (tokens_ && !outcome.isAccepted() && outcome.failure().tokenRefused) {
        TokenResult refreshed = tokens_(true);
        if (refreshed.failure) {
            return mail::SendOutcome::failed(std::move(*refreshed.failure));
        }
        token_ = std::move(refreshed.token);
        outcome = sendOnce(reminder, gate, next);
    }
    // The described words for a missing server stay as they are; the operator's cause follows.
    if (!outcome.isAccepted() && settings_.hostEmail.empty()) {
        mail::Failure failure = outcome.failure();
        failure.message +=
            "\r\nO servidor de e-mail não foi informado: preencha \"Host:\" da configuração "
            "de e-mail.";
        outcome = mail::SendOutcome::failed(std::move(failure));
    }
    return outcome;
}

void SmtpTransport::end() {
    if (session_) {
        session_->end();
    }
}

}  // namespace lembrix::composition
