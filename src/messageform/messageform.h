#pragma once

// The message form: one reminder's recipient and subject fields, its fixed-width character
// grid, the body lines copied from the grid, and the mail component that sends it. It is a
// data carrier and is never shown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailer.h"

namespace lembrix::messageform {

// A recipient text of the ERP that cannot be sent to: no address in it, or a piece that is not
// one address (a control character, stray angle brackets, a character the envelope cannot carry).
class RecipientRefused : public mail::InvalidAddress {
  public:
    using mail::InvalidAddress::InvalidAddress;
};

enum class FontStyle : std::uint8_t { Bold = 1, Italic = 2, Underline = 4, StrikeOut = 8 };

// A set of font styles; the empty set is plain text.
class FontStyles {
  public:
    FontStyles() = default;
    FontStyles(std::initializer_list<FontStyle> styles);

    [[nodiscard]] bool has(FontStyle style) const;
    [[nodiscard]] bool empty() const { return bits_ == 0; }
    friend bool operator==(const FontStyles&, const FontStyles&) = default;

  private:
    std::uint8_t bits_ = 0;
};

// One line of the body: its text and the style of each of its characters.
struct RichLine {
    std::string text;                // UTF-8
    std::vector<FontStyles> styles;  // one per character of text
};

class MessageForm {
  public:
    // Text beyond this column is dropped.
    static constexpr int kMaxColumns = 180;
    // The copy into the body never goes past this row index.
    static constexpr int kMaxRows = 1000;

    MessageForm();
    MessageForm(const MessageForm&) = delete;
    MessageForm& operator=(const MessageForm&) = delete;

    // Writes `texto` into row `linha` (>= 0) from column `coluna` (>= 1), each character with
    // `estilo`. A character is kept as its Windows-1252 byte; one that Windows-1252 lacks
    // becomes "?".
    void textOut(int linha, int coluna, std::string_view texto, FontStyles estilo = {});
    // Appends the grid rows from `linhaPosicionada` on to the body lines, one line per row
    // (a row holding line breaks gives several), with the cells' styles.
    void colocaNoRichEdit(int linhaPosicionada);

    // The grid: rows from 0, cells from column 1 (cell 0 is never written); 0 is an empty cell.
    [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& matriz() const { return matriz_; }
    [[nodiscard]] const std::vector<std::vector<FontStyles>>& matrizEstilos() const {
        return matrizEstilos_;
    }
    [[nodiscard]] int numeroColunas() const { return numeroColunas_; }
    [[nodiscard]] int numeroLinhas() const { return numeroLinhas_; }
    [[nodiscard]] int linhaPosicionada() const { return linhaPosicionada_; }
    [[nodiscard]] int ultimaLinhaMemo() const { return ultimaLinhaMemo_; }

    // The body lines (the rich-edit control).
    [[nodiscard]] const std::vector<RichLine>& mensagem() const { return mensagem_; }
    [[nodiscard]] textutil::StringList mensagemLines() const;

    void setEdtPara(std::string text) { edtPara_ = std::move(text); }
    [[nodiscard]] const std::string& edtPara() const { return edtPara_; }
    void setEdtAssunto(std::string text) { edtAssunto_ = std::move(text); }
    [[nodiscard]] const std::string& edtAssunto() const { return edtAssunto_; }
    void setNomeEmpresa(std::string name) { nomeEmpresa_ = std::move(name); }
    [[nodiscard]] const std::string& nomeEmpresa() const { return nomeEmpresa_; }

    [[nodiscard]] mail::Mailer& mailer() { return mailer_; }
    [[nodiscard]] const mail::Mailer& mailer() const { return mailer_; }

    // Copies the grid into the body, fills the mail component (sender from its user name,
    // recipients from edtPara, reply-to, subject, plain-text body), sends synchronously, then
    // runs processMessages; returns the outcome the caller decides on and never throws a
    // failure. A recipient text prepararEnvio() refuses is a failure of this reminder
    // (Reminder, Permanent) whose message is that refusal; a failed send's message is the whole
    // text enviar() throws ("Erro ao disparar email. Erro: " + the send's error), its other
    // fields the mail component's outcome. Once the server took the message it stays accepted:
    // what processMessages or the after-send event throws becomes its warning. Only SilentAbort
    // (an error hook that swallowed the failure) passes through, so that nothing reports it.
    [[nodiscard]] mail::SendOutcome entregar();
    // entregar(), throwing its failure: a recipient text prepararEnvio() refuses throws that
    // refusal; a failure of the send throws Error("Erro ao disparar email. Erro: " + its
    // message); SilentAbort passes through unchanged.
    void enviar();
    // enviar's steps before the send: the body, sender, recipients, reply-to and subject are
    // put into the mail component (for a message that is saved instead of sent). The recipients
    // are the pieces of edtPara between ";", "," and "|", trimmed, each an address or a name and
    // one address in angle brackets; a text without any piece, or a piece that holds a control
    // character or anything else, throws RecipientRefused naming it.
    void prepararEnvio();
    // prepararEnvio, its refusal as a failure instead of an exception: a refused recipient text
    // is this reminder's permanent failure, anything else a local one. Nothing when it passed.
    [[nodiscard]] std::optional<mail::Failure> prepararEntrega();
    // Pumps the program's pending window events after a send; none by default.
    std::function<void()> processMessages;

  private:
    void appendRow(const std::vector<std::uint8_t>& cells, const std::vector<FontStyles>& styles);

    std::vector<std::vector<std::uint8_t>> matriz_;
    std::vector<std::vector<FontStyles>> matrizEstilos_;
    int numeroColunas_ = 0;
    int numeroLinhas_ = 0;
    int linhaPosicionada_ = 1;
    int ultimaLinhaMemo_ = 0;
    std::vector<RichLine> mensagem_;

    std::string edtPara_;
    std::string edtAssunto_;
    std::string nomeEmpresa_;
    mail::Mailer mailer_;
};

}  // namespace lembrix::messageform
