// The main window's own run, off screen, against the real servers: it starts by itself when the
// window opens, and "Fechar" pressed inside the run saves the settings at that moment while the
// run goes on to its end, after which the program ends. Also the test e-mail button, and the
// summary line and end box of a run that keeps going.

#define LEMBRIX_TEST_WIDGETS
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "app/mainwindow.h"
#include "app/testing/qtapp.h"
#include "e2e/services.h"
#include "support/files.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::e2e {
namespace {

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

        app::Settings s;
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
        app::SettingsFile(ini()).save(s, app::PlainSmtpPassword::Keep);
        std::ofstream(ini(), std::ios::app) << "SENHAEMAIL=" << kSmtpPassword << "\n";
    }

    [[nodiscard]] fs::path ini() const { return dir_.path() / "ERP.INI"; }

    // The settings file with one change, the plain SENHAEMAIL kept.
    void changeSettings(const std::function<void(app::Settings&)>& change) {
        app::Settings s = app::SettingsFile(ini()).load();
        change(s);
        app::SettingsFile(ini()).save(s, app::PlainSmtpPassword::Keep);
    }

    ErpTestDatabase db_;
    testsupport::CaptureServer smtp_ = startSmtp();
    app::test::TempDir dir_;
};

TEST_F(WindowRunTest, FecharInsideTheRunSavesThenTheRunEndsAndTheProgramAfterIt) {
    app::MainWindow window{
        app::SettingsStore{app::SettingsFile(ini()), app::CredentialStore("lembrix-e2e-tests")}};
    auto* assunto = window.findChild<QPlainTextEdit*>("assunto");
    auto* fechar = window.findChild<QPushButton*>("Button1");
    ASSERT_NE(assunto, nullptr);
    ASSERT_NE(fechar, nullptr);
    window.findChild<QDateEdit*>("DateEdit1")->setDate(db_.referenceDate());

    // At the run's first pump: the operator edits the subject and presses "Fechar".
    bool pressed = false;
    bool runWasOnAfterClose = false;
    QTimer operatorTimer;
    operatorTimer.setInterval(1);
    QObject::connect(&operatorTimer, &QTimer::timeout, [&] {
        if (!pressed && window.runInProgress()) {
            pressed = true;
            assunto->setPlainText("Assunto novo");
            fechar->click();
            runWasOnAfterClose = window.runInProgress();
        }
    });
    operatorTimer.start();
    // A bound for a broken program only.
    QTimer::singleShot(120000, [] { QApplication::exit(99); });

    window.show();
    const int status = QApplication::exec();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(runWasOnAfterClose);
    EXPECT_FALSE(window.isVisible());
    EXPECT_THAT(testsupport::readFileBytes(ini()), HasSubstr("ASSUNTO=Assunto novo"));
    // The run went on after the close with the settings it read when it started: both
    // reminders carry the same subject, whenever the edit came.
    ASSERT_EQ(smtp_.count(), 2);
    EXPECT_EQ(readMessage(smtp_.messageFile(1)).subject,
              readMessage(smtp_.messageFile(2)).subject);
    EXPECT_THAT(deliveredRecipients(smtp_), ElementsAre("ana@cliente.test", "bruno@cliente.test"));
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    EXPECT_EQ(db_.remindedOn(102), db_.today());
    const std::string log = window.findChild<QPlainTextEdit*>("mlogs")->toPlainText().toStdString();
    EXPECT_THAT(log, HasSubstr(" - Enviado: Ana Souza [ana@cliente.test]"));
    EXPECT_THAT(log, HasSubstr(" - Enviado: Bruno Lima [bruno@cliente.test]"));
}

TEST_F(WindowRunTest, TestButtonSendsOneSampleAndShowsTheDialogueWithoutSecrets) {
    changeSettings([](app::Settings& s) { s.dispararAoAbrir = false; });
    app::MainWindow window{
        app::SettingsStore{app::SettingsFile(ini()), app::CredentialStore("lembrix-e2e-tests")}};
    BoxCloser closer;

    window.findChild<QPushButton*>("testarEmail")->click();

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
    changeSettings([&](app::Settings& s) {
        s.dispararAoAbrir = false;
        s.continuarAposFalha = true;
        s.portaEmail = refusing.port();
    });
    app::MainWindow window{
        app::SettingsStore{app::SettingsFile(ini()), app::CredentialStore("lembrix-e2e-tests")}};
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
    app::MainWindow window{
        app::SettingsStore{app::SettingsFile(ini()), app::CredentialStore("lembrix-e2e-tests")}};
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

}  // namespace
}  // namespace lembrix::e2e
