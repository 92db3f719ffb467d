// The run's plan as plain values: which reminders, to whom, with which grid texts, and which
// receivables each marks; the Sunday rule and the regional formats.

#include "run/reminderplan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "messageform/messageform.h"

namespace lembrix::run {
namespace {

using ::testing::ElementsAre;

// Fixed clock for every plan in this file: Saturday 7 March 2026 at 14:05:09. Row 4 shows it to
// the minute only, and the log stamp keeps the seconds.
const QDateTime kNow(QDate(2026, 3, 7), QTime(14, 5, 9));

// Base receivable for these tests: instalment 1, amount 10.00, due 9 March 2026. Callers change
// only the fields a case is about.
Receivable receivable(std::uint32_t codigo, std::string razao, std::string email) {
    Receivable r;
    r.codigo = codigo;
    r.parcela = 1;
    r.valor = 10.0;
    r.razao = std::move(razao);
    r.email = std::move(email);
    r.vencimento = std::chrono::year{2026} / 3 / 9;
    return r;
}

TEST(ReminderPlan, OneReminderPerReceivableToItsCustomerOrTheRedirectAddress) {
    const Formats formats(QLocale(QLocale::Portuguese, QLocale::Brazil));
    PlanInput input;
    input.parameters.texts.assunto = "Aviso";
    input.fantasia = "Loja";
    input.generated = kNow;
    // Ana's name carries a CR LF and her e-mail field holds two addresses. Both go through
    // planning as stored: the address text becomes the recipients unchanged, and the break shows
    // up escaped in who().
    const std::vector<Receivable> due = {receivable(7, "Ana\r\nSouza", "ana@x.test; a2@x.test"),
                                         receivable(9, "Bruno", "bruno@x.test")};

    const std::vector<Reminder> plan = planReminders(input, due, formats);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].recipients, "ana@x.test; a2@x.test");
    EXPECT_EQ(plan[0].subject, "Aviso");
    EXPECT_EQ(plan[0].fantasia, "Loja");
    EXPECT_TRUE(plan[0].mark);
    EXPECT_FALSE(plan[0].redirected);
    // codigos() lists the receivables that this reminder's marking covers. Here that is one per
    // reminder, since grouping is off.
    EXPECT_THAT(plan[0].codigos(), ElementsAre(7u));
    // The ERP's texts may hold line breaks, which would split the log line.
    EXPECT_EQ(plan[0].who(), "Ana\\x0D\\x0ASouza [ana@x.test; a2@x.test]");
    // The third text of each reminder is the greeting on grid row 7, built from the customer's
    // razao.
    EXPECT_EQ(plan[1].texts.at(2), (GridText{7, "Olá Bruno,"}));

    // With a redirect address every reminder goes there. The customer's own address stays in email
    // for the log, and redirected reminders are planned with mark off, so a test run to the office
    // leaves the receivables open for the real run.
    input.parameters.redirecionar = "teste@escritorio.test";
    const std::vector<Reminder> redirected = planReminders(input, due, formats);
    EXPECT_EQ(redirected[1].recipients, "teste@escritorio.test");
    EXPECT_EQ(redirected[1].email, "bruno@x.test");
    EXPECT_TRUE(redirected[1].redirected);
    EXPECT_FALSE(redirected[1].mark);

    input.parameters.redirecionar.clear();
    // Even with no redirect, mark follows the input's flag, so a dry run plans reminders that mark
    // nothing.
    input.mark = false;  // a dry run
    EXPECT_FALSE(planReminders(input, due, formats)[0].mark);
}

// Receivable `codigo` of this customer, due `day` March 2026.
Receivable dueOn(std::uint32_t codigo, std::string razao, std::string email, unsigned day,
                 std::uint32_t parcela = 1) {
    // Starts from receivable() so amount and e-mail defaults stay, then sets the due day in March
    // 2026 and the instalment.
    Receivable r = receivable(codigo, std::move(razao), std::move(email));
    r.vencimento = std::chrono::year{2026} / 3 / day;
    r.parcela = parcela;
    return r;
}

