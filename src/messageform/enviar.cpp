// The hand-off of one reminder from the message form to its mail component.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "messageform/messageform.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::messageform {

namespace {

// What a failed send's text is prefixed with, for the operator.
constexpr const char* kSendFailed = "Erro ao disparar email. Erro: ";

}  // namespace

void MessageForm::prepararEnvio() {
    colocaNoRichEdit(linhaPosicionada_);
    mailer_.setFrom(mailer_.username());
    mailer_.setFromName(nomeEmpresa_);

    // The ERP's e-mail text holds addresses separated by ";", "," or "|". Each piece is trimmed
    // at its ends and must then be an address as it stands, or a name followed by one address in
    // angle brackets: a piece that holds a control character, more brackets or text after its
    // address would send to an address other than the one the ERP shows, so it fails this
    // reminder, and nothing is added before every piece passed.
    const textutil::StringList pieces = textutil::splitAddressListAtEveryDelimiter(edtPara_);
    if (pieces.empty()) {
        throw RecipientRefused("Nenhum endereço de e-mail no texto \"" +
                               textutil::printableText(edtPara_) + "\"");
    }
    for (const std::string& piece : pieces) {
        const bool control = std::any_of(piece.begin(), piece.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 32 || byte == 127;
        });
        if (control) {
            throw RecipientRefused("Endereço de e-mail recusado: \"" +
                                   textutil::printableText(piece) +
                                   "\" contém caractere de controle");
        }
        const auto brackets =
            std::count_if(piece.begin(), piece.end(), [](char c) { return c == '<' || c == '>'; });
        const bool named = brackets == 2 && piece.back() == '>' &&
                           piece.find('<') == piece.rfind('<') &&
                           piece.find('>') == piece.size() - 1;
        const std::string address = textutil::splitMailboxEntry(piece).address;
        // The mail component would take a separator left in the address for a second one.
        if ((brackets != 0 && !named) || address.empty() ||
            address.find_first_of(";,|") != std::string::npos) {
            throw RecipientRefused("Endereço de e-mail recusado: \"" + piece +
                                   "\" não é um endereço");
        }
    }
    for (const std::string& piece : pieces) {
        try {
            mailer_.addAddress(piece, {});
        } catch (const mail::InvalidAddress& refused) {
            // An address the envelope cannot carry (outside ASCII): the text's fault too.
            throw RecipientRefused(refused.what());
        }
    }

    mailer_.addReplyTo(mailer_.username());
    mailer_.setSubject(edtAssunto_);
    mailer_.altBody() = mensagemLines();
}

std::optional<mail::Failure> MessageForm::prepararEntrega() {
    try {
        prepararEnvio();
        return std::nullopt;
    } catch (const RecipientRefused& refused) {
        mail::Failure failure;
        failure.scope = mail::FailureScope::Reminder;
        failure.kind = mail::FailureKind::Permanent;
        failure.step = mail::SmtpStep::Recipient;
        failure.message = refused.what();
        return failure;
    } catch (const SilentAbort&) {
        throw;
    } catch (const std::exception& error) {
        // The sender from the settings, or anything else before the message exists.
        mail::Failure failure;
        failure.message = error.what();
        return failure;
    }
}

mail::SendOutcome MessageForm::entregar() {
    if (std::optional<mail::Failure> refused = prepararEntrega()) {
        return mail::SendOutcome::failed(std::move(*refused));
    }

    // Once the server took the message, nothing said afterwards makes it a failure.
    const auto acceptedDespite = [this](const std::exception& error) {
        mail::SendOutcome outcome = mailer_.lastOutcome();
        std::string& warning = outcome.acceptance().warning;
        warning += (warning.empty() ? "" : " ") + std::string(error.what());
        return outcome;
    };
    try {
        mailer_.send(false);
    } catch (const SilentAbort&) {
        throw;
    } catch (const std::exception& error) {
        if (mailer_.lastOutcome().isAccepted()) {
            return acceptedDespite(error);
        }
        mail::SendOutcome outcome = mailer_.lastOutcome();
        outcome.failure().message = std::string(kSendFailed) + error.what();
        return outcome;
    }
    if (processMessages) {
        try {
            processMessages();
        } catch (const SilentAbort&) {
            throw;
        } catch (const std::exception& error) {
            return acceptedDespite(error);
        }
    }
    return mailer_.lastOutcome();
}

void MessageForm::enviar() {
    const mail::SendOutcome outcome = entregar();
    if (!outcome.isAccepted()) {
        throw Error(outcome.failure().message);
    }
}

}  // namespace lembrix::messageform
