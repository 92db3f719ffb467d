/*
 * Measures how fast recodeText turns Windows-1252 text into UTF-8, on 1 MiB and on 3 KiB of input.
 * The input is built once per benchmark, before the timed loop. Only the recode call runs inside
 * the loop. Throughput is counted in input bytes.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "mime/charset.h"

namespace {

using lembrix::mime::CharsetCode;

// About 1 MiB of reminder-like Portuguese text in Windows-1252: mostly ASCII with accented
// letters, typographic quotes, dashes and the euro sign.
std::string portugueseWindows1252(std::size_t size) {
    // Written as UTF-8 escapes and converted to Windows-1252 once. The accented letters, quotes,
    // dash and euro therefore become single bytes that the recoder must expand.
    const std::string paragraph = lembrix::mime::textToCharset(
        "Prezado(a) cliente, informamos que o boleto n\xC2\xBA 004512 referente \xC3\xA0 "
        "fatura de mar\xC3\xA7o vence em tr\xC3\xAAs dias. Valor: R$ 1.234,56 \xE2\x80\x94 "
        "caso j\xC3\xA1 tenha efetuado o pagamento, desconsidere este aviso. "
        "Aten\xC3\xA7\xC3\xA3o: "
        "ap\xC3\xB3s o vencimento ser\xC3\xA3o cobrados juros e multa. "
        "\xE2\x80\x9CObrigado\xE2\x80\x9D "
        "pela prefer\xC3\xAAncia! Sa\xC3\xBA"
        "de, \xC3\x89rica \xE2\x82\xAC 10,00\r\n",
        CharsetCode::CP1252);
    std::string text;
    text.reserve(size + paragraph.size());
    while (text.size() < size) {
        text += paragraph;
    }
    // Cuts the last copy so the input is exactly range(0) bytes, that is 1048576 or 3072.
    text.resize(size);
    return text;
}

void BM_RecodeWindows1252ToUtf8(benchmark::State& state) {
    const std::string input = portugueseWindows1252(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string output =
            lembrix::mime::recodeText(input, CharsetCode::CP1252, CharsetCode::UTF_8);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Counts input bytes, not the longer UTF-8 output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecodeWindows1252ToUtf8)->Arg(1 << 20)->Arg(3 * 1024);

}  // namespace
