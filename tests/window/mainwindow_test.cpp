// The main window off screen: its controls as laid out, the runs that activation and "Disparar"
// start, the settings it loads and saves, and its place on the desktop (entry, icon, a position
// inside the screen at any scale).

#define LEMBRIX_TEST_WIDGETS
#include "window/mainwindow.h"
#include "config/settingskeys.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "support/files.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"
#include "textutil/error.h"
#include "window/desktop.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::window {
namespace {

using composition::Page;
using composition::Screen;
using config::CredentialStore;
using config::Settings;
using config::SettingsFile;
using config::SettingsStore;

namespace fs = std::filesystem;

// The window with a run that the test provides.
class TestWindow : public MainWindow {
  public:
    using MainWindow::MainWindow;
    std::function<void(TestWindow&)> run = [](TestWindow&) {};
    int runs = 0;

  protected:
    void dispararAvisos() override {
        ++runs;
        run(*this);
    }
};

// Closes every message box that comes up, keeping its text; a box that asks is answered with
// `answer` when it offers that button.
class MessageBoxCloser {
  public:
    explicit MessageBoxCloser(QMessageBox::StandardButton answer = QMessageBox::NoButton) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text().toStdString());
                formats.push_back(box->textFormat());
                if (QAbstractButton* button = box->button(answer)) {
                    button->click();
                } else {
                    box->accept();
                }
            }
        });
        timer_.start();
    }
    std::vector<std::string> texts;
    std::vector<Qt::TextFormat> formats;

  private:
    QTimer timer_;
};

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No credential store here: the passwords stay in the session.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lembrix-bus", 1);
    }

    std::unique_ptr<TestWindow> makeWindow(const fs::path& ini) {
        return std::make_unique<TestWindow>(
            SettingsStore{SettingsFile(ini), CredentialStore("LembrixTest-window")});
    }

    template <typename T>
    static T* child(const QWidget& w, const char* name) {
        auto* c = w.findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }

    // Shows the window and lets the first activation take its course.
    static void showAndSettle(TestWindow& w) {
        w.showAndActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    testbed::TempDir dir_;
    fs::path ini_ = dir_.path() / "ERP.INI";
};

