// The main window's own run, off screen, against the real servers: it starts by itself when the
// window opens, and "Fechar" pressed inside the run saves the settings at that moment while the
// run goes on to its end, after which the program ends. Also the test e-mail button (which
// leaves the window answering and can be cancelled), the summary line and end box of a run that
// keeps going, and the status line that says on the settings page why a run ended there.

#define LEMBRIX_TEST_WIDGETS
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "e2e/services.h"
#include "support/files.h"
#include "support/silentlistener.h"
#include "testing/qtapp.h"
#include "window/mainwindow.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Closes every message box that comes up, keeping its text and details.
class BoxCloser {
  public:
    struct Box {
        std::string text;
        std::string details;
    };
    BoxCloser() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes.push_back({box->text().toStdString(), box->detailedText().toStdString()});
                box->accept();
            }
        });
        timer_.start();
    }
    std::vector<Box> boxes;

  private:
    QTimer timer_;
};

class WindowRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No credential store: the database account has no password, the SMTP password is the
        // file's plain fallback.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        db_.parametros("Distribuidora Ação", 7);
        db_.customer(1, "Ana Souza", "ana@cliente.test");
        db_.customer(2, "Bruno Lima", "bruno@cliente.test");
        db_.receivable(101, 1, 0, 10.0);
        db_.receivable(102, 2, 2, 20.0);

        config::Settings s;
        s.host = db_.host();
        s.porta = db_.port();
        s.banco = db_.name();
        s.usuarioBanco = db_.userWithoutPassword();
        s.hostEmail = "127.0.0.1";
        s.portaEmail = smtp_.port();
        s.usuarioEmail = kSmtpUser;
        s.ssl = false;
        s.tls = false;
        s.assunto = "Assunto antigo";
        s.titulo = "AVISO";
        s.rodape = "Financeiro";
        config::SettingsFile(ini()).save(s, config::PlainSmtpPassword::Keep);
        std::ofstream(ini(), std::ios::app) << "SENHAEMAIL=" << kSmtpPassword << "\n";
    }

    [[nodiscard]] fs::path ini() const { return dir_.path() / "ERP.INI"; }

    // The settings file with one change, the plain SENHAEMAIL kept.
    void changeSettings(const std::function<void(config::Settings&)>& change) {
        config::Settings s = config::SettingsFile(ini()).load();
        change(s);
        config::SettingsFile(ini()).save(s, config::PlainSmtpPassword::Keep);
    }

    ErpTestDatabase db_;
    testsupport::CaptureServer smtp_ = startSmtp();
    testbed::TempDir dir_;
};

// Answers the question box that comes up with `answer`, keeping its text.
class QuestionAnswerer {
  public:
    explicit QuestionAnswerer(QMessageBox::StandardButton answer) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->button(answer) != nullptr) {
                questions.push_back(box->text().toStdString());
                box->button(answer)->click();
            }
        });
        timer_.start();
    }
    std::vector<std::string> questions;

  private:
    QTimer timer_;
};

