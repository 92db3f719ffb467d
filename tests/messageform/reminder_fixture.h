#pragma once

// A reminder laid out on a message form's grid the way the reminder run writes it (nine texts
// on rows 2 to 18), and its mail component filled the way the form hands it over.

#include <string>
#include <vector>

#include "messageform/messageform.h"
#include "mime/pinned_seams.h"

namespace lembrix::testing {

struct ReminderText {
    int row;
    std::string text;
};

inline const std::vector<ReminderText>& reminderTexts() {
    static const std::vector<ReminderText> texts = {
        {2, "AVISO DE VENCIMENTO"},
        {4, "RELATORIO GERADO: 15/12/2025 08:30"},
        {7, "Olá Mercado São João Ltda,"},
        {9, "Informamos que seu boleto vencerá nos próximos dias."},
        {10,
         "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
         "enviaremos em seguida."},
        {11,
         "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este e-mail."},
        {13, "Documento número: 10234 Parcela: 2   Vencimento: 18/12/2025   Valor:  R$ 1.234,50"},
        {16, "Pagamentos em € só por boleto — obrigado pela preferência."},
        {18, "Relatório gerado automaticamente pela central da Padaria Conceição"},
    };
    return texts;
}

inline const char* const kReminderSubject = "Lembrete de vencimento de boleto bancário";
inline const char* const kSenderName = "Padaria Conceição";
inline const char* const kSenderAddress = "cobranca@padaria.com.br";

// Writes the reminder onto the form's grid, copies it to the body and fills the mail component
// with pinned date and boundary.
inline void fillReminder(messageform::MessageForm& form) {
    for (const ReminderText& piece : reminderTexts()) {
        form.textOut(piece.row, 1, piece.text);
    }
    form.colocaNoRichEdit(form.linhaPosicionada());
    mail::Mailer& mailer = form.mailer();
    pinSeams(mailer.mimeMessage());
    mailer.setUsername(kSenderAddress);
    mailer.setFrom(kSenderAddress);
    mailer.setFromName(kSenderName);
    mailer.addAddress("cliente@mercadosj.com.br, financeiro@mercadosj.com.br");
    mailer.addReplyTo(kSenderAddress);
    mailer.setSubject(kReminderSubject);
    mailer.altBody() = form.mensagemLines();
}

}  // namespace lembrix::testing