// Each message's documents as "number/instalment".
std::vector<std::vector<std::string>> messagesOf(const std::vector<Reminder>& plan) {
    // Reduces a plan to the documents of each message as "codigo/parcela", so a case can state the
    // grouping and its order in one literal.
    std::vector<std::vector<std::string>> out;
    for (const Reminder& reminder : plan) {
        std::vector<std::string> documents;
        for (const Receivable& r : reminder.receivables) {
            documents.push_back(std::to_string(r.codigo) + "/" + std::to_string(r.parcela));
        }
        out.push_back(documents);
    }
    return out;
}

// Which receivables go in one message: those of one customer with one e-mail text, as the ERP
// stores it, each message's in due-date order.
TEST(ReminderPlan, GroupingByCustomerAndEmailText) {
    // Each case gives the selection as the store returns it and the messages expected, in plan
    // order.
    struct Case {
        const char* name;
        std::vector<Receivable> due;  // in the selection's order (by customer name)
        std::vector<std::vector<std::string>> messages;
    };
    // The cases trace the grouping rule. A message holds one customer's receivables with
    // byte-equal e-mail text, so a changed case or a trailing blank makes a separate message.
    // Messages follow the selection order of their first receivable. Inside a message the order is
    // by due date, then codigo, then parcela: for example, 5/2, 4/1, 5/1 all due on the 9th give
    // 4/1, 5/1, 5/2.
    const Case cases[] = {
        {"OneCustomerOneMessageByDueDate",
         {dueOn(3, "Ana", "ana@x.test", 10), dueOn(1, "Ana", "ana@x.test", 9),
          dueOn(2, "Ana", "ana@x.test", 8)},
         {{"2/1", "1/1", "3/1"}}},
        {"SameDueDateByNumberThenInstalment",
         {dueOn(5, "Ana", "ana@x.test", 9, 2), dueOn(4, "Ana", "ana@x.test", 9),
          dueOn(5, "Ana", "ana@x.test", 9, 1)},
         {{"4/1", "5/1", "5/2"}}},
        {"DifferentEmailTextsTwoMessages",
         {dueOn(1, "Ana", "ana@x.test", 9), dueOn(2, "Ana", "ana@x.test; fin@x.test", 8),
          dueOn(3, "Ana", "ana@x.test", 8)},
         {{"3/1", "1/1"}, {"2/1"}}},
        {"EmailTextComparedAsStored",
         {dueOn(1, "Ana", "ana@x.test", 9), dueOn(2, "Ana", "ANA@x.test", 9),
          dueOn(3, "Ana", "ana@x.test ", 9)},
         {{"1/1"}, {"2/1"}, {"3/1"}}},
        {"CustomersInTheOrderOfTheirFirstReceivable",
         {dueOn(1, "Ana", "ana@x.test", 10), dueOn(2, "Bruno", "b@x.test", 8),
          dueOn(3, "Ana", "ana@x.test", 8), dueOn(4, "Carla", "c@x.test", 9)},
         {{"3/1", "1/1"}, {"2/1"}, {"4/1"}}},
        {"SameEmailTextOtherCustomer",
         {dueOn(1, "Ana", "fin@x.test", 9), dueOn(2, "Ana Ltda", "fin@x.test", 9)},
         {{"1/1"}, {"2/1"}}},
        {"NothingDue", {}, {}},
    };
    // The C locale is used because the grouping outcome does not depend on the region's formats.
    const Formats formats(QLocale::c());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanInput input;
        input.parameters.agrupar = true;
        input.generated = kNow;
        const std::vector<Reminder> plan = planReminders(input, c.due, formats);
        EXPECT_EQ(messagesOf(plan), c.messages);
        // Every grouped message is flagged grouped and is marked. Its email and recipients come
        // from its first receivable, and every receivable in it shares that customer and e-mail
        // text.
        for (const Reminder& reminder : plan) {
            EXPECT_TRUE(reminder.grouped);
            EXPECT_TRUE(reminder.mark);
            EXPECT_EQ(reminder.email, reminder.receivables.front().email);
            EXPECT_EQ(reminder.recipients, reminder.email);
            for (const Receivable& r : reminder.receivables) {
                EXPECT_EQ(r.razao, reminder.razao);
                EXPECT_EQ(r.email, reminder.email);
            }
        }
        // Without AGRUPAR every receivable is a message of its own, in the selection's order.
        input.parameters.agrupar = false;
        // Expected ungrouped plan: one single-document message per receivable, in the order given,
        // with no sorting by due date.
        std::vector<std::vector<std::string>> alone;
        for (const Receivable& r : c.due) {
            alone.push_back({std::to_string(r.codigo) + "/" + std::to_string(r.parcela)});
        }
        EXPECT_EQ(messagesOf(planReminders(input, c.due, formats)), alone);
    }
}

