// Saves pictures of the main window as the operator sees it (the page "Configurações", the page
// "Logs" with a few sample lines, the status line of a run that ended on the settings page, and
// a test e-mail waiting for its server), for the documentation. The window's own run is left
// out: the pictures show the layout, not a dispatch. The test e-mail is a real one, to a
// listener on loopback that never answers, cancelled once pictured.
//
//   lembrix_screenshot SETTINGS.INI CONFIG.png [LOGS.png [STATUS.png TEST-EMAIL.png]]

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "app/desktop.h"
#include "app/mainwindow.h"
#include "net/tlsopenssl.h"

namespace {

class StillWindow : public lembrix::app::MainWindow {
  public:
    using MainWindow::MainWindow;

  protected:
    void dispararAvisos() override {}
};

bool save(QWidget& window, const char* path) {
    QCoreApplication::processEvents();
    if (!window.grab().save(QString::fromLocal8Bit(path), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3 || argc == 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s SETTINGS.INI CONFIG.png [LOGS.png [STATUS.png TEST.png]]\n",
                     argv[0]);
        return 2;
    }
    // Every socket speaks TLS through OpenSSL, as in the program.
    lembrix::net::TlsOpenSsl::registerAsDefault();
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quenfil "));
    lembrix::app::installQtTranslation();
    lembrix::app::setUpDesktopIntegration();
    StillWindow window{lembrix::app::SettingsStore{lembrix::app::SettingsFile(argv[1]),
                                                   lembrix::app::CredentialStore()}};
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    lembrix::app::Screen& screen = window;
    screen.setCounterLabel("Qtde de disparos : 3");
    screen.setProgressMaximum(3);
    screen.setProgressPosition(2);
    if (!save(window, argv[2])) {
        return 1;
    }
    if (argc >= 4) {
        screen.selectPage(lembrix::app::Page::Logs);
        screen.appendLog(
            "16/12/2026 08:00:02 - Enviado: Auto Peças Boa Viagem Ltda "
            "[financeiro@boaviagem.example]");
        screen.appendLog(
            "16/12/2026 08:00:03 - Enviado: Comercial Łódź & Filhos "
            "[contato@lodz.example;compras@lodz.example]");
        screen.appendLog(
            "16/12/2026 08:00:05 - ERRO: Mercado São João [joao@sj.example] "
            "Erro ao disparar email. Erro: 550 5.1.1 Mailbox unavailable");
        screen.appendLog(
            "16/12/2026 08:00:05 - Resumo: enviados 2, com falha 1, não processados 0; "
            "duração 3,2 s.");
        if (!save(window, argv[3])) {
            return 1;
        }
    }
    if (argc == 6) {
        // A run that ended on the settings page: the counter and bar cleared at its start.
        screen.selectPage(lembrix::app::Page::Configuracoes);
        screen.setCounterLabel("");
        screen.setProgressMaximum(0);
        screen.setStatusLine(
            "16/12/2026 08:00:01 - Banco de dados recusou o usuário \"lembrix\" ou a senha: "
            "confira "
            "\"Usuario:\" e \"Senha:\". — Access denied for user 'lembrix'@'10.0.0.5' (using "
            "password: YES) QMYSQL: Unable to connect");
        if (!save(window, argv[4])) {
            return 1;
        }
        // A server that takes the connection and never greets.
        QTcpServer silent;
        if (!silent.listen(QHostAddress::LocalHost)) {
            std::fprintf(stderr, "cannot listen on loopback\n");
            return 1;
        }
        window.findChild<QLineEdit*>("hostemail")->setText(QStringLiteral("127.0.0.1"));
        window.findChild<QLineEdit*>("portaemail")->setText(QString::number(silent.serverPort()));
        auto* testar = window.findChild<QPushButton*>("testarEmail");
        // A box now means the test ended on its own: say why, close it, and fail.
        bool boxed = false;
        QTimer boxes;
        QObject::connect(&boxes, &QTimer::timeout, [&boxed] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->isVisible() && !boxed) {
                std::fprintf(stderr, "the test e-mail ended by itself: %s\n",
                             box->text().toLocal8Bit().constData());
                boxed = true;
                box->accept();
            }
        });
        boxes.start(20);
        testar->click();
        QTest::qWait(300);
        const bool saved = save(window, argv[5]);
        testar->click();  // "Cancelar"
        if (!QTest::qWaitFor([&] { return !window.testEmailInProgress(); }, 10000)) {
            std::fprintf(stderr, "the test e-mail did not end on \"Cancelar\"\n");
            return 1;
        }
        if (!saved || boxed) {
            return 1;
        }
    }
    return 0;
}
