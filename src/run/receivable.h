#pragma once

// What a reminder run reads from its store: the company parameters and the receivables due.

#include <chrono>
#include <cstdint>
#include <string>

namespace lembrix::run {

// The company parameters; all empty and boleto 0 when the store has none.
struct Parametros {
    std::string razao;
    std::string fantasia;
    // The payment form of a boleto, whose receivables the run reminds of.
    std::int32_t boleto = 0;
};

// One receivable due; a text the store does not have reads as "".
struct Receivable {
    std::string razao;
    std::uint32_t codigo = 0;
    std::uint32_t parcela = 0;
    double valor = 0.0;
    std::chrono::year_month_day vencimento{};
    std::string email;  // may hold several addresses separated by ";"
};

}  // namespace lembrix::run
