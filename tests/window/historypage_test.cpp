// The page "Histórico" off screen, on real SQLite history files: what a search shows, a window of
// rows at a time, the details of a row, the CSV export, a history that is off or cannot be
// opened; and the page inside the main window.

#define LEMBRIX_TEST_WIDGETS
#include "window/historypage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedLayout>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <fstream>

#include "history/historyfixture.h"
#include "history/sqlitestore.h"
#include "support/files.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"
#include "textutil/error.h"
#include "window/mainwindow.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::window {
namespace {

using config::CredentialStore;
using config::Settings;
using config::SettingsFile;
using config::SettingsStore;

namespace fs = std::filesystem;

using history::Entry;
using history::Filter;
using history::Result;
using history::test::entryAt;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// `hours` before now.
QDateTime hoursAgo(int hours) {
    return QDateTime::currentDateTimeUtc().addSecs(-3600LL * hours);
}

// The customers of the rows a model holds, top to bottom.
std::vector<std::string> customers(const QAbstractItemModel& model) {
    std::vector<std::string> out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out.push_back(model.index(row, HistoryBrowser::Cliente).data().toString().toStdString());
    }
    return out;
}

// A history file with a few attempts of the last days, and one from long ago.
class HistoryPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Entry carla = entryAt(hoursAgo(1), "Carla Dias", "carla@cliente.test", {303});
        Entry bruno = entryAt(hoursAgo(30), "Bruno Lima", "financeiro@bruno.test", {202, 203},
                              Result::Falhou);
        bruno.documents[0].valor = 1234.5;
        bruno.documents[1].parcela = 2;
        bruno.recipients = "financeiro@bruno.test; compras@bruno.test";
        bruno.scope = "lembrete";
        bruno.reason = "Erro ao disparar email. Erro: 550 5.1.1 caixa inexistente";
        bruno.reply = "550 5.1.1 caixa inexistente";
        bruno.messageId.clear();
        Entry ana = entryAt(hoursAgo(50), "Ana Conceição", "ana@cliente.test", {101});
        ana.reply = "250 2.0.0 Ok: queued as 4XyZ";
        ana.messageId = "<ana.101@empresa.test>";
        Entry old = entryAt(hoursAgo(24 * 45), "Ana Conceição", "ana@cliente.test", {99});
        history::SqliteStore(file()).recordAll({old, ana, bruno, carla});
    }

    [[nodiscard]] fs::path file() const { return dir_.path() / "lembrix" / "historico.sqlite"; }

    // The filter of the page's defaults: the last 30 days.
    static Filter lastDays(const std::string& search = {}) {
        const QDate today = QDate::currentDate();
        return {today.addDays(-30), today, search};
    }

    testbed::TempDir dir_;
    Settings settings_;
};

struct SearchCase {
    const char* name;
    Filter filter;
    std::vector<std::string> customers;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.name;
}

class HistorySearchTest : public HistoryPageTest,
                          public ::testing::WithParamInterface<SearchCase> {};

// A search keeps the rows of the range whose customer, e-mail or document number holds the text
// (case and accents aside), newest first.
TEST_P(HistorySearchTest, ShowsTheRowsOfTheFilter) {
    HistoryBrowser browser(file());
    ASSERT_TRUE(browser.search(settings_, GetParam().filter)) << browser.status();
    EXPECT_EQ(browser.state(), HistoryBrowser::State::Open);
    EXPECT_EQ(customers(browser), GetParam().customers);
    EXPECT_EQ(browser.total(), static_cast<int>(GetParam().customers.size()));
}

const QDate kToday = QDate::currentDate();