TEST_F(MainWindowTest, ControlsAreLaidOut) {
    auto w = makeWindow(ini_);
    EXPECT_EQ(w->size(), QSize(702, 465));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_EQ(w->windowTitle(), "");
    EXPECT_EQ(w->geometry().center(),
              QGuiApplication::primaryScreen()->availableGeometry().center());
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    for (const auto hint : {Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint,
                            Qt::WindowMaximizeButtonHint, Qt::WindowSystemMenuHint}) {
        EXPECT_FALSE(flags.testFlag(hint)) << hint;
    }

    struct Geometry {
        const char* name;
        QRect rect;
    };
    // Inside the window, then inside the page "Configurações".
    for (const auto& [name, rect] : {
             Geometry{"Button3", {271, 4, 75, 25}},
             Geometry{"Button1", {352, 4, 73, 25}},
             Geometry{"Panel1", {3, 429, 696, 33}},
             Geometry{"ProgressBar1", {3, 407, 696, 16}},
             Geometry{"PageControl1", {3, 3, 696, 398}},
             Geometry{"empresa", {78, 21, 63, 21}},
             Geometry{"usuario", {78, 45, 65, 21}},
             Geometry{"banco", {78, 69, 119, 21}},
             Geometry{"host", {78, 93, 119, 21}},
             Geometry{"porta", {78, 117, 119, 21}},
             Geometry{"Edit1", {78, 141, 119, 21}},
             Geometry{"senha", {78, 165, 119, 21}},
             Geometry{"DateEdit1", {78, 189, 120, 21}},
             Geometry{"hostemail", {78, 233, 121, 21}},
             Geometry{"portaemail", {78, 257, 121, 21}},
             Geometry{"usuarioemail", {78, 281, 121, 21}},
             Geometry{"senhaemail", {78, 305, 121, 21}},
             Geometry{"ssl", {79, 332, 97, 17}},
             Geometry{"tls", {131, 332, 97, 17}},
             Geometry{"assunto", {232, 41, 369, 24}},
             Geometry{"titulo", {232, 88, 369, 93}},
             Geometry{"rodape", {232, 208, 369, 93}},
             Geometry{"Label17", {240, 328, 237, 16}},
             Geometry{"testarEmail", {506, 326, 95, 25}},
             // Below the fields, across the page: why the last run ended here.
             Geometry{"statusLine", {8, 353, 680, 16}},
         }) {
        const auto* c = child<QWidget>(*w, name);
        if (c != nullptr) {
            EXPECT_EQ(c->geometry(), rect) << name;
        }
    }

    EXPECT_EQ(child<QPushButton>(*w, "Button3")->text(), "Disparar");
    EXPECT_EQ(child<QPushButton>(*w, "Button1")->text(), "Fechar");
    // The test e-mail is tried on the page where its settings are.
    auto* testar = child<QPushButton>(*w, "testarEmail");
    EXPECT_EQ(testar->text(), "Testar e-mail");
    EXPECT_EQ(testar->parentWidget(), child<QWidget>(*w, "TabSheet1"));
    EXPECT_EQ(child<QCheckBox>(*w, "ssl")->text(), "SSL");
    EXPECT_EQ(child<QCheckBox>(*w, "tls")->text(), "TLS");
    auto* pages = child<QTabWidget>(*w, "PageControl1");
    ASSERT_EQ(pages->count(), 3);
    EXPECT_EQ(pages->tabText(0), "Configurações");
    EXPECT_EQ(pages->tabText(1), "Logs");
    EXPECT_EQ(pages->tabText(2), "Histórico");
    EXPECT_EQ(pages->widget(0)->objectName(), "TabSheet1");
    EXPECT_EQ(pages->widget(1)->objectName(), "TabSheet2");
    EXPECT_EQ(pages->widget(2)->objectName(), "TabSheet3");
    EXPECT_EQ(pages->currentIndex(), 0);

    // Each field's label stands to its left, right-aligned against x = 72.
    const QWidget* page = pages->widget(0);
    struct Caption {
        const char* text;
        const char* field;  // nullptr for a caption placed on its own
        QPoint at;
    };
    for (const auto& [text, field, at] : {
             Caption{"Empresa:", "empresa", {}},
             Caption{"Usuário", "usuario", {}},
             Caption{"Banco:", "banco", {}},
             Caption{"Host:", "host", {}},
             Caption{"Porta", "porta", {}},
             Caption{"Usuario:", "Edit1", {}},
             Caption{"Senha:", "senha", {}},
             Caption{"Data base:", "DateEdit1", {}},
             Caption{"Host:", "hostemail", {}},
             Caption{"Porta", "portaemail", {}},
             Caption{"Usuario:", "usuarioemail", {}},
             Caption{"Senha:", "senhaemail", {}},
             Caption{"Configuração Email", nullptr, {79, 215}},
             Caption{"Assunto email", nullptr, {232, 27}},
             Caption{"Mensagem titulo", nullptr, {232, 71}},
             Caption{"Mensagem rodapé", nullptr, {232, 191}},
         }) {
        const QLabel* found = nullptr;
        for (const auto* l : page->findChildren<QLabel*>()) {
            const bool placed = field == nullptr ? l->pos() == at
                                                 : l->geometry().right() + 1 == 72 &&
                                                       l->y() == child<QWidget>(*w, field)->y();
            if (l->text() == text && placed) {
                found = l;
            }
        }
        ASSERT_NE(found, nullptr) << text << " for " << (field ? field : "");
        if (field != nullptr) {
            EXPECT_TRUE(found->alignment().testFlag(Qt::AlignRight)) << text;
        }
    }

    EXPECT_TRUE(child<QLabel>(*w, "Label17")->font().bold());
    EXPECT_EQ(child<QLineEdit>(*w, "senha")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLineEdit>(*w, "senhaemail")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(child<QDateEdit>(*w, "DateEdit1")->calendarPopup());

    auto* logs = child<QPlainTextEdit>(*w, "mlogs");
    EXPECT_EQ(logs->parentWidget(), pages->widget(1));
    EXPECT_TRUE(logs->isReadOnly());
    EXPECT_EQ(logs->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(logs->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(logs->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Fixed-pitch as the operator sees it: narrow and wide letters take the same width. (Qt's
    // own flag is not asked: it calls some monospaced families, Noto Sans Mono among them, not
    // fixed-pitch.)
    const QFontMetricsF metrics(logs->font());
    const std::string family = QFontInfo(logs->font()).family().toStdString();
    for (const char* letter : {"i", "l", ".", "0", "m", "W"}) {
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1String(letter)), metrics.horizontalAdvance("M"))
            << letter << " in " << family;
    }
}

// Each setting the keys' table shows in the window names a field of the page "Configurações",
// and the window reads each field into its own setting.
TEST_F(MainWindowTest, EverySettingWithAFieldIsReadFromIt) {
    std::ofstream(ini_) << "[LEMBRIX]\nDISPARARAOABRIR=0\n";
    auto w = makeWindow(ini_);
    QWidget* page = child<QTabWidget>(*w, "PageControl1")->widget(0);
    Settings expected = w->fields();
    int shown = 0;
    for (const config::SettingKey& key : config::settingKeys()) {
        if (key.field.empty()) {
            continue;
        }
        ++shown;
        const QString name =
            QString::fromUtf8(key.field.data(), static_cast<qsizetype>(key.field.size()));
        QWidget* field = page->findChild<QWidget*>(name);
        ASSERT_NE(field, nullptr) << name.toStdString();
        if (auto* number = qobject_cast<QSpinBox*>(field)) {
            number->setValue(100 + shown);
            config::valueOf<int>(key, expected) = 100 + shown;
        } else if (auto* check = qobject_cast<QCheckBox*>(field)) {
            check->setChecked(!check->isChecked());
            config::valueOf<bool>(key, expected) = check->isChecked();
        } else if (auto* line = qobject_cast<QLineEdit*>(field)) {
            line->setText("valor" + QString::number(shown));
            config::valueOf<std::string>(key, expected) = "valor" + std::to_string(shown);
        } else if (auto* memo = qobject_cast<QPlainTextEdit*>(field)) {
            memo->setPlainText("Texto " + QString::number(shown) + "\nsegunda linha");
            config::valueOf<std::string>(key, expected) =
                "Texto " + std::to_string(shown) + "\nsegunda linha";
        } else {
            ADD_FAILURE() << name.toStdString() << " is no field the window reads";
        }
    }
    EXPECT_EQ(shown, 16);
    EXPECT_EQ(w->fields(), expected);
}

TEST_F(MainWindowTest, TypedLettersAreForcedToLowerCaseWhereAsked) {
    auto w = makeWindow(ini_);
    showAndSettle(*w);
    // The user names are forced to lower case; the passwords (case-sensitive on the servers)
    // and the other fields keep what is typed.
    struct Typed {
        const char* field;
        const char* typed;
        const char* kept;
    };
    for (const auto& [name, typed, expected] :
         {Typed{"Edit1", "USUARIO.Banco", "usuario.banco"},
          Typed{"usuarioemail", "Avisos@EMPRESA.com", "avisos@empresa.com"},
          Typed{"senha", "Lembrix-Test", "Lembrix-Test"},
          Typed{"senhaemail", "Senha FORTE", "Senha FORTE"},
          Typed{"host", "DB.Interno", "DB.Interno"}}) {
        auto* e = child<QLineEdit>(*w, name);
        e->clear();
        QTest::keyClicks(e, typed);
        EXPECT_EQ(e->text().toStdString(), expected) << name;
    }
    EXPECT_EQ(w->fields().senhaBanco, "Lembrix-Test");
    EXPECT_EQ(child<QLineEdit>(*w, "senha")->displayText(), QString(12, u'*'));
}

TEST_F(MainWindowTest, TabOrderFollowsTheFields) {
    auto w = makeWindow(ini_);
    const std::vector<const char*> order = {
        "empresa",      "banco",      "host",       "Edit1",  "senha",   "porta",
        "DateEdit1",    "titulo",     "assunto",    "rodape", "usuario", "hostemail",
        "usuarioemail", "portaemail", "senhaemail", "ssl",    "tls"};
    std::vector<QWidget*> named;
    for (const char* name : order) {
        named.push_back(child<QWidget>(*w, name));
    }
    // The next named field in the focus chain, passing over inner parts of a field.
    const auto next = [&](QWidget* from) -> QWidget* {
        for (QWidget* c = from->nextInFocusChain(); c != from; c = c->nextInFocusChain()) {
            if (std::find(named.begin(), named.end(), c) != named.end()) {
                return c;
            }
            if ((c->focusPolicy() & Qt::TabFocus) && c->focusProxy() == nullptr &&
                !from->isAncestorOf(c)) {
                return c;
            }
        }
        return nullptr;
    };
    for (std::size_t i = 1; i < named.size(); ++i) {
        const QWidget* found = next(named[i - 1]);
        EXPECT_EQ(found, named[i])
            << order[i - 1] << " -> " << (found ? found->objectName().toStdString() : "none");
    }
}

TEST_F(MainWindowTest, FirstActivationRunsOnceAndAMessageBoxDoesNotRunAgain) {
    std::ofstream(ini_) << "[LEMBRIX]\n";
    auto w = makeWindow(ini_);
    MessageBoxCloser closer;
    bool disabledDuringRun = false;
    w->run = [&](TestWindow& self) {
        disabledDuringRun = !self.findChild<QPushButton*>("Button3")->isEnabled();
        if (self.runs == 1) {
            self.showMessage("Erro ao disparar email de aviso: teste");
        }
        // "Disparar" handled inside a run starts nothing.
        self.button3Click();
    };
    EXPECT_EQ(w->runs, 0) << "no run before the window is shown";
    showAndSettle(*w);
    EXPECT_EQ(w->runs, 1);
    EXPECT_EQ(closer.texts, std::vector<std::string>{"Erro ao disparar email de aviso: teste"});
    EXPECT_TRUE(disabledDuringRun);

    // The closed box hands the activation back to the window: still no second run.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(w->runs, 1);

    auto* disparar = w->findChild<QPushButton*>("Button3");
    EXPECT_TRUE(disparar->isEnabled());
    QTest::mouseClick(disparar, Qt::LeftButton);
    EXPECT_EQ(w->runs, 2);
    EXPECT_FALSE(w->runInProgress());
}

// DISPARARAOABRIR=0 opens the window without a run, so that a setting can be corrected first;
// "Disparar" still runs, and a save keeps the setting.
TEST_F(MainWindowTest, WithoutRunOnOpeningOnlyDispararRuns) {
    std::ofstream(ini_) << "[LEMBRIX]\nDISPARARAOABRIR=0\nCONTINUARAPOSFALHA=1\n"
                           "REDIRECIONAR=teste@x.test\nAGRUPAR=1\n";
    auto w = makeWindow(ini_);
    Settings seen;
    w->run = [&seen](TestWindow& self) { seen = self.fields(); };
    showAndSettle(*w);
    EXPECT_EQ(w->runs, 0);
    EXPECT_EQ(child<QTabWidget>(*w, "PageControl1")->currentIndex(), 0);

    QTest::mouseClick(child<QPushButton>(*w, "Button3"), Qt::LeftButton);
    EXPECT_EQ(w->runs, 1);
    // The run sees the settings the window has no field for.
    EXPECT_TRUE(seen.continuarAposFalha);
    EXPECT_EQ(seen.redirecionar, "teste@x.test");
    EXPECT_TRUE(seen.agrupar);

    QTest::mouseClick(child<QPushButton>(*w, "Button1"), Qt::LeftButton);
    const Settings saved = SettingsFile(ini_).load();
    EXPECT_FALSE(saved.dispararAoAbrir);
    EXPECT_TRUE(saved.continuarAposFalha);
    EXPECT_EQ(saved.redirecionar, "teste@x.test");
    EXPECT_TRUE(saved.agrupar);
}

TEST_F(MainWindowTest, ErrorOfARunIsShownAndTheWindowStaysUsable) {
    std::ofstream(ini_) << "[LEMBRIX]\n";
    auto w = makeWindow(ini_);
    MessageBoxCloser closer;
    w->run = [](TestWindow& self) {
        if (self.runs == 1) {
            throw SilentAbort();
        }
        throw Error("Falha ao abrir a consulta");
    };
    showAndSettle(*w);
    EXPECT_TRUE(closer.texts.empty()) << "a silent abort shows nothing";
    QTest::mouseClick(w->findChild<QPushButton*>("Button3"), Qt::LeftButton);
    EXPECT_EQ(closer.texts, std::vector<std::string>{"Falha ao abrir a consulta"});
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->findChild<QPushButton*>("Button3")->isEnabled());
}

// An ERP text reaches boxes as it is: markup in it is shown, never rendered as a link.
TEST_F(MainWindowTest, MessageBoxesShowRichTextLiterally) {
    std::ofstream(ini_) << "[LEMBRIX]\n";
    auto w = makeWindow(ini_);
    const std::string html = "ERRO: <a href='http://x.test'>Clique aqui</a> <b>já</b>";
    w->run = [&html](TestWindow&) { throw Error(html); };
    MessageBoxCloser closer;
    static_cast<Screen&>(*w).showMessage(html);
    showAndSettle(*w);
    ASSERT_EQ(closer.texts, (std::vector<std::string>{html, html}));
    EXPECT_EQ(closer.formats, (std::vector<Qt::TextFormat>{Qt::PlainText, Qt::PlainText}));
}

TEST_F(MainWindowTest, ScreenOperationsReachTheControls) {
    auto w = makeWindow(ini_);
    Screen& screen = *w;
    auto* pages = w->findChild<QTabWidget*>("PageControl1");
    screen.selectPage(Page::Logs);
    EXPECT_EQ(pages->currentIndex(), 1);
    screen.selectPage(Page::Configuracoes);
    EXPECT_EQ(pages->currentIndex(), 0);
    screen.setProgressMaximum(3);
    screen.setProgressPosition(2);
    EXPECT_EQ(w->findChild<QProgressBar*>("ProgressBar1")->maximum(), 3);
    EXPECT_EQ(w->findChild<QProgressBar*>("ProgressBar1")->value(), 2);
    // Nothing to send: an idle, empty bar, not the busy indicator that a range of 0..0 draws.
    auto* bar = w->findChild<QProgressBar*>("ProgressBar1");
    screen.setProgressMaximum(0);
    screen.setProgressPosition(0);
    EXPECT_LT(bar->minimum(), bar->maximum());
    EXPECT_EQ(bar->value(), bar->minimum());
    screen.setProgressMaximum(3);
    screen.setProgressPosition(1);
    EXPECT_EQ(bar->maximum(), 3);
    EXPECT_EQ(bar->value(), 1);
    screen.setCounterLabel("Qtde de disparos : 3");
    EXPECT_EQ(w->findChild<QLabel*>("Label17")->text(), "Qtde de disparos : 3");

    auto* logs = w->findChild<QPlainTextEdit*>("mlogs");
    logs->clear();
    screen.appendLog("16/12/2026 10:00:00 - Enviado: Łódź Ltda [a@x.com]");
    screen.appendLog("linha 1\r\nlinha 2\nlinha 3");
    EXPECT_EQ(logs->toPlainText().toStdString(),
              "16/12/2026 10:00:00 - Enviado: Łódź Ltda [a@x.com]\nlinha 1\nlinha 2\nlinha 3");
    EXPECT_EQ(logs->document()->blockCount(), 4);
}

TEST_F(MainWindowTest, FirstStartWithoutFileShowsTheDefaults) {
    auto w = makeWindow(ini_);
    EXPECT_EQ(w->fields(), Settings{});
    EXPECT_TRUE(w->findChild<QCheckBox*>("ssl")->isChecked());
    EXPECT_TRUE(w->findChild<QCheckBox*>("tls")->isChecked());
    EXPECT_EQ(w->findChild<QDateEdit*>("DateEdit1")->date(), QDate::currentDate());
    const QDate today = QDate::currentDate();
    EXPECT_EQ(w->referenceDate(),
              (std::chrono::year_month_day{std::chrono::year{today.year()},
                                           std::chrono::month{unsigned(today.month())},
                                           std::chrono::day{unsigned(today.day())}}));
    EXPECT_FALSE(fs::exists(ini_));
}

// First start without a settings file: the settings page says so, and where the file will be;
// no run starts on opening nor on "Disparar" while the fields show the examples; "Fechar" then
// writes nothing. Once the operator changed a field, "Disparar" saves the settings and runs.
TEST_F(MainWindowTest, FirstStartRunsNothingUntilTheSettingsAreSaved) {
    {
        auto w = makeWindow(ini_);
        MessageBoxCloser closer;
        showAndSettle(*w);
        EXPECT_EQ(w->runs, 0) << "no run on opening";
        EXPECT_NE(w->statusLine().indexOf("Ainda não há arquivo de configurações"), -1)
            << w->statusLine().toStdString();
        EXPECT_NE(w->statusLine().indexOf(QString::fromStdString(ini_.string())), -1);
        EXPECT_NE(w->statusLine().indexOf("exemplos"), -1);
        QTest::mouseClick(child<QPushButton>(*w, "Button3"), Qt::LeftButton);
        EXPECT_EQ(w->runs, 0) << "no run with the examples";
        EXPECT_NE(w->statusLine().indexOf("ainda mostram os exemplos"), -1);
        EXPECT_EQ(child<QTabWidget>(*w, "PageControl1")->currentIndex(), 0);
        QTest::mouseClick(child<QPushButton>(*w, "Button1"), Qt::LeftButton);
        EXPECT_FALSE(w->isVisible());
        EXPECT_FALSE(fs::exists(ini_)) << "examples never touched are not written";
        EXPECT_TRUE(closer.texts.empty());
    }
    auto w = makeWindow(ini_);
    Settings seen;
    w->run = [&seen](TestWindow& self) { seen = self.fields(); };
    showAndSettle(*w);
    child<QLineEdit>(*w, "host")->setText("erp.escritorio");
    QTest::mouseClick(child<QPushButton>(*w, "Button3"), Qt::LeftButton);
    EXPECT_EQ(w->runs, 1);
    EXPECT_EQ(seen.host, "erp.escritorio");
    ASSERT_TRUE(fs::exists(ini_));
    EXPECT_EQ(SettingsFile(ini_).load().host, "erp.escritorio");
}

// The log follows new lines while it shows its end, also while another page is up; scrolled up
// by the operator, it stays there as lines come, and follows again once back at the end.
TEST_F(MainWindowTest, LogsFollowNewLinesOnlyWhileAtTheEnd) {
    std::ofstream(ini_) << "[LEMBRIX]\nDISPARARAOABRIR=0\n";
    auto w = makeWindow(ini_);
    showAndSettle(*w);
    Screen& screen = *w;
    auto* pages = child<QTabWidget>(*w, "PageControl1");
    auto* logs = child<QPlainTextEdit>(*w, "mlogs");
    QScrollBar* bar = logs->verticalScrollBar();
    const auto lines = [&screen](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            screen.appendLog("16/12/2026 10:00:00 - Enviado: Cliente " + std::to_string(i) +
                             " [c@x.test]");
        }
        QCoreApplication::processEvents();
    };
    // Lines come while the settings page is up.
    pages->setCurrentIndex(0);
    lines(0, 120);
    pages->setCurrentIndex(1);
    QCoreApplication::processEvents();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "the last line shows";

    bar->setValue(bar->maximum() / 3);  // the operator scrolls up
    QCoreApplication::processEvents();
    const auto topLine = [logs] {
        return logs->cursorForPosition(QPoint(4, 4)).block().text().toStdString();
    };
    const std::string top = topLine();
    lines(120, 30);
    EXPECT_EQ(topLine(), top) << "the lines read stay in view";
    EXPECT_LT(bar->value(), bar->maximum());

    bar->setValue(bar->maximum());  // and back to the end
    lines(150, 30);
    EXPECT_EQ(bar->value(), bar->maximum());
    const QTextBlock last = logs->document()->lastBlock();
    EXPECT_TRUE(last.text().contains("Cliente 179"));
}

TEST_F(MainWindowTest, LoadsTheSettingsIntoTheFields) {
    std::ofstream(ini_) << "[LEMBRIX]\nEMPRESA=$1F\nUSUARIO=4\nHOST=db\nBANCO=erp2\nPORTA=3307\n"
                           "USUARIOBANCO=leitor\nHOSTEMAIL=smtp.empresa\nPORTAEMAIL=587\n"
                           "USUARIOEMAIL=avisos@empresa\nSENHAEMAIL=antiga\nSSL=0\nTLS=5\n"
                           "ASSUNTO=Aviso\nTITULO=@Text(Linha 1\\nLinha 2)\nRODAPE=Obrigado\n";
    auto w = makeWindow(ini_);
    Settings expected;
    expected.empresa = 31;
    expected.usuario = 4;
    expected.host = "db";
    expected.banco = "erp2";
    expected.porta = "3307";
    expected.usuarioBanco = "leitor";
    expected.hostEmail = "smtp.empresa";
    expected.portaEmail = "587";
    expected.usuarioEmail = "avisos@empresa";
    expected.senhaEmail = "antiga";
    expected.ssl = false;
    expected.tls = true;
    expected.assunto = "Aviso";
    expected.titulo = "Linha 1\nLinha 2";
    expected.rodape = "Obrigado";
    EXPECT_EQ(w->fields(), expected);
    EXPECT_EQ(w->findChild<QPlainTextEdit*>("titulo")->document()->blockCount(), 2);
    EXPECT_EQ(w->findChild<QDateEdit*>("DateEdit1")->date(), QDate::currentDate());

    // No credential store here: the log says the passwords are for this session only, and
    // never shows one.
    const std::string log = w->findChild<QPlainTextEdit*>("mlogs")->toPlainText().toStdString();
    EXPECT_NE(log.find("somente nesta sessão"), std::string::npos) << log;
    EXPECT_EQ(log.find("antiga"), std::string::npos) << log;
    // Stamped like every other log line.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} - Cofre")))
        << log;
}

TEST_F(MainWindowTest, FecharWritesTheSettings) {
    std::ofstream(ini_) << "[ERP]\nX=1\n";
    auto w = makeWindow(ini_);
    showAndSettle(*w);
    auto* host = w->findChild<QLineEdit*>("host");
    host->clear();
    QTest::keyClicks(host, "db.novo");
    w->findChild<QCheckBox*>("tls")->setChecked(false);
    w->findChild<QPlainTextEdit*>("rodape")->setPlainText("Att.\nFinanceiro");

    QTest::mouseClick(w->findChild<QPushButton*>("Button1"), Qt::LeftButton);
    EXPECT_FALSE(w->isVisible());
    const Settings saved = SettingsFile(ini_).load();
    EXPECT_EQ(saved.host, "db.novo");
    EXPECT_FALSE(saved.tls);
    EXPECT_EQ(saved.rodape, "Att.\nFinanceiro");
    EXPECT_TRUE(testsupport::readFileBytes(ini_).starts_with("[ERP]\nX=1\n"));
}

TEST_F(MainWindowTest, FailedWriteShowsTheErrorAndKeepsTheWindowOpen) {
    std::ofstream(dir_.path() / "pasta") << "um arquivo, não uma pasta";
    auto w = makeWindow(dir_.path() / "pasta" / "ERP.INI");
    MessageBoxCloser closer;
    showAndSettle(*w);
    // Something the operator typed: examples never touched are not written.
    w->findChild<QLineEdit*>("host")->setText("erp.escritorio");
    QTest::mouseClick(w->findChild<QPushButton*>("Button1"), Qt::LeftButton);
    EXPECT_TRUE(w->isVisible());
    ASSERT_EQ(closer.texts.size(), 1u);
    EXPECT_TRUE(closer.texts[0].starts_with("Não foi possível gravar")) << closer.texts[0];
}

// "Fechar" after a save that failed asks whether to leave without saving: "Sim" closes the
// window, the file as it was.
TEST_F(MainWindowTest, FailedWriteLetsTheOperatorLeaveWithoutSaving) {
    std::ofstream(dir_.path() / "pasta") << "um arquivo, não uma pasta";
    auto w = makeWindow(dir_.path() / "pasta" / "ERP.INI");
    MessageBoxCloser closer(QMessageBox::Yes);
    showAndSettle(*w);
    // Something the operator typed: examples never touched are not written.
    w->findChild<QLineEdit*>("host")->setText("erp.escritorio");
    QTest::mouseClick(w->findChild<QPushButton*>("Button1"), Qt::LeftButton);
    EXPECT_FALSE(w->isVisible());
    ASSERT_EQ(closer.texts.size(), 1u);
    EXPECT_TRUE(closer.texts[0].starts_with("Não foi possível gravar")) << closer.texts[0];
    EXPECT_NE(closer.texts[0].find("Fechar sem gravar"), std::string::npos) << closer.texts[0];
    EXPECT_EQ(testsupport::readFileBytes(dir_.path() / "pasta"), "um arquivo, não uma pasta");
}

// A settings file locked with chmod 0444 in a folder that would take a new one is never
// replaced: "Fechar" asks whether to leave without saving, as for a folder that refuses the
// write; "Não" keeps the window open, "Sim" closes it; the file stays byte for byte.
TEST_F(MainWindowTest, ReadOnlySettingsFileIsLeftAsItIsAndFecharAsks) {
    const std::string original = "[ERP]\nX=1\n[LEMBRIX]\nHOST=db\nDISPARARAOABRIR=0\n";
    std::ofstream(ini_) << original;
    fs::permissions(ini_, fs::perms(0444));
    auto w = makeWindow(ini_);
    showAndSettle(*w);
    child<QLineEdit>(*w, "host")->setText("db.novo");

    {
        MessageBoxCloser closer(QMessageBox::No);
        QTest::mouseClick(child<QPushButton>(*w, "Button1"), Qt::LeftButton);
        EXPECT_TRUE(w->isVisible());
        ASSERT_EQ(closer.texts.size(), 1u);
        EXPECT_TRUE(
            closer.texts[0].starts_with("Não foi possível gravar o arquivo de "
                                        "configuração " +
                                        ini_.string() + ": "))
            << closer.texts[0];
        EXPECT_NE(closer.texts[0].find("protegido contra gravação"), std::string::npos);
        EXPECT_NE(closer.texts[0].find("Fechar sem gravar"), std::string::npos);
    }
    {
        MessageBoxCloser closer(QMessageBox::Yes);
        QTest::mouseClick(child<QPushButton>(*w, "Button1"), Qt::LeftButton);
        EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(closer.texts.size(), 1u);
    }
    EXPECT_EQ(testsupport::readFileBytes(ini_), original);
    EXPECT_EQ(fs::status(ini_).permissions(), fs::perms(0444));
    // Nothing else was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A settings file that is there but cannot be read: a box names it, and no run starts, neither
// at start-up nor on "Disparar"; "Fechar" still leaves, without touching the file.
TEST_F(MainWindowTest, UnreadableSettingsFileShowsABoxAndStartsNoRun) {
    fs::create_directory(ini_);
    std::ofstream(ini_ / "dentro") << "x";
    auto w = makeWindow(ini_);
    MessageBoxCloser closer(QMessageBox::Yes);
    showAndSettle(*w);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->runs, 0);
    ASSERT_EQ(closer.texts.size(), 1u);
    EXPECT_TRUE(closer.texts[0].starts_with("Não foi possível ler o arquivo de configuração " +
                                            ini_.string() + ": "))
        << closer.texts[0];

    QTest::mouseClick(w->findChild<QPushButton*>("Button3"), Qt::LeftButton);
    EXPECT_EQ(w->runs, 0);
    EXPECT_EQ(closer.texts.size(), 2u);

    QTest::mouseClick(w->findChild<QPushButton*>("Button1"), Qt::LeftButton);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(fs::is_directory(ini_));
    EXPECT_EQ(testsupport::readFileBytes(ini_ / "dentro"), "x");
}

// A run starts from a clean slate: the previous run's counter, bar and status line are cleared
// before it does anything, so that a run ending early never shows the last run's figures.
TEST_F(MainWindowTest, RunStartClearsThePreviousRunsCounterBarAndStatus) {
    std::ofstream(ini_) << "[LEMBRIX]\nDISPARARAOABRIR=0\n";
    auto w = makeWindow(ini_);
    Screen& screen = *w;
    auto* counter = child<QLabel>(*w, "Label17");
    auto* bar = child<QProgressBar>(*w, "ProgressBar1");
    auto* status = child<QLabel>(*w, "statusLine");
    screen.setCounterLabel("Qtde de disparos : 3");
    screen.setProgressMaximum(3);
    screen.setProgressPosition(3);
    screen.setStatusLine("16/12/2026 08:00:01 - Preencha \"Banco:\" para disparar os avisos.");
    EXPECT_EQ(status->toolTip(), w->statusLine());

    QString counterAtStart;
    int barAtStart = -1;
    QString statusAtStart;
    w->run = [&](TestWindow&) {
        counterAtStart = counter->text();
        barAtStart = bar->value();
        statusAtStart = w->statusLine() + status->text();
    };
    showAndSettle(*w);
    QTest::mouseClick(child<QPushButton>(*w, "Button3"), Qt::LeftButton);

    ASSERT_EQ(w->runs, 1);
    EXPECT_EQ(counterAtStart, "");
    EXPECT_EQ(barAtStart, bar->minimum());
    EXPECT_LT(bar->minimum(), bar->maximum()) << "an idle bar, not the busy indicator";
    EXPECT_EQ(statusAtStart, "");
}

// A status line longer than the page shows shortened, the whole of it in its tool tip.
TEST_F(MainWindowTest, LongStatusLineIsShortenedWithTheWholeInItsToolTip) {
    auto w = makeWindow(ini_);
    const std::string line = "16/12/2026 08:00:01 - " + std::string(300, 'x');
    static_cast<Screen&>(*w).setStatusLine(line);
    auto* status = child<QLabel>(*w, "statusLine");
    EXPECT_EQ(w->statusLine().toStdString(), line);
    EXPECT_EQ(status->toolTip().toStdString(), line);
    EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->width());
    EXPECT_TRUE(status->text().startsWith("16/12/2026 08:00:01 - xxx"));
}