// "Fechar" pressed while the server holds its reply to the first reminder: the window asks,
// then stops the run as SIGTERM stops lembrix-dispatch. The reminder in flight ends (the server
// took it, so it is marked), nothing after it starts, the settings are saved as they stand then,
// and the program ends once the run did.
TEST_F(WindowRunTest, FecharInsideTheRunAsksThenStopsAfterTheReminderInFlight) {
    testsupport::CaptureServer::Settings holding;
    holding.user = kSmtpUser;
    holding.password = kSmtpPassword;
    holding.holdData = std::chrono::milliseconds(1500);
    testsupport::CaptureServer slow(holding);
    changeSettings([&](config::Settings& s) { s.portaEmail = slow.port(); });
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    auto* assunto = window.findChild<QPlainTextEdit*>("assunto");
    auto* fechar = window.findChild<QPushButton*>("Button1");
    window.findChild<QDateEdit*>("DateEdit1")->setDate(db_.referenceDate());
    QuestionAnswerer sim(QMessageBox::Yes);

    // Once the server has Ana's message and holds its reply: the operator edits the subject and
    // presses "Fechar".
    bool pressed = false;
    bool openAfterQuestion = false;
    QTimer operatorTimer;
    operatorTimer.setInterval(5);
    QObject::connect(&operatorTimer, &QTimer::timeout, [&] {
        if (!pressed && window.runInProgress() && slow.count() == 1) {
            pressed = true;
            assunto->setPlainText("Assunto novo");
            fechar->click();
            openAfterQuestion = window.isVisible() && window.runInProgress();
        }
    });
    operatorTimer.start();
    // A bound for a broken program only.
    QTimer::singleShot(120000, [] { QApplication::exit(99); });

    window.show();
    const int status = QApplication::exec();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(openAfterQuestion) << "the window waits for the reminder in flight";
    ASSERT_EQ(sim.questions.size(), 1u);
    EXPECT_THAT(sim.questions[0], StartsWith("Um disparo de avisos está em andamento."));
    EXPECT_FALSE(window.isVisible());
    EXPECT_THAT(testsupport::readFileBytes(ini()), HasSubstr("ASSUNTO=Assunto novo"));
    // Ana's reminder, which the server took, is marked; Bruno's waits for the next run.
    EXPECT_THAT(deliveredRecipients(slow), ElementsAre("ana@cliente.test"));
    EXPECT_EQ(readMessage(slow.messageFile(1)).subject, "Assunto antigo");
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    EXPECT_EQ(db_.remindedOn(102), std::nullopt);
    const std::string log = window.findChild<QPlainTextEdit*>("mlogs")->toPlainText().toStdString();
    EXPECT_THAT(log, HasSubstr(" - Enviado: Ana Souza [ana@cliente.test]"));
    EXPECT_THAT(log, HasSubstr(" - Disparo interrompido a pedido; 1 aviso fica para o próximo "
                               "disparo."));
    EXPECT_THAT(log, ContainsRegex(" - Resumo: enviados 1, com falha 0, não processados 1;"));
}

// A mail server that takes the connection and never answers: the run waits for it on its own
// thread, so the window answers all the while (a timer of the event loop never late by 100 ms),
// the status line says what is waited for, "Disparar" stays disabled; "Fechar" asked twice
// ends the wait at once, nothing sent, nothing marked.
TEST_F(WindowRunTest, WindowAnswersWhileTheMailServerIsSilent) {
    testsupport::SilentListener silent;
    changeSettings([&](config::Settings& s) {
        s.dispararAoAbrir = false;
        s.portaEmail = std::to_string(silent.port());
    });
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    window.findChild<QDateEdit*>("DateEdit1")->setDate(db_.referenceDate());
    auto* disparar = window.findChild<QPushButton*>("Button3");
    window.show();
    QuestionAnswerer sim(QMessageBox::Yes);

    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    Clock::duration longest{0};
    std::string waitLine;
    bool disabled = true;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        const std::string status = window.statusLine().toStdString();
        if (status.find("Aguardando o servidor de e-mail") != std::string::npos) {
            waitLine = status;
            disabled = disabled && !disparar->isEnabled();
        }
    });
    // Three seconds into the wait the operator presses "Fechar", answers "Sim", and presses it
    // again: the dialogue in flight ends at once.
    QTimer::singleShot(3000, [&] {
        window.findChild<QPushButton*>("Button1")->click();
        QTimer::singleShot(200, [&] { window.findChild<QPushButton*>("Button1")->click(); });
    });
    QTimer::singleShot(60000, [] { QApplication::exit(99); });
    QTimer::singleShot(0, [&] {
        last = Clock::now();
        heartbeat.start();
        window.button3Click();
    });
    const Clock::time_point started = Clock::now();
    const int status = QApplication::exec();

    EXPECT_EQ(status, 0);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30)) << "the second Fechar waited";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 100);
    EXPECT_THAT(waitLine, HasSubstr("Aguardando o servidor de e-mail 127.0.0.1:" +
                                    std::to_string(silent.port()) + " (até 60 s): aviso 1 de 2"));
    EXPECT_TRUE(disabled);
    EXPECT_EQ(sim.questions.size(), 1u);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
    EXPECT_EQ(db_.remindedOn(102), std::nullopt);
}