INSTANTIATE_TEST_SUITE_P(
    Cases, HistorySearchTest,
    ::testing::Values(
        SearchCase{"LastDays",
                   {kToday.addDays(-30), kToday, ""},
                   {"Carla Dias", "Bruno Lima", "Ana Conceição"}},
        SearchCase{"CustomerWithoutAccents",
                   {kToday.addDays(-30), kToday, "  CONCEICAO "},
                   {"Ana Conceição"}},
        SearchCase{"Email", {kToday.addDays(-30), kToday, "financeiro@"}, {"Bruno Lima"}},
        SearchCase{"SecondDocumentNumber", {kToday.addDays(-30), kToday, "203"}, {"Bruno Lima"}},
        SearchCase{"WholeHistory",
                   {std::nullopt, std::nullopt, "conceição"},
                   {"Ana Conceição", "Ana Conceição"}},
        SearchCase{"NothingFound", {kToday.addDays(-30), kToday, "zeferino"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows come a window at a time, as "Mais" or the view's scrolling asks, each window after
// the last without a gap or a repeat; the export still writes every row of the search.
TEST_F(HistoryPageTest, LoadsAWindowAtATimeAndExportsEveryRow) {
    std::vector<Entry> more;
    for (int i = 0; i < 4; ++i) {
        more.push_back(entryAt(hoursAgo(2 + i), "Mercado " + std::to_string(i),
                               "m" + std::to_string(i) + "@mercado.test",
                               {static_cast<std::uint32_t>(500 + i)}));
    }
    history::SqliteStore(file()).recordAll(more);
    const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
    HistoryBrowser browser(file(), 3, brazil);

    ASSERT_TRUE(browser.search(settings_, lastDays()));
    EXPECT_EQ(browser.total(), 7);
    EXPECT_THAT(customers(browser), ElementsAre("Carla Dias", "Mercado 0", "Mercado 1"));
    EXPECT_EQ(browser.status(), "Mostrando 3 de 7 envios.");
    EXPECT_TRUE(browser.canFetchMore({}));

    browser.fetchMore({});  // as the view asks when scrolled to the bottom
    EXPECT_TRUE(browser.loadMore());
    EXPECT_THAT(customers(browser), ElementsAre("Carla Dias", "Mercado 0", "Mercado 1", "Mercado 2",
                                                "Mercado 3", "Bruno Lima", "Ana Conceição"));
    EXPECT_FALSE(browser.hasMore());
    EXPECT_FALSE(browser.canFetchMore({}));
    EXPECT_FALSE(browser.loadMore());
    EXPECT_EQ(browser.status(), "7 envios.");

    // A new search starts again from its first window.
    ASSERT_TRUE(browser.search(settings_, lastDays("MERCADO ")));
    EXPECT_EQ(browser.loaded(), 3);
    EXPECT_EQ(browser.total(), 4);

    const fs::path csv = dir_.path() / "saida" / "historico.csv";
    fs::create_directory(csv.parent_path());
    EXPECT_EQ(browser.exportCsv(csv), 4);
    const std::string bytes = testsupport::readFileBytes(csv);
    EXPECT_THAT(bytes, StartsWith("\xEF\xBB\xBF"
                                  "Data/hora;Resultado;Cliente;"));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 5) << bytes;
    for (const char* customer : {"Mercado 0", "Mercado 1", "Mercado 2", "Mercado 3"}) {
        EXPECT_THAT(bytes, HasSubstr(std::string(";") + customer + ";"));
    }
    EXPECT_THAT(bytes, ::testing::Not(HasSubstr("Carla")));
    struct stat info {};
    ASSERT_EQ(::stat(csv.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(browser.status(), "4 envios exportados para " + csv.string() + ".");
}

// The details name what the table leaves out: the recipients, every document, the failure's
// scope and reason, the server's reply, and a Message-ID only where there was one.
TEST_F(HistoryPageTest, DetailsOfARow) {
    HistoryBrowser browser(file(), HistoryBrowser::kWindow,
                           QLocale(QLocale::Portuguese, QLocale::Brazil));
    ASSERT_TRUE(browser.search(settings_, lastDays("bruno")));
    ASSERT_EQ(browser.loaded(), 1);
    const Entry& bruno = *browser.entry(0);
    EXPECT_EQ(browser.index(0, HistoryBrowser::Documentos).data().toString(), "202/1, 203/2");
    EXPECT_EQ(browser.index(0, HistoryBrowser::Resultado).data().toString(), "falhou");
    EXPECT_EQ(browser.index(0, HistoryBrowser::DataHora).data().toString().toStdString(),
              bruno.at.toLocalTime().toString("dd/MM/yyyy HH:mm:ss").toStdString());

    const std::string due = bruno.documents[0].vencimento.toString("dd/MM/yyyy").toStdString();
    const std::string details = browser.details(0);
    EXPECT_EQ(details, historyTimeText(bruno.at) +
                           " - falhou - Bruno Lima\n"
                           "Destinatários: financeiro@bruno.test; compras@bruno.test\n"
                           "Message-ID: —\n"
                           "Resposta do servidor: 550 5.1.1 caixa inexistente\n"
                           "Escopo: lembrete\n"
                           "Motivo: Erro ao disparar email. Erro: 550 5.1.1 caixa inexistente\n"
                           "Documentos:\n"
                           "  202/1  vencimento " +
                           due +
                           "  R$ 1.234,50\n"
                           "  203/2  vencimento " +
                           due +
                           "  R$ 10,50\n"
                           "E-mail no ERP: financeiro@bruno.test\n"
                           "Assunto: Aviso de vencimento\n"
                           "Estação: estacao-1 (lembrix-dispatch), execução run-1");
    EXPECT_EQ(browser.details(1), "");
    EXPECT_EQ(browser.details(-1), "");

    ASSERT_TRUE(browser.search(settings_, lastDays("ana@")));
    EXPECT_THAT(browser.details(0), AllOf(HasSubstr("Message-ID: <ana.101@empresa.test>\n"),
                                          HasSubstr("Resposta do servidor: 250 2.0.0 Ok: queued "
                                                    "as 4XyZ\n"),
                                          ::testing::Not(HasSubstr("Escopo:"))));
}

// An export that cannot be written says why and leaves nothing behind.
TEST_F(HistoryPageTest, ExportThatCannotBeWritten) {
    HistoryBrowser browser(file());
    EXPECT_THROW((void)browser.exportCsv(dir_.path() / "x.csv"), Error) << "nothing searched";
    ASSERT_TRUE(browser.search(settings_, lastDays()));
    const fs::path missing = dir_.path() / "nao-existe" / "historico.csv";
    try {
        (void)browser.exportCsv(missing);
        FAIL() << "exported into a missing folder";
    } catch (const Error& error) {
        EXPECT_THAT(error.what(), HasSubstr(missing.string()));
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(browser.status(), "3 envios.");
}

struct ClosedCase {
    const char* name;
    const char* historico;
    // The history file lies under a plain file: it cannot be made.
    bool blocked;
    HistoryBrowser::State state;
    const char* says;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << c.name;
}

class HistoryClosedTest : public ::testing::TestWithParam<ClosedCase> {
  protected:
    testbed::TempDir dir_;
};

// A history that is off, or cannot be opened, shows no rows but a notice with the reason; once
// the settings or the folder are put right, the next search opens it.
TEST_P(HistoryClosedTest, NoticeUntilPutRight) {
    const fs::path folder = dir_.path() / "lembrix";
    if (GetParam().blocked) {
        std::ofstream(folder) << "um arquivo, não uma pasta";
    }
    Settings settings;
    settings.historico = GetParam().historico;
    HistoryBrowser browser(folder / "historico.sqlite");
    EXPECT_FALSE(browser.search(settings, {}));
    EXPECT_EQ(browser.state(), GetParam().state);
    EXPECT_THAT(browser.notice(), HasSubstr(GetParam().says));
    EXPECT_EQ(browser.rowCount(), 0);
    EXPECT_FALSE(browser.canFetchMore({}));
    EXPECT_THROW((void)browser.exportCsv(dir_.path() / "x.csv"), Error);
    EXPECT_FALSE(fs::exists(dir_.path() / "x.csv"));
    // Asked again, it says the same.
    EXPECT_FALSE(browser.search(settings, {}));
    EXPECT_EQ(browser.state(), GetParam().state);

    fs::remove(folder);
    settings.historico.clear();
    EXPECT_TRUE(browser.search(settings, {}));
    EXPECT_EQ(browser.state(), HistoryBrowser::State::Open);
    EXPECT_THAT(browser.notice(), IsEmpty());
    EXPECT_EQ(browser.status(), "Nenhum envio no período.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryClosedTest,
    ::testing::Values(ClosedCase{"Off", "0", false, HistoryBrowser::State::Off, "HISTORICO=0"},
                      ClosedCase{"UnknownSetting", "SIM", false, HistoryBrowser::State::Failed,
                                 "HISTORICO=SIM"},
                      ClosedCase{"FileCannotBeMade", "", true, HistoryBrowser::State::Failed,
                                 "historico.sqlite"}),
    [](const auto& info) { return std::string(info.param.name); });

// The window with no run of its own.
class StillWindow : public MainWindow {
  public:
    using MainWindow::MainWindow;

  protected:
    void dispararAvisos() override {}
};

// The page inside the window: it reads the history of this user's data folder when it comes up,
// filters by customer on "Pesquisar", and shows the details of the row selected.
class HistoryWindowTest : public HistoryPageTest {
  protected:
    void SetUp() override {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lembrix-bus", 1);
        setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        unsetenv("STATE_DIRECTORY");
        HistoryPageTest::SetUp();
    }

    std::unique_ptr<StillWindow> makeWindow() {
        return std::make_unique<StillWindow>(SettingsStore{SettingsFile(dir_.path() / "ERP.INI"),
                                                           CredentialStore("LembrixTest-history")});
    }

    template <typename T>
    static T* child(const QWidget& w, const char* name) {
        auto* c = w.findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
};

TEST_F(HistoryWindowTest, PageFiltersByCustomerAndShowsTheDetails) {
    auto w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    auto* pages = child<QTabWidget>(*w, "PageControl1");
    auto* table = child<QTableView>(*w, "historicoTabela");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->model()->rowCount(), 0) << "nothing read before the page comes up";

    pages->setCurrentWidget(child<QWidget>(*w, "TabSheet3"));
    EXPECT_EQ(child<QDateEdit>(*w, "historicoDe")->date(), QDate::currentDate().addDays(-30));
    EXPECT_EQ(child<QDateEdit>(*w, "historicoAte")->date(), QDate::currentDate());
    EXPECT_EQ(customers(*table->model()),
              (std::vector<std::string>{"Carla Dias", "Bruno Lima", "Ana Conceição"}));
    EXPECT_EQ(child<QLabel>(*w, "historicoSituacao")->text(), "3 envios.");
    EXPECT_FALSE(child<QPushButton>(*w, "historicoMais")->isEnabled());

    auto* busca = child<QLineEdit>(*w, "historicoBusca");
    QTest::keyClicks(busca, "bruno");
    QTest::mouseClick(child<QPushButton>(*w, "historicoPesquisar"), Qt::LeftButton);
    EXPECT_EQ(customers(*table->model()), std::vector<std::string>{"Bruno Lima"});
    EXPECT_EQ(child<QLabel>(*w, "historicoSituacao")->text(), "1 envio.");

    auto* details = child<QPlainTextEdit>(*w, "historicoDetalhes");
    EXPECT_TRUE(details->isReadOnly());
    EXPECT_EQ(details->toPlainText(), "");
    table->selectRow(0);
    const HistoryBrowser& browser = w->findChild<HistoryPage*>()->browser();
    EXPECT_THAT(details->toPlainText().toStdString(),
                AllOf(StartsWith(historyTimeText(browser.entry(0)->at) + " - falhou - Bruno Lima"),
                      HasSubstr("Destinatários: financeiro@bruno.test; compras@bruno.test"),
                      HasSubstr("Resposta do servidor: 550 5.1.1 caixa inexistente")));

    // Enter in the search field searches as well; a new search clears the details.
    busca->clear();
    QTest::keyClicks(busca, "101");
    QTest::keyClick(busca, Qt::Key_Return);
    EXPECT_EQ(customers(*table->model()), std::vector<std::string>{"Ana Conceição"});
    EXPECT_EQ(details->toPlainText(), "");
}

// "Abrir em janela": the same history in a resizable window of its own, where the customer and
// e-mail columns are wider than the fixed main window allows; a text cut in a cell shows whole
// in its tool tip. A search that finds nothing names what was searched.
TEST_F(HistoryWindowTest, OwnWindowIsResizableAndShowsTheSameRows) {
    std::ofstream(dir_.path() / "ERP.INI") << "[LEMBRIX]\nDISPARARAOABRIR=0\n";
    auto w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    auto* tabs = child<QTabWidget>(*w, "PageControl1");
    tabs->setCurrentWidget(child<QWidget>(*w, "TabSheet3"));
    auto* busca = child<QLineEdit>(*w, "historicoBusca");
    busca->setText("ninguém");
    QTest::keyClick(busca, Qt::Key_Return);
    EXPECT_EQ(child<QLabel>(*w, "historicoSituacao")->text().toStdString(),
              "Nenhum envio encontrado para \u201Cninguém\u201D no período.");
    busca->clear();
    QTest::keyClick(busca, Qt::Key_Return);

    auto* page = w->findChild<HistoryPage*>("TabSheet3");
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(child<QPushButton>(*page, "historicoJanela"), Qt::LeftButton);
    QWidget* own = page->historyWindow();
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(own));
    EXPECT_TRUE(own->isWindow());
    EXPECT_NE(own->minimumSize(), own->maximumSize()) << "resizable";
    EXPECT_GT(own->width(), w->width());
    own->resize(1300, 700);
    EXPECT_EQ(own->size(), QSize(1300, 700));
    auto* table = own->findChild<QTableView*>("historicoTabela");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(customers(*table->model()),
              (std::vector<std::string>{"Carla Dias", "Bruno Lima", "Ana Conceição"}));
    EXPECT_EQ(own->findChild<QPushButton*>("historicoJanela"), nullptr);
    auto* mainTable = child<QTableView>(*page, "historicoTabela");
    EXPECT_GT(table->columnWidth(HistoryBrowser::Cliente),
              mainTable->columnWidth(HistoryBrowser::Cliente));
    EXPECT_GT(table->columnWidth(HistoryBrowser::Email),
              mainTable->columnWidth(HistoryBrowser::Email));
    // Cut in the main window's narrow column, whole in the tool tip.
    const QModelIndex email = mainTable->model()->index(1, HistoryBrowser::Email);
    EXPECT_GT(mainTable->fontMetrics().horizontalAdvance(email.data().toString()),
              mainTable->columnWidth(HistoryBrowser::Email) - 8);
    EXPECT_EQ(email.data(Qt::ToolTipRole).toString(), "financeiro@bruno.test");
    // Asked again, the same window comes up.
    QTest::mouseClick(child<QPushButton>(*page, "historicoJanela"), Qt::LeftButton);
    EXPECT_EQ(page->historyWindow(), own);
}

// "Exportar CSV" goes on a thread of its own with a progress dialog: the window answers all the
// while; "Cancelar" stops it and leaves no file; an export left to finish writes every row of
// the search, one line per document when asked.
TEST_F(HistoryWindowTest, ExportRunsApartAndCanBeCancelled) {
    {
        std::vector<Entry> many;
        for (int i = 0; i < 30000; ++i) {
            many.push_back(entryAt(hoursAgo(2 + i % 500), "Cliente " + std::to_string(i),
                                   "c@cliente.test", {static_cast<std::uint32_t>(1000 + i), 7}));
        }
        history::SqliteStore(file()).recordAll(many);
    }
    std::ofstream(dir_.path() / "ERP.INI") << "[LEMBRIX]\nDISPARARAOABRIR=0\n";
    auto w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    child<QTabWidget>(*w, "PageControl1")->setCurrentWidget(child<QWidget>(*w, "TabSheet3"));
    auto* page = w->findChild<HistoryPage*>("TabSheet3");
    ASSERT_EQ(page->browser().total(), 30003);

    const fs::path cancelled = dir_.path() / "cancelado.csv";
    page->startExport(cancelled, history::CsvLayout::PerAttempt);
    ASSERT_NE(page->runningExport(), nullptr);
    EXPECT_FALSE(child<QPushButton>(*page, "historicoExportar")->isEnabled());
    auto* progress = page->findChild<QProgressDialog*>("historicoProgresso");
    ASSERT_NE(progress, nullptr);
    // The window answers while the rows are written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->runningExport()->written() > 0; }, 20000));
    auto* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->runningExport() == nullptr; }, 20000));
    EXPECT_FALSE(fs::exists(cancelled));
    EXPECT_EQ(child<QLabel>(*page, "historicoSituacao")->text(),
              "Exportação cancelada: nenhum arquivo gravado.");
    EXPECT_TRUE(child<QPushButton>(*page, "historicoExportar")->isEnabled());

    const fs::path whole = dir_.path() / "documentos.csv";
    page->startExport(whole, history::CsvLayout::PerDocument);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->runningExport() == nullptr; }, 60000));
    EXPECT_THAT(child<QLabel>(*page, "historicoSituacao")->text().toStdString(),
                HasSubstr(" envios exportados para " + whole.string()));
    const std::string csv = testsupport::readFileBytes(whole);
    // The heading, two lines for each of the 30,000 (two documents each), Bruno's two and one
    // for each of the two others.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 2 * 30000 + 2 + 2);
    struct stat status {};
    ASSERT_EQ(::stat(whole.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// With HISTORICO=0 the page says the history is off, and no file is made.
TEST_F(HistoryWindowTest, PageSaysTheHistoryIsOff) {
    fs::remove_all(file().parent_path());
    std::ofstream(dir_.path() / "ERP.INI") << "[LEMBRIX]\nHISTORICO=0\n";
    auto w = makeWindow();
    auto* page = child<QWidget>(*w, "TabSheet3");
    child<QTabWidget>(*w, "PageControl1")->setCurrentWidget(page);
    auto* notice = child<QLabel>(*w, "historicoAviso");
    auto* stack = qobject_cast<QStackedLayout*>(page->layout());
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->currentWidget(), notice);
    EXPECT_THAT(notice->text().toStdString(), HasSubstr("desligado (HISTORICO=0"));
    EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace lembrix::window