// A grouped message keeps the layout: one "Documento número" line per receivable on
// consecutive rows, and the footer rows moved down after the last of them.
TEST(ReminderPlan, GroupedMessageHasOneDocumentLinePerReceivable) {
    // Brazilian formats give day-first dates and "1.234,50" amounts, which the expected rows below
    // spell out.
    const Formats formats(QLocale(QLocale::Portuguese, QLocale::Brazil));
    PlanInput input;
    input.parameters.agrupar = true;
    input.parameters.texts.titulo = "AVISO";
    // The footer is given with a bare LF. It must reach row 17 as CR LF, as a memo would hold it.
    input.parameters.texts.rodape = "Financeiro\nRamal 12";
    input.parameters.texts.assunto = "Vencimentos";
    input.fantasia = "Loja";
    input.generated = kNow;
    // The later-due receivable is listed first. Grouping still puts 815 (due on the 9th) on row 13
    // and 4711 (due on the 12th) on row 14. Each document line beyond the first shifts the footer
    // and closing rows down by one, from 16 and 18 to 17 and 19.
    Receivable later = dueOn(4711, "Ana", "ana@x.test", 12, 2);
    later.valor = 1234.5;
    const std::vector<Receivable> due = {later, dueOn(815, "Ana", "ana@x.test", 9, 3)};

    const std::vector<Reminder> plan = planReminders(input, due, formats);

    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].subject, "Vencimentos");
    EXPECT_EQ(plan[0].texts,
              (std::vector<GridText>{
                  {2, "AVISO"},
                  {4, "RELATORIO GERADO: 07/03/2026 14:05"},
                  {7, "Olá Ana,"},
                  {9, "Informamos que seu boleto vencerá nos próximos dias."},
                  {10,
                   "Caso não esteja com o boleto, favor responder este e-mail nos informando, que "
                   "lhe enviaremos em seguida."},
                  {11,
                   "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar "
                   "este e-mail."},
                  {13,
                   "Documento número: 815 Parcela: 3   Vencimento: 09/03/2026   Valor:  R$ "
                   "10,00"},
                  {14,
                   "Documento número: 4711 Parcela: 2   Vencimento: 12/03/2026   Valor:  R$ "
                   "1.234,50"},
                  {17, "Financeiro\r\nRamal 12"},
                  {19, "Relatório gerado automaticamente pela central da Loja"},
              }));
    // A grouped label appends every document as codigo/parcela in message order, under the plural
    // "documentos".
    EXPECT_EQ(plan[0].label(), "Ana [ana@x.test] (documentos 815/3, 4711/2)");

    // One receivable alone keeps the described rows, and still names its document.
    const std::vector<Reminder> single = planReminders(input, {due[1]}, formats);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].texts,
              reminderTexts(input.parameters.texts, due[1], "Loja", kNow, formats));
    // With one document the label uses the singular "documento", but it still names the document
    // because the message is grouped.
    EXPECT_EQ(single[0].label(), "Ana [ana@x.test] (documento 815/3)");
}

// Without AGRUPAR the messages are exactly the described ones: the nine texts at their rows,
// and log lines that name the customer only.
TEST(ReminderPlan, WithoutGroupingEachReceivableIsAMessageAsDescribed) {
    const Formats formats(QLocale(QLocale::Portuguese, QLocale::Brazil));
    PlanInput input;
    input.parameters.texts.titulo = "AVISO";
    input.parameters.texts.rodape = "Financeiro";
    input.fantasia = "Loja";
    input.generated = kNow;
    const std::vector<Receivable> due = {dueOn(4711, "Ana", "ana@x.test", 12, 2),
                                         dueOn(815, "Ana", "ana@x.test", 9, 3)};

    // Grouping is off here: the message order is the selection's order, not due date.
    const std::vector<Reminder> plan = planReminders(input, due, formats);

    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(messagesOf(plan), (std::vector<std::vector<std::string>>{{"4711/2"}, {"815/3"}}));
    EXPECT_FALSE(plan[0].grouped);
    // An ungrouped label names only customer and address, without documents.
    EXPECT_EQ(plan[0].label(), "Ana [ana@x.test]");
    // With one document line the footer stays on row 16 and the closing line on row 18. These rows
    // are the ones the grouped layout above shifts.
    EXPECT_EQ(plan[1].texts,
              (std::vector<GridText>{
                  {2, "AVISO"},
                  {4, "RELATORIO GERADO: 07/03/2026 14:05"},
                  {7, "Olá Ana,"},
                  {9, "Informamos que seu boleto vencerá nos próximos dias."},
                  {10,
                   "Caso não esteja com o boleto, favor responder este e-mail nos informando, que "
                   "lhe enviaremos em seguida."},
                  {11,
                   "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar "
                   "este e-mail."},
                  {13,
                   "Documento número: 815 Parcela: 3   Vencimento: 09/03/2026   Valor:  R$ "
                   "10,00"},
                  {16, "Financeiro"},
                  {18, "Relatório gerado automaticamente pela central da Loja"},
              }));
}