TEST_F(WindowRunTest, TestButtonSendsOneSampleAndShowsTheDialogueWithoutSecrets) {
    changeSettings([](config::Settings& s) { s.dispararAoAbrir = false; });
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    BoxCloser closer;

    auto* testar = window.findChild<QPushButton*>("testarEmail");
    testar->click();
    // The dialogue runs on a thread of its own; its box comes once it ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closer.boxes.empty(); }, 60000));
    EXPECT_FALSE(window.testEmailInProgress());
    EXPECT_EQ(testar->text(), "Testar e-mail");

    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_THAT(closer.boxes[0].text,
                StartsWith("E-mail de teste enviado para " + std::string(kSmtpUser) + "."));
    EXPECT_THAT(closer.boxes[0].text, HasSubstr("Empresa de Exemplo"));
    EXPECT_THAT(closer.boxes[0].details, HasSubstr("C: AUTH "));
    EXPECT_THAT(closer.boxes[0].details, HasSubstr("S: 235"));
    EXPECT_THAT(closer.boxes[0].details, ::testing::Not(HasSubstr(kSmtpPassword)));
    ASSERT_EQ(smtp_.count(), 1);
    EXPECT_THAT(smtp_.envelope(1, "rcpt"), ElementsAre(kSmtpUser));
    EXPECT_EQ(readMessage(smtp_.messageFile(1)).subject, "[TESTE] Assunto antigo");
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
    EXPECT_EQ(db_.remindedOn(102), std::nullopt);
}

TEST_F(WindowRunTest, KeepGoingRunEndsWithTheSummaryAndOneBoxNamingTheFailed) {
    testsupport::CaptureServer refusing = startSmtp({"ana@cliente.test"});
    changeSettings([&](config::Settings& s) {
        s.dispararAoAbrir = false;
        s.continuarAposFalha = true;
        s.portaEmail = refusing.port();
    });
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    window.findChild<QDateEdit*>("DateEdit1")->setDate(db_.referenceDate());
    BoxCloser closer;

    window.button3Click();

    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_EQ(closer.boxes[0].text,
              "Os avisos destes clientes não foram enviados:\nAna Souza [ana@cliente.test]");
    EXPECT_THAT(deliveredRecipients(refusing), ElementsAre("bruno@cliente.test"));
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
    EXPECT_EQ(db_.remindedOn(102), db_.today());
    const QStringList log = window.findChild<QPlainTextEdit*>("mlogs")->toPlainText().split('\n');
    ASSERT_FALSE(log.isEmpty());
    EXPECT_THAT(log.back().toStdString(),
                MatchesRegex(".* - Resumo: enviados 1, com falha 1, não processados 0; duração "
                             "[0-9]+[.,][0-9] s\\."));
}

// The database password typed into the window reaches the server as typed, capitals and all;
// blanks typed around the port are not part of it.
TEST_F(WindowRunTest, MixedCasePasswordAndBlanksAroundThePortConnect) {
    const std::string password = "Lembrix-Test-Senha";
    const std::string user = db_.userWithPassword(password);
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    window.findChild<QDateEdit*>("DateEdit1")->setDate(db_.referenceDate());
    auto* pages = window.findChild<QTabWidget*>("PageControl1");
    auto* porta = window.findChild<QLineEdit*>("porta");
    const auto type = [&](const char* field, const std::string& text) {
        auto* edit = window.findChild<QLineEdit*>(field);
        edit->clear();
        QTest::keyClicks(edit, QString::fromStdString(text));
    };
    type("Edit1", user);
    type("senha", password);
    EXPECT_EQ(window.fields().senhaBanco, password);

    for (const std::string& port : {db_.port(), " " + db_.port(), db_.port() + " "}) {
        SCOPED_TRACE("\"" + port + "\"");
        porta->setText(QString::fromStdString(port));
        pages->setCurrentIndex(0);
        window.button3Click();
        EXPECT_EQ(pages->currentIndex(), 1) << "the run did not connect";
    }
    EXPECT_EQ(smtp_.count(), 2);
    EXPECT_EQ(db_.remindedOn(101), db_.today());
}

