// The hand-off of one reminder from the message form to its mail component.

#include <algorithm>
#include <exception>
#include <string>

#include "messageform/messageform.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::messageform {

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
        throw Error("Nenhum endereço de e-mail no texto \"" + textutil::printableText(edtPara_) +
                    "\"");
    }
    for (const std::string& piece : pieces) {
        const bool control = std::any_of(piece.begin(), piece.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 32 || byte == 127;
        });
        if (control) {
            throw Error("Endereço de e-mail recusado: \"" + textutil::printableText(piece) +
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
            throw Error("Endereço de e-mail recusado: \"" + piece + "\" não é um endereço");
        }
    }
    for (const std::string& piece : pieces) {
        mailer_.addAddress(piece, {});
    }

    mailer_.addReplyTo(mailer_.username());
    mailer_.setSubject(edtAssunto_);
    mailer_.altBody() = mensagemLines();
}

void MessageForm::enviar() {
    prepararEnvio();
    try {
        mailer_.send(false);
        if (processMessages) {
            processMessages();
        }
    } catch (const SilentAbort&) {
        throw;
    } catch (const std::exception& error) {
        throw Error("Erro ao disparar email. Erro: " + std::string(error.what()));
    }
}

}  // namespace lembrix::messageform