// A group too large for one body (its footer would fall past the last row copied) goes in
// several messages, each within the rows, together in due-date order.
TEST(ReminderPlan, LargeGroupIsSplitWithinTheBodysRows) {
    // Two receivables more than kMaxDocumentsPerReminder, all for one customer and one due date.
    // The split point therefore depends on codigo order alone.
    std::vector<Receivable> due;
    for (std::uint32_t codigo = 1; codigo <= kMaxDocumentsPerReminder + 2; ++codigo) {
        due.push_back(dueOn(codigo, "Ana", "ana@x.test", 9));
    }
    PlanInput input;
    input.parameters.agrupar = true;
    const std::vector<Reminder> plan = planReminders(input, due, Formats(QLocale::c()));

    // The first message takes exactly the maximum number of documents; the remaining two go in a
    // second message, in codigo order.
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].receivables.size(), kMaxDocumentsPerReminder);
    EXPECT_THAT(plan[1].codigos(),
                ElementsAre(kMaxDocumentsPerReminder + 1, kMaxDocumentsPerReminder + 2));
    // Even the full message keeps its last row (the closing line) inside the form's copied rows.
    EXPECT_LE(plan[0].texts.back().row, messageform::MessageForm::kMaxRows);
    // No fantasia was given, so the closing line ends with the text before the name.
    EXPECT_EQ(plan[0].texts.back().text, "Relatório gerado automaticamente pela central da ");
}

TEST(ReminderPlan, SundayRule) {
    // 8 March 2026 is a Sunday and the 7th is a Saturday; the run tests use these same two dates.
    EXPECT_TRUE(isSunday(std::chrono::year{2026} / 3 / 8));
    EXPECT_FALSE(isSunday(std::chrono::year{2026} / 3 / 7));
}

// The memos' texts reach the grid with their lines joined by CR LF, two cells per break, as a
// memo gives them, whatever breaks the field or the settings file held.
TEST(ReminderPlan, MemoTextsReachTheGridWithCrLf) {
    // Each case gives a memo's text as stored in the field and the text that must reach the grid.
    struct Case {
        const char* field;
        const char* grid;
    };
    const Formats formats(QLocale::c());
    // A lone LF, a CR LF and a lone CR each become one CR LF. A blank line and a trailing break
    // are kept, as in "A\n\nB\n" giving "A\r\n\r\nB\r\n".
    for (const auto& [field, grid] :
         {Case{"Uma linha", "Uma linha"}, Case{"Linha 1\nLinha 2", "Linha 1\r\nLinha 2"},
          Case{"Linha 1\r\nLinha 2", "Linha 1\r\nLinha 2"},
          Case{"Linha 1\rLinha 2", "Linha 1\r\nLinha 2"}, Case{"A\n\nB\n", "A\r\n\r\nB\r\n"}}) {
        SCOPED_TRACE(field);
        MessageTexts fields;
        fields.titulo = field;
        fields.rodape = field;
        // A default receivable is enough here: only the title and footer texts are under test.
        const auto texts = reminderTexts(fields, Receivable{}, "X", kNow, formats);
        // Texts 0 and 7 are the title (row 2) and footer (row 16). Both get the same
        // normalisation.
        ASSERT_EQ(texts.size(), 9u);
        EXPECT_EQ(texts[0].text, grid);
        EXPECT_EQ(texts[7].text, grid);
    }
}

