/*
 * Builds a reminder's body from a fixed-width character grid. textOut writes Windows-1252 bytes
 * into rows that grow on demand, with one style per cell. colocaNoRichEdit later copies rows into
 * the body lines, splitting them at line breaks and turning bytes back into UTF-8. The grid and
 * its style grid grow together, row for row and cell for cell, so both are indexed by the same
 * column. mensagemLines passes the text, without styles, to the mail component.
 */
#include "messageform/messageform.h"

#include <algorithm>
#include <stdexcept>

#include "mime/charset.h"

namespace lembrix::messageform {

namespace {

// The grid holds the text in the program's 8-bit code page.
constexpr mime::CharsetCode kGridCharset = mime::CharsetCode::CP1252;

}  // namespace

FontStyles::FontStyles(std::initializer_list<FontStyle> styles) {
    for (FontStyle style : styles) {
        bits_ |= static_cast<std::uint8_t>(style);
    }
}

bool FontStyles::has(FontStyle style) const {
    return (bits_ & static_cast<std::uint8_t>(style)) != 0;
}

MessageForm::MessageForm()
    : matriz_(1, std::vector<std::uint8_t>(1, 0)), matrizEstilos_(1, {FontStyles{}}) {
    mailer_.setAttempts(1);
    mailer_.setDefaultCharset(mime::CharsetCode::UTF_8);
    mailer_.setTextCharset(mime::CharsetCode::CP1252);
    mailer_.setSetTLS(true);
    mailer_.setSetSSL(true);
    mailer_.setReadingConfirmation(true);
}

void MessageForm::textOut(int linha, int coluna, std::string_view texto, FontStyles estilo) {
    if (linha < 0 || coluna < 1) {
        throw std::invalid_argument(
            "textOut: the row must be 0 or above and the column 1 or above");
    }
    const std::string bytes = mime::textToCharset(texto, kGridCharset, '?');
    // Computed in long long and capped at kMaxColumns. For example, column 178 with five bytes
    // gives 182, capped to 180, so the loop below writes only columns 178 to 180. Empty text gives
    // coluna - 1, which never narrows the grid.
    const long long lastColumn = std::min<long long>(
        static_cast<long long>(coluna) + static_cast<long long>(bytes.size()) - 1, kMaxColumns);
    numeroColunas_ = std::max(numeroColunas_, static_cast<int>(lastColumn));
    numeroLinhas_ = std::max(numeroLinhas_, linha);

    const auto rowCount = static_cast<std::size_t>(linha) + 1;
    if (matriz_.size() < rowCount) {
        matriz_.resize(rowCount);
        matrizEstilos_.resize(rowCount);
    }
    // Every row up to this one is widened to the grid width; later rows keep their cells.
    const auto width = static_cast<std::size_t>(numeroColunas_) + 1;
    for (std::size_t row = 0; row < rowCount; ++row) {
        if (matriz_[row].size() < width) {
            matriz_[row].resize(width, 0);
            matrizEstilos_[row].resize(width);
        }
    }

    auto& cells = matriz_[static_cast<std::size_t>(linha)];
    auto& styles = matrizEstilos_[static_cast<std::size_t>(linha)];
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const long long column = static_cast<long long>(coluna) + static_cast<long long>(k);
        if (column > kMaxColumns) {
            break;
        }
        cells[static_cast<std::size_t>(column)] = static_cast<std::uint8_t>(bytes[k]);
        styles[static_cast<std::size_t>(column)] = estilo;
    }
}

void MessageForm::appendRow(const std::vector<std::uint8_t>& cells,
                            const std::vector<FontStyles>& styles) {
    std::string bytes;
    std::vector<FontStyles> byteStyles;
    const auto width = static_cast<std::size_t>(numeroColunas_);
    // A row below the last one textOut widened may be shorter than numeroColunas_, so its missing
    // cells are left out. Empty cells become blanks: text written at column 5 begins its line with
    // four blanks.
    for (std::size_t column = 1; column <= width && column < cells.size(); ++column) {
        bytes += cells[column] == 0 ? ' ' : static_cast<char>(cells[column]);
        byteStyles.push_back(styles[column]);
    }

    // Line breaks written into a row split it into several body lines.
    std::size_t start = 0;
    for (;;) {
        const std::size_t brk = bytes.find_first_of("\r\n", start);
        const std::size_t end = brk == std::string::npos ? bytes.size() : brk;
        RichLine line;
        line.text =
            mime::charsetToText(std::string_view(bytes).substr(start, end - start), kGridCharset);
        line.styles.assign(byteStyles.begin() + static_cast<std::ptrdiff_t>(start),
                           byteStyles.begin() + static_cast<std::ptrdiff_t>(end));
        mensagem_.push_back(std::move(line));
        if (brk == std::string::npos) {
            break;
        }
        start = brk + 1;
        // "\r\n" is one break, but "\n\r" or "\r\r" leave an empty line between. "ab\n" gives "ab"
        // and then an empty last line.
        if (bytes[brk] == '\r' && start < bytes.size() && bytes[start] == '\n') {
            ++start;
        }
    }
}

void MessageForm::colocaNoRichEdit(int linhaPosicionada) {
    // Computed in long long so that subtracting 1 from the lowest int cannot overflow. Rows
    // linhaPosicionada through kMaxRows are visited, and any below 0 or past the grid are skipped.
    // With the default 1, row 0 is never copied.
    long long row = static_cast<long long>(linhaPosicionada) - 1;
    while (row < kMaxRows) {
        ++row;
        if (row >= 0 && row < static_cast<long long>(matriz_.size())) {
            appendRow(matriz_[static_cast<std::size_t>(row)],
                      matrizEstilos_[static_cast<std::size_t>(row)]);
        }
    }
    // This is kMaxRows whenever linhaPosicionada is at most kMaxRows, however short the grid is;
    // otherwise it is linhaPosicionada - 1.
    ultimaLinhaMemo_ = static_cast<int>(row);
}

textutil::StringList MessageForm::mensagemLines() const {
    textutil::StringList lines;
    lines.reserve(mensagem_.size());
    for (const RichLine& line : mensagem_) {
        lines.push_back(line.text);
    }
    return lines;
}

}  // namespace lembrix::messageform
