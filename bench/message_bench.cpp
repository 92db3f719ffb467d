#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "mail/mailer.h"
#include "mime/part.h"
#include "textutil/ticks.h"

namespace {

using lembrix::mail::Mailer;

// The real tick without the wait for it to move, so that one build is not dominated by the
// millisecond pause that keeps successive boundaries apart.
class NoWaitBoundarySource final : public lembrix::mime::BoundarySource {
  public:
    std::uint32_t nextTick() override { return lembrix::textutil::readTickMs(); }
    std::uint32_t nextRandom() override {
        return std::uniform_int_distribution<std::uint32_t>(0, 2147483646U)(generator_);
    }

  private:
    std::mt19937 generator_{12345};
};

// A reminder as the message form hands it over: 18 body lines 104 characters wide.
void fillReminder(Mailer& mailer) {
    mailer.setFrom("cobranca@padaria.com.br");
    mailer.setFromName("Padaria Conceição");
    mailer.addAddress("cliente@mercadosj.com.br, financeiro@mercadosj.com.br");
    mailer.addReplyTo("cobranca@padaria.com.br");
    mailer.setSubject("Lembrete de vencimento de boleto bancário");
    const std::string texts[] = {
        "",
        "AVISO DE VENCIMENTO",
        "",
        "RELATORIO GERADO: 15/12/2025 08:30",
        "",
        "",
        "Olá Mercado São João Ltda,",
        "",
        "Informamos que seu boleto vencerá nos próximos dias.",
        "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
        "enviaremos em seguida.",
        "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este e-mail.",
        "",
        "Documento número: 10234 Parcela: 2   Vencimento: 18/12/2025   Valor:  R$ 1.234,50",
        "",
        "",
        "Pagamentos em € só por boleto — obrigado pela preferência.",
        "",
        "Relatório gerado automaticamente pela central da Padaria Conceição",
    };
    for (const std::string& text : texts) {
        const std::size_t characters =
            lembrix::mime::textToCharset(text, lembrix::mime::CharsetCode::CP1252).size();
        mailer.altBody().push_back(text + std::string(104 - characters, ' '));
    }
}

void BM_BuildReminder(benchmark::State& state) {
    Mailer mailer;
    mailer.setReadingConfirmation(true);
    mailer.mimeMessage().setBoundarySource(std::make_shared<NoWaitBoundarySource>());
    for (auto _ : state) {
        fillReminder(mailer);
        mailer.buildMimeMessage();
        benchmark::DoNotOptimize(mailer.messageLines().size());
        mailer.clear();
    }
}
BENCHMARK(BM_BuildReminder)->Unit(benchmark::kMicrosecond);

long maxResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A message with one 10 MiB attachment, each built by a fresh component. The process's peak
// resident size only grows, so the growth during a build is taken once, at the first build
// of the process; the attachment itself is already held by the component when it starts.
void BM_BuildWith10MiBAttachment(benchmark::State& state) {
    constexpr std::size_t kSize = 10U << 20;
    static double firstBuildGrowth = -1;
    std::optional<Mailer> mailer;
    for (auto _ : state) {
        state.PauseTiming();
        mailer.reset();
        mailer.emplace();
        mailer->mimeMessage().setBoundarySource(std::make_shared<NoWaitBoundarySource>());
        fillReminder(*mailer);
        std::string content(kSize, '\0');
        std::mt19937 generator(7);
        for (char& c : content) {
            c = static_cast<char>(generator());
        }
        mailer->addAttachmentBytes(std::move(content), "boleto.pdf",
                                   lembrix::mail::AttachmentDisposition::adAttachment);
        const long before = maxResidentKiB();
        state.ResumeTiming();

        mailer->buildMimeMessage();
        benchmark::DoNotOptimize(mailer->messageLines().size());

        if (firstBuildGrowth < 0) {
            firstBuildGrowth = static_cast<double>(maxResidentKiB() - before) * 1024.0 / kSize;
        }
    }
    state.counters["build_growth_x_attachment"] = firstBuildGrowth;
    state.counters["peak_rss_x_attachment"] =
        static_cast<double>(maxResidentKiB()) * 1024.0 / kSize;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BuildWith10MiBAttachment)->Unit(benchmark::kMillisecond);

}  // namespace