// A test e-mail waiting for a server that says nothing leaves the window answering: its button
// turns into "Cancelar", a timer of the window's thread keeps firing, and "Cancelar" ends the
// dialogue at once, without a result box (the operator asked for the end).
TEST_F(WindowRunTest, TestEmailAgainstASilentServerKeepsTheWindowAnsweringAndCancels) {
    const testsupport::SilentListener silent;
    changeSettings([&](config::Settings& s) {
        s.dispararAoAbrir = false;
        s.portaEmail = std::to_string(silent.port());
    });
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    BoxCloser closer;
    auto* testar = window.findChild<QPushButton*>("testarEmail");
    auto* disparar = window.findChild<QPushButton*>("Button3");

    testar->click();
    ASSERT_TRUE(window.testEmailInProgress());
    EXPECT_EQ(testar->text(), "Cancelar");
    EXPECT_FALSE(disparar->isEnabled());
    EXPECT_THAT(
        window.statusLine().toStdString(),
        HasSubstr("Testando o e-mail com o servidor 127.0.0.1:" + std::to_string(silent.port())));

    int ticks = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 5; }, 30000));
    // The server has said nothing all along: the test is still waiting for its greeting.
    EXPECT_TRUE(window.testEmailInProgress());

    testar->click();
    // Far below the dialogue's own time-out: only the cancellation can end it in time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.testEmailInProgress(); }, 20000));
    EXPECT_EQ(testar->text(), "Testar e-mail");
    EXPECT_TRUE(disparar->isEnabled());
    EXPECT_TRUE(closer.boxes.empty());
    const std::string log = window.findChild<QPlainTextEdit*>("mlogs")->toPlainText().toStdString();
    EXPECT_THAT(log, HasSubstr("Falha no e-mail de teste para " + std::string(kSmtpUser) +
                               ": teste cancelado pelo operador."));
    EXPECT_THAT(window.statusLine().toStdString(), HasSubstr("teste cancelado pelo operador."));
    EXPECT_EQ(smtp_.count(), 0);
}

// "Fechar" while a test e-mail waits for a silent server ends the test and closes the window.
TEST_F(WindowRunTest, FecharDuringATestEmailEndsItAndCloses) {
    const testsupport::SilentListener silent;
    changeSettings([&](config::Settings& s) {
        s.dispararAoAbrir = false;
        s.portaEmail = std::to_string(silent.port());
    });
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    window.show();
    window.findChild<QPushButton*>("testarEmail")->click();
    ASSERT_TRUE(window.testEmailInProgress());

    window.findChild<QPushButton*>("Button1")->click();

    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.testEmailInProgress());
}