// A run shows the page "Logs": the status line (what the run waits for, why it ended) is there
// too, under the log, and goes when it is cleared.
TEST_F(MainWindowTest, StatusLineShowsUnderTheLogWhileItSaysSomething) {
    std::ofstream(ini_) << "[LEMBRIX]\nDISPARARAOABRIR=0\n";
    auto w = makeWindow(ini_);
    showAndSettle(*w);
    auto* pages = child<QTabWidget>(*w, "PageControl1");
    auto* underLog = child<QLabel>(*w, "logsStatusLine");
    EXPECT_EQ(underLog->parentWidget(), pages->widget(1));
    EXPECT_FALSE(underLog->isVisibleTo(pages->widget(1)));
    Screen& screen = *w;
    screen.selectPage(Page::Logs);
    const std::string wait =
        "17/12/2026 08:00:04 - Aguardando o servidor de e-mail smtp.example.com:465 (até 60 s)";
    screen.setStatusLine(wait);
    EXPECT_TRUE(underLog->isVisible());
    EXPECT_EQ(underLog->text().toStdString(), wait);
    EXPECT_EQ(underLog->toolTip().toStdString(), wait);
    screen.setStatusLine({});
    EXPECT_FALSE(underLog->isVisible());
}

// The fixed-size window is centred in the available area, and pushed inside it where it does
// not fit: with a scale factor of 2 a 1024 × 768 screen offers 512 × 384 logical pixels.
TEST(WindowPlacement, CentredAndNeverAboveOrLeftOfTheAvailableArea) {
    struct Case {
        const char* name;
        QSize size;
        QRect available;
        QPoint at;
    };
    for (const auto& [name, size, available, at] : {
             Case{"fits", {702, 465}, {0, 0, 1024, 768}, {161, 151}},
             Case{"fits beside a panel", {702, 465}, {0, 32, 1024, 736}, {161, 167}},
             Case{"second screen", {702, 465}, {1920, 0, 1024, 768}, {2081, 151}},
             Case{"scale 2 on 1024x768", {702, 465}, {0, 0, 512, 384}, {0, 0}},
             Case{"scale 2 beside a panel", {702, 465}, {0, 14, 512, 370}, {0, 14}},
             Case{"too narrow only", {702, 465}, {100, 0, 600, 900}, {100, 217}},
             Case{"exactly fits", {702, 465}, {10, 20, 702, 465}, {10, 20}},
         }) {
        EXPECT_EQ(placeInside(size, available), at) << name;
    }
}

