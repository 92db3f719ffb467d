#pragma once

// One attempt to remind a customer, as the history keeps it, and the filter of the history's
// readers. Texts are UTF-8; times are UTC.

#include <QDate>
#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lembrix::history {

// What became of an attempt.
enum class Result {
    Enviado,         // the server took it
    Falhou,          // it failed (scope and reason say how)
    Adiado,          // the server asked to slow down; it is tried again
    Redirecionado,   // taken by the server, sent to the redirect address (REDIRECIONAR)
    Teste,           // the test e-mail, taken by the server
    Simulado,        // a dry run wrote it to a file
    TesteCancelado,  // the test e-mail, cancelled by the operator before the server took it
};

// The scope of a row whose trouble is the ERP's marking, not the message.
inline constexpr std::string_view kMarkingScope = "marcação";
// How the reason of a row whose marking is still on its way begins (any warning of the send
// follows it): the server took the message, the ERP has not confirmed its marking yet.
inline constexpr std::string_view kMarkingPending = "Marcação no ERP ainda não confirmada.";
// The reason of a row whose run stopped before the marking's answer and whose receivables the
// next run found unmarked.
inline constexpr std::string_view kMarkingLost =
    "A marcação no ERP não se confirmou: o disparo parou antes da resposta do banco e o "
    "recebível não está marcado; um próximo disparo o lembra de novo.";

// "enviado", "falhou", "adiado", "redirecionado", "teste", "simulado", "teste cancelado": the
// words of the rows.
[[nodiscard]] std::string_view resultText(Result result);
// The result of one of those words; nullopt for any other text.
[[nodiscard]] std::optional<Result> resultFromText(std::string_view text);

// One receivable a message reminds of.
struct Document {
    std::uint32_t numero = 0;
    std::uint32_t parcela = 0;
    double valor = 0.0;
    QDate vencimento;

    friend bool operator==(const Document&, const Document&) = default;
};

struct Entry {
    // The row's number in its store; 0 until it is stored.
    std::int64_t id = 0;
    // When the server took the message, or when the attempt failed; UTC, to the millisecond.
    QDateTime at;
    // The station's host name, the program ("janela" or "lembrix-dispatch") and the run.
    std::string station;
    std::string program;
    std::string runId;
    Result result = Result::Enviado;
    // For a failure (and a throttle): how far it reaches ("lembrete", "sessão", "login",
    // "transporte", "local", "marcação") and its message.
    std::string scope;
    std::string reason;
    // The customer (razao) and its ERP e-mail text.
    std::string razao;
    std::string email;
    // The envelope recipients ("; " between them): those the server took, or where the message
    // was to go when it failed.
    std::string recipients;
    std::vector<Document> documents;
    std::string subject;
    std::string messageId;
    // The server's final reply to the message (its queue id in it).
    std::string reply;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// Which rows a reader wants: a range of local days (both ends included) and a text that the
// customer, the e-mail text, the recipients or a document number must contain (case and accents
// ignored). Empty parts do not filter.
struct Filter {
    std::optional<QDate> from;
    std::optional<QDate> to;
    std::string search;
};

// A text as the search compares it: lower case without accents ("João" and "JOAO" are "joao").
[[nodiscard]] std::string searchKey(std::string_view text);
// What the search looks at in one entry, folded by searchKey.
[[nodiscard]] std::string searchText(const Entry& entry);

// The documents as one column holds them, one "numero;parcela;valor;yyyy-mm-dd" line each, and
// back. Lines that do not read are left out.
[[nodiscard]] std::string documentsText(const std::vector<Document>& documents);
[[nodiscard]] std::vector<Document> documentsFromText(std::string_view text);

// The first moment (UTC) of the filter's range and the moment after it; invalid for an open end.
[[nodiscard]] QDateTime rangeStart(const Filter& filter);
[[nodiscard]] QDateTime rangeEnd(const Filter& filter);

// The LIKE pattern of a search, with '!' escaping '%', '_' and itself.
[[nodiscard]] std::string likePattern(const std::string& search);

}  // namespace lembrix::history