// Why a run ended on the page "Configurações", said there: one line stamped like the log's, the
// cause in the operator's words, then the driver's text; the log keeps its own line.
struct StatusCase {
    const char* name;
    // Sets the fields (and the database) up for the mistake.
    std::function<void(window::MainWindow&, ErpTestDatabase&)> mistake;
    // The cause, with "DB" standing for the test database's name and "PORT" for the port used.
    std::string cause;
    // A failed connection: the log has its line, and the status line ends with its detail.
    bool connectFailed;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

void setField(window::MainWindow& window, const char* name, const std::string& text) {
    window.findChild<QLineEdit*>(name)->setText(QString::fromStdString(text));
}

// A loopback port where nothing listens: a database server that is not running.
int stoppedServerPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class WindowStatusTest : public WindowRunTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(WindowStatusTest, EndsOnTheSettingsPageSayingWhyAndWhatToDo) {
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    window.findChild<QDateEdit*>("DateEdit1")->setDate(db_.referenceDate());
    auto* pages = window.findChild<QTabWidget*>("PageControl1");
    auto* counter = window.findChild<QLabel*>("Label17");
    auto* bar = window.findChild<QProgressBar*>("ProgressBar1");
    // A run that went through first: its counter and bar are what the next run starts from.
    window.button3Click();
    ASSERT_EQ(counter->text(), "Qtde de disparos : 2");
    ASSERT_EQ(bar->value(), 2);
    EXPECT_EQ(window.statusLine(), "");

    GetParam().mistake(window, db_);
    const std::string port = window.fields().porta;
    BoxCloser closer;
    window.button3Click();

    EXPECT_EQ(pages->currentIndex(), 0) << "not on \"Configurações\"";
    const std::string status = window.statusLine().toStdString();
    EXPECT_THAT(status, ContainsRegex("^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} - "));
    EXPECT_THAT(status, HasSubstr(" - " + replaced(replaced(GetParam().cause, "DB", db_.name()),
                                                   "PORT", port)));
    // The previous run's counter and bar were cleared when this run started.
    EXPECT_EQ(counter->text(), "");
    EXPECT_EQ(bar->value(), bar->minimum());
    EXPECT_TRUE(closer.boxes.empty());
    const QStringList log = window.findChild<QPlainTextEdit*>("mlogs")->toPlainText().split('\n');
    const std::string connectLine = " - Não foi possível conectar ao banco de dados: ";
    std::string logged;
    for (const QString& line : log) {
        const std::string text = line.toStdString();
        if (const std::size_t at = text.find(connectLine); at != std::string::npos) {
            logged = text.substr(at + connectLine.size());
        }
    }
    if (GetParam().connectFailed) {
        // The driver's own text follows the cause, as the log line has it.
        ASSERT_FALSE(logged.empty()) << log.join('\n').toStdString();
        EXPECT_THAT(status, ::testing::EndsWith(" — " + logged));
    } else {
        EXPECT_EQ(logged, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, WindowStatusTest,
    ::testing::Values(
        StatusCase{"WrongPassword",
                   [](window::MainWindow& w, ErpTestDatabase& db) {
                       setField(w, "Edit1", db.userWithPassword("senha-certa"));
                       setField(w, "senha", "senha-errada");
                   },
                   "Banco de dados recusou o usuário \"pw_", true},
        StatusCase{"StoppedServer",
                   [](window::MainWindow& w, ErpTestDatabase&) {
                       setField(w, "porta", std::to_string(stoppedServerPort()));
                   },
                   "Banco de dados não responde em 127.0.0.1:PORT: confira \"Host:\", "
                   "\"Porta\" e se o servidor está ligado.",
                   true},
        StatusCase{
            "UnknownDatabase",
            [](window::MainWindow& w, ErpTestDatabase&) { setField(w, "banco", "nao_existe"); },
            // The server answers an account without privileges there as if the
            // database might exist.
            "Banco \"nao_existe\" não existe em 127.0.0.1:PORT", true},
        StatusCase{"PortNotANumber",
                   [](window::MainWindow& w, ErpTestDatabase&) { setField(w, "porta", " 3306x"); },
                   "Porta do banco de dados \" 3306x\" não é um número de 1 a 65535: confira "
                   "\"Porta\".",
                   true},
        StatusCase{"HostEmpty",
                   [](window::MainWindow& w, ErpTestDatabase&) { setField(w, "host", ""); },
                   "Preencha \"Host:\" do banco de dados para disparar os avisos.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An account that may not read a table the run needs: the run ends with a box whose first line
// is the cause, and the status line names the grant to ask for.
TEST_F(WindowRunTest, RefusedTableNamesTheMissingGrant) {
    const std::string user = db_.userWithPassword("senha-certa");
    db_.exec("revoke select, update on " + db_.name() + ".* from '" + user + "'@'127.0.0.1'");
    for (const char* table : {"ct_receber", "parametros", "usuario"}) {
        db_.exec("grant select on " + db_.name() + "." + table + " to '" + user + "'@'127.0.0.1'");
    }
    window::MainWindow window{config::SettingsStore{config::SettingsFile(ini()),
                                                    config::CredentialStore("lembrix-e2e-tests")}};
    window.findChild<QDateEdit*>("DateEdit1")->setDate(db_.referenceDate());
    setField(window, "Edit1", user);
    setField(window, "senha", "senha-certa");
    BoxCloser closer;

    window.button3Click();

    const std::string cause = "Usuário \"" + user +
                              "\" sem permissão: peça ao administrador do banco \"grant select "
                              "on " +
                              db_.name() + ".cliente\".";
    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_THAT(closer.boxes[0].text, StartsWith(cause + "\n"));
    EXPECT_THAT(window.statusLine().toStdString(), HasSubstr(" - " + cause + " — "));
    EXPECT_EQ(smtp_.count(), 0);
}
}  // namespace
}  // namespace lembrix::e2e