TEST_F(MainWindowTest, WindowIsPlacedInsideTheAvailableArea) {
    auto w = makeWindow(ini_);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(w->pos(), placeInside(w->size(), available));
    EXPECT_GE(w->x(), available.left());
    EXPECT_GE(w->y(), available.top());
}

// Docks and task bars find the desktop entry by its id and show the program's own icon.
TEST_F(MainWindowTest, DesktopEntryAndIcon) {
    setUpDesktopIntegration();
    EXPECT_EQ(QGuiApplication::desktopFileName(), "app.lembrix.Lembrix");
    const fs::path entry = fs::path(LEMBRIX_SOURCE_DIR) / "packaging" /
                           (QGuiApplication::desktopFileName().toStdString() + ".desktop");
    ASSERT_TRUE(fs::exists(entry));
    // On X11 the window's class is the program's name, which the entry names as well.
    const std::string text = testsupport::readFileBytes(entry);
    const auto value = [&text](const std::string& key) {
        const std::size_t at = text.find("\n" + key + "=");
        return at == std::string::npos
                   ? std::string()
                   : text.substr(at + key.size() + 2,
                                 text.find('\n', at + 1) - (at + key.size() + 2));
    };
    EXPECT_EQ(value("StartupWMClass"), value("Exec"));
    EXPECT_EQ(value("Icon"), "lembrix");
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    auto w = makeWindow(ini_);
    ASSERT_FALSE(w->windowIcon().isNull());
    // The shipped picture, built in for a program that is not installed.
    QFile built(":/lembrix/lembrix.png");
    ASSERT_TRUE(built.open(QIODevice::ReadOnly));
    EXPECT_EQ(built.readAll().toStdString(),
              testsupport::readFileBytes(LEMBRIX_SOURCE_DIR "/packaging/lembrix.png"));
}

}  // namespace
}  // namespace lembrix::window
