// The hand-off of one reminder from the message form to its mail component.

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

    // Recipients separated by ";" are taken one by one, trimmed, empty ones skipped; any other
    // text goes to the component as it is (which splits it at "," or "|").
    if (edtPara_.find(';') != std::string::npos) {
        std::string rest = edtPara_ + ";";
        while (!rest.empty()) {
            const std::string address = textutil::trim(textutil::cutToken(rest, ";"));
            if (!address.empty()) {
                mailer_.addAddress(address, {});
            }
        }
    } else {
        mailer_.addAddress(edtPara_, {});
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