TEST(ReminderPlan, GridRowsFollowTheLineCounter) {
    const auto texts =
        reminderTexts(MessageTexts{}, Receivable{}, "X", kNow, Formats(QLocale::c()));
    // Collects the row numbers alone, so the fixed layout of a one-document message is checked
    // apart from its texts.
    std::vector<int> rows;
    for (const GridText& text : texts) {
        rows.push_back(text.row);
    }
    EXPECT_THAT(rows, ElementsAre(2, 4, 7, 9, 10, 11, 13, 16, 18));
    // The ninth text is the closing line, ending with the fantasia passed in ("X").
    EXPECT_EQ(texts[8].text, "Relatório gerado automaticamente pela central da X");
}

// One region's expected renderings of the same receivable and clock, one field per place a format
// shows up.
struct RegionalCase {
    const char* name;
    QLocale locale;
    double valor;
    const char* generated;  // row 4
    const char* document;   // row 13
    const char* stamp;      // a log line's time stamp
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const RegionalCase& c, std::ostream* os) {
    *os << c.name;
}

class RegionalFormatTest : public ::testing::TestWithParam<RegionalCase> {};

TEST_P(RegionalFormatTest, DatesAndAmountsFollowTheRegion) {
    const Formats formats(GetParam().locale);
    Receivable r;
    r.razao = "Ana";
    r.codigo = 1234567;
    r.parcela = 12;
    r.valor = GetParam().valor;
    // Due 5 December, so a day-first date (05/12) cannot be confused with month-first.
    r.vencimento = std::chrono::year{2026} / 12 / 5;

    const auto texts = reminderTexts(MessageTexts{}, r, "X", kNow, formats);

    ASSERT_EQ(texts.size(), 9u);
    // Text 1 is row 4: the generation time to the minute, in the region's short date.
    EXPECT_EQ(texts[1].text, std::string("RELATORIO GERADO: ") + GetParam().generated);
    // Text 6 is row 13, the document line with due date and amount in the region's formats.
    EXPECT_EQ(texts[6].text, GetParam().document);
    // The log stamp uses the same date format but keeps the seconds of the clock.
    EXPECT_EQ(formats.timeStamp(kNow), GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegionalFormatTest,
    ::testing::Values(
        RegionalCase{"Brazil", QLocale(QLocale::Portuguese, QLocale::Brazil), 1234.5,
                     "07/03/2026 14:05",
                     "Documento número: 1234567 Parcela: 12   Vencimento: 05/12/2026   Valor:  "
                     "R$ 1.234,50",
                     "07/03/2026 14:05:09"},
        RegionalCase{"BrazilMillionsAndCents", QLocale(QLocale::Portuguese, QLocale::Brazil),
                     1234567.891, "07/03/2026 14:05",
                     "Documento número: 1234567 Parcela: 12   Vencimento: 05/12/2026   Valor:  "
                     "R$ 1.234.567,89",
                     "07/03/2026 14:05:09"},
        RegionalCase{"BrazilBelowOne", QLocale(QLocale::Portuguese, QLocale::Brazil), 0.5,
                     "07/03/2026 14:05",
                     "Documento número: 1234567 Parcela: 12   Vencimento: 05/12/2026   Valor:  "
                     "R$ 0,50",
                     "07/03/2026 14:05:09"},
        RegionalCase{"Germany", QLocale(QLocale::German, QLocale::Germany), 1234.5,
                     "07.03.2026 14:05",
                     "Documento número: 1234567 Parcela: 12   Vencimento: 05.12.2026   Valor:  "
                     "R$ 1.234,50",
                     "07.03.2026 14:05:09"},
        RegionalCase{"UnitedStates", QLocale(QLocale::English, QLocale::UnitedStates), 1234.5,
                     "07/03/2026 14:05",
                     "Documento número: 1234567 Parcela: 12   Vencimento: 05/12/2026   Valor:  "
                     "R$ 1,234.50",
                     "07/03/2026 14:05:09"},
        RegionalCase{"CLocaleStillGroups", QLocale::c(), 1234.5, "07/03/2026 14:05",
                     "Documento número: 1234567 Parcela: 12   Vencimento: 05/12/2026   Valor:  "
                     "R$ 1,234.50",
                     "07/03/2026 14:05:09"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lembrix::run
