/*
 * Builds a run's reminders from the receivables due. planReminders either makes one reminder for
 * each receivable, or groups receivables by customer name and e-mail text, orders each group by
 * due date, code and installment, and splits it into chunks of at most kMaxDocumentsPerReminder.
 * makeReminder fills each reminder's recipients, subject, marking flag and the numbered text lines
 * that reminderTexts lays out. who, label and codigos describe a finished reminder for the log and
 * give the codes to mark.
 */
#include "run/reminderplan.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

#include "textutil/text.h"

namespace lembrix::run {

std::string Reminder::who() const {
    return textutil::printableText(razao + " [" + email + "]");
}

std::string Reminder::label() const {
    // A grouped reminder lists each document as code/installment, e.g. "… (documentos 12/1,
    // 15/2)", and uses the singular word for one document.
    if (!grouped) {
        return who();
    }
    std::string out = who() + (receivables.size() == 1 ? " (documento " : " (documentos ");
    for (std::size_t i = 0; i < receivables.size(); ++i) {
        out += (i == 0 ? "" : ", ") + std::to_string(receivables[i].codigo) + "/" +
               std::to_string(receivables[i].parcela);
    }
    return out + ")";
}

std::vector<std::uint32_t> Reminder::codigos() const {
    // Codes are kept as given: two installments of one document give its code twice.
    std::vector<std::uint32_t> out;
    out.reserve(receivables.size());
    for (const Receivable& receivable : receivables) {
        out.push_back(receivable.codigo);
    }
    return out;
}

bool isSunday(std::chrono::year_month_day date) {
    return std::chrono::weekday{std::chrono::sys_days{date}} == std::chrono::Sunday;
}

std::string memoText(const std::string& text) {
    // Each lone CR, lone LF or CR LF pair becomes one CR LF: "a\nb\r\nc" gives "a\r\nb\r\nc".
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<GridText> reminderTexts(const MessageTexts& texts, const Receivable& receivable,
                                    const std::string& fantasia, const QDateTime& generated,
                                    const Formats& formats) {
    return reminderTexts(texts, std::vector<Receivable>{receivable}, fantasia, generated, formats);
}

std::vector<GridText> reminderTexts(const MessageTexts& texts,
                                    const std::vector<Receivable>& receivables,
                                    const std::string& fantasia, const QDateTime& generated,
                                    const Formats& formats) {
    const auto document = [&formats](const Receivable& receivable) {
        return "Documento número: " + std::to_string(receivable.codigo) +
               " Parcela: " + std::to_string(receivable.parcela) +
               "   Vencimento: " + formats.dateText(receivable.vencimento) + " " + "  Valor:  R$ " +
               formats.amountText(receivable.valor);
    };
    // The greeting uses the first receivable's name; with none, the name is empty and no document
    // line is written.
    const std::string razao = receivables.empty() ? std::string() : receivables.front().razao;
    // The line counter is advanced before each write by these steps; each further document line
    // takes the next row, and the footer follows the last one.
    std::vector<GridText> out;
    out.reserve(8 + receivables.size());
    // Traced rows: title 2, generated 4, greeting 7, notice 9, then 10 and 11; documents from 13,
    // one row each; the footer three rows after the last document and the closing line two after
    // that. Two documents give 13, 14, 17, 19.
    int linha = 0;
    const auto write = [&out, &linha](int step, std::string text) {
        linha += step;
        out.push_back({linha, std::move(text)});
    };
    write(2, memoText(texts.titulo));
    write(2, "RELATORIO GERADO: " + formats.minuteText(generated));
    write(3, "Olá " + razao + ",");
    write(2, "Informamos que seu boleto vencerá nos próximos dias.");
    write(1,
          "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
          "enviaremos em seguida.");
    write(1,
          "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este "
          "e-mail.");
    for (std::size_t i = 0; i < receivables.size(); ++i) {
        write(i == 0 ? 2 : 1, document(receivables[i]));
    }
    write(3, memoText(texts.rodape));
    write(2, "Relatório gerado automaticamente pela central da " + fantasia);
    return out;
}

namespace {

Reminder makeReminder(const PlanInput& input, std::vector<Receivable> receivables,
                      const Formats& formats, bool grouped) {
    // A redirected run sends every reminder to one address and marks nothing, so that it can
    // run on a copy of the ERP's data without reaching a customer.
    const std::string& redirect = input.parameters.redirecionar;
    Reminder reminder;
    // front() needs at least one receivable; both callers in planReminders always pass one or
    // more.
    reminder.razao = receivables.front().razao;
    reminder.email = receivables.front().email;
    reminder.redirected = !redirect.empty();
    reminder.recipients = reminder.redirected ? redirect : reminder.email;
    reminder.subject = input.parameters.texts.assunto;
    reminder.fantasia = input.fantasia;
    reminder.texts = reminderTexts(input.parameters.texts, receivables, input.fantasia,
                                   input.generated, formats);
    // A reminder is marked only when the input asks for marking and it is not redirected.
    reminder.mark = input.mark && !reminder.redirected;
    reminder.grouped = grouped;
    reminder.receivables = std::move(receivables);
    return reminder;
}

// The receivables of each customer and e-mail text, in the order of each one's first.
std::vector<std::vector<Receivable>> groupByCustomer(const std::vector<Receivable>& receivables) {
    std::vector<std::vector<Receivable>> groups;
    // Maps each (name, e-mail text) pair to its group's position, so groups keep the order of each
    // pair's first receivable. The e-mail text is compared exactly, so one customer with two
    // differently written addresses gets two groups.
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (const Receivable& receivable : receivables) {
        const auto [found, added] =
            index.try_emplace({receivable.razao, receivable.email}, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[found->second].push_back(receivable);
    }
    for (std::vector<Receivable>& group : groups) {
        // Sorting is stable, so receivables equal in due date, code and installment keep their
        // input order.
        std::stable_sort(group.begin(), group.end(), [](const Receivable& a, const Receivable& b) {
            return std::tie(a.vencimento, a.codigo, a.parcela) <
                   std::tie(b.vencimento, b.codigo, b.parcela);
        });
    }
    return groups;
}

}  // namespace

std::vector<Reminder> planReminders(const PlanInput& input,
                                    const std::vector<Receivable>& receivables,
                                    const Formats& formats) {
    std::vector<Reminder> plan;
    // Ungrouped, each receivable becomes its own reminder in input order, and its label is just
    // who().
    if (!input.parameters.agrupar) {
        plan.reserve(receivables.size());
        for (const Receivable& receivable : receivables) {
            plan.push_back(makeReminder(input, {receivable}, formats, false));
        }
        return plan;
    }
    for (const std::vector<Receivable>& group : groupByCustomer(receivables)) {
        // A group is cut into consecutive chunks: a group of 2 × kMaxDocumentsPerReminder + 3
        // receivables gives two full reminders and one with 3.
        for (std::size_t first = 0; first < group.size(); first += kMaxDocumentsPerReminder) {
            const std::size_t last = std::min(group.size(), first + kMaxDocumentsPerReminder);
            plan.push_back(makeReminder(
                input,
                std::vector<Receivable>(group.begin() + static_cast<std::ptrdiff_t>(first),
                                        group.begin() + static_cast<std::ptrdiff_t>(last)),
                formats, true));
        }
    }
    return plan;
}

}  // namespace lembrix::run
