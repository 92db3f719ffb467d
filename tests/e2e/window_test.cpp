// The main window's own run, off screen, against the real servers: it starts by itself when the
// window opens, and "Fechar" pressed inside the run saves the settings at that moment while the
// run goes on to its end, after which the program ends.

#define LEMBRIX_TEST_WIDGETS
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QLineEdit>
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
    // The run went on after the close, reading the fields as they then were.
    ASSERT_EQ(smtp_.count(), 2);
    EXPECT_EQ(readMessage(smtp_.messageFile(1)).subject, "Assunto novo");
    EXPECT_THAT(deliveredRecipients(smtp_), ElementsAre("ana@cliente.test", "bruno@cliente.test"));
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    EXPECT_EQ(db_.remindedOn(102), db_.today());
    const std::string log = window.findChild<QPlainTextEdit*>("mlogs")->toPlainText().toStdString();
    EXPECT_THAT(log, HasSubstr(" - Enviado: Ana Souza [ana@cliente.test]"));
    EXPECT_THAT(log, HasSubstr(" - Enviado: Bruno Lima [bruno@cliente.test]"));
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
