// Saves pictures of the main window as the operator sees it (the page "Configurações", the page
// "Logs" with a few sample lines, the page "Histórico" with a few sample attempts, one of them
// selected, the status line of a run that ended on the settings page, and a test e-mail waiting
// for its server), for the documentation. The window's own run is left out: the pictures show
// the layout, not a dispatch. The test e-mail is a real one, to a listener on loopback that
// never answers, cancelled once pictured.
//
//   lembrix_screenshot SETTINGS.INI CONFIG.png [LOGS.png [HISTORY.png [STATUS.png TEST-EMAIL.png
//                      [HISTORY-WINDOW.png WAIT.png]]]]
//
// HISTORY-WINDOW.png is the history in its own window; WAIT.png the status line while a run
// waits for the mail server, as the run's screen observer words it.
//
// The sample attempts go into this user's history file (history/location.h), which must not
// exist yet: run it with XDG_DATA_HOME pointing at an empty folder.

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "composition/screenobserver.h"
#include "history/location.h"
#include "history/sqlitestore.h"
#include "net/tlsopenssl.h"
#include "window/desktop.h"
#include "window/historypage.h"
#include "window/mainwindow.h"

namespace {

using lembrix::config::CredentialStore;
using lembrix::config::SettingsFile;
using lembrix::config::SettingsStore;

class StillWindow : public lembrix::window::MainWindow {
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

// A few attempts of the last days: sent, grouped, refused, redirected and a test e-mail.
bool writeSampleHistory() {
    namespace h = lembrix::history;
    const std::filesystem::path file = h::historyFile();
    if (std::filesystem::exists(file)) {
        std::fprintf(stderr, "%s exists: the sample rows go only into a new history\n",
                     file.c_str());
        return false;
    }
    const QDate today = QDate::currentDate();
    const auto at = [&today](int daysAgo, int hour, int minute, int second) {
        return QDateTime(today.addDays(-daysAgo), QTime(hour, minute, second)).toUTC();
    };
    const auto entry = [](const QDateTime& when, h::Result result, const std::string& razao,
                          const std::string& email, std::vector<h::Document> documents) {
        h::Entry e;
        e.at = when;
        e.station = "financeiro-02";
        e.program = "lembrix-dispatch";
        e.runId = "4f0c2a9e-81d2-4c57-9a43-5b8e2f1d7c60";
        e.result = result;
        e.razao = razao;
        e.email = email;
        e.recipients = email;
        e.documents = std::move(documents);
        e.subject = "Aviso de vencimento de boleto";
        return e;
    };
    std::vector<h::Entry> rows;
    h::Entry sent = entry(at(6, 8, 0, 2), h::Result::Enviado, "Mercado São João", "joao@sj.example",
                          {{4690, 3, 310.0, today.addDays(-4)}});
    sent.messageId = "<20261211080002.4690@example.com>";
    sent.reply = "250 2.0.0 Ok: queued as 4Q8vLm1xZkz9";
    rows.push_back(sent);
    h::Entry test = entry(at(1, 17, 42, 10), h::Result::Teste, "Cliente de teste",
                          "avisos@example.com", {{123, 1, 150.0, today.addDays(2)}});
    test.program = "janela";
    test.messageId = "<20261216174210.123@example.com>";
    test.reply = "250 2.0.0 Ok: queued as 4Q9bTs0ZqFz1";
    rows.push_back(test);
    h::Entry redirected =
        entry(at(1, 17, 50, 3), h::Result::Redirecionado, "Auto Peças Boa Viagem Ltda",
              "financeiro@boaviagem.example", {{4711, 1, 1250.0, today.addDays(2)}});
    redirected.program = "janela";
    redirected.recipients = "conferencia@example.com";
    redirected.messageId = "<20261216175003.4711@example.com>";
    redirected.reply = "250 2.0.0 Ok: queued as 4Q9bVn3KpLz4";
    rows.push_back(redirected);
    h::Entry boaViagem =
        entry(at(0, 8, 0, 2), h::Result::Enviado, "Auto Peças Boa Viagem Ltda",
              "financeiro@boaviagem.example", {{4711, 1, 1250.0, today.addDays(1)}});
    boaViagem.messageId = "<20261217080002.4711@example.com>";
    boaViagem.reply = "250 2.0.0 Ok: queued as 4QBf2H6wYtz7";
    rows.push_back(boaViagem);
    h::Entry lodz = entry(at(0, 8, 0, 3), h::Result::Enviado, "Comercial Łódź & Filhos",
                          "contato@lodz.example;compras@lodz.example",
                          {{4712, 2, 480.9, today.addDays(1)}, {4715, 1, 99.9, today.addDays(3)}});
    lodz.recipients = "contato@lodz.example; compras@lodz.example";
    lodz.messageId = "<20261217080003.4712@example.com>";
    lodz.reply = "250 2.0.0 Ok: queued as 4QBf2J0sNmz2";
    rows.push_back(lodz);
    h::Entry refused = entry(at(0, 8, 0, 5), h::Result::Falhou, "Mercado São João",
                             "joao@sj.example", {{4720, 1, 75.5, today.addDays(3)}});
    refused.scope = "lembrete";
    refused.reason = "Erro ao disparar email. Erro: 550 5.1.1 Mailbox unavailable";
    refused.reply = "550 5.1.1 <joao@sj.example>: Mailbox unavailable";
    rows.push_back(refused);
    try {
        h::SqliteStore(file).recordAll(rows);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3 || argc == 6 || argc == 8 || argc > 9) {
        std::fprintf(stderr,
                     "usage: %s SETTINGS.INI CONFIG.png [LOGS.png [HISTORY.png [STATUS.png "
                     "TEST-EMAIL.png [HISTORY-WINDOW.png WAIT.png]]]]\n",
                     argv[0]);
        return 2;
    }
    // Every socket speaks TLS through OpenSSL, as in the program.
    lembrix::net::TlsOpenSsl::registerAsDefault();
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quenfil "));
    lembrix::window::installQtTranslation();
    lembrix::window::setUpDesktopIntegration();
    StillWindow window{lembrix::config::SettingsStore{lembrix::config::SettingsFile(argv[1]),
                                                      lembrix::config::CredentialStore()}};
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    lembrix::composition::Screen& screen = window;
    screen.setCounterLabel("Qtde de disparos : 3");
    screen.setProgressMaximum(3);
    screen.setProgressPosition(2);
    if (!save(window, argv[2])) {
        return 1;
    }
    if (argc >= 4) {
        screen.selectPage(lembrix::composition::Page::Logs);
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
    if (argc >= 5) {
        if (!writeSampleHistory()) {
            return 1;
        }
        auto* pages = window.findChild<QTabWidget*>("PageControl1");
        pages->setCurrentWidget(window.findChild<QWidget*>("TabSheet3"));
        // The refused reminder, with its details below the table.
        auto* table = window.findChild<QTableView*>("historicoTabela");
        table->selectRow(0);
        table->setFocus();
        if (!save(window, argv[4])) {
            return 1;
        }
    }
    if (argc >= 7) {
        // A run that ended on the settings page: the counter and bar cleared at its start.
        screen.selectPage(lembrix::composition::Page::Configuracoes);
        screen.setCounterLabel("");
        screen.setProgressMaximum(0);
        screen.setStatusLine(
            "16/12/2026 08:00:01 - Banco de dados recusou o usuário \"lembrix\" ou a senha: "
            "confira "
            "\"Usuario:\" e \"Senha:\". — Access denied for user 'lembrix'@'10.0.0.5' (using "
            "password: YES) QMYSQL: Unable to connect");
        if (!save(window, argv[5])) {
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
        const bool saved = save(window, argv[6]);
        testar->click();  // "Cancelar"
        if (!QTest::qWaitFor([&] { return !window.testEmailInProgress(); }, 10000)) {
            std::fprintf(stderr, "the test e-mail did not end on \"Cancelar\"\n");
            return 1;
        }
        if (!saved || boxed) {
            return 1;
        }
    }
    if (argc == 9) {
        // The history in a window of its own, wide enough for the customers and their e-mails.
        auto* page = window.findChild<lembrix::window::HistoryPage*>("TabSheet3");
        window.findChild<QTabWidget*>("PageControl1")->setCurrentWidget(page);
        window.findChild<QPushButton*>("historicoJanela")->click();
        QWidget* own = page->historyWindow();
        if (own == nullptr || !QTest::qWaitForWindowExposed(own)) {
            std::fprintf(stderr, "the history window was not shown\n");
            return 1;
        }
        own->resize(1000, 520);
        own->findChild<QTableView*>("historicoTabela")->selectRow(1);
        if (!save(*own, argv[7])) {
            return 1;
        }
        own->close();
        // A run waiting for the mail server, as its screen observer shows it.
        window.findChild<QLineEdit*>("hostemail")->setText(QStringLiteral("smtp.example.com"));
        window.findChild<QLineEdit*>("portaemail")->setText(QStringLiteral("465"));
        lembrix::config::Settings settings = window.fields();
        const lembrix::run::Formats formats(QLocale(QLocale::Portuguese, QLocale::Brazil));
        lembrix::composition::ScreenObserver observer(
            screen, formats, [] { return QDateTime(QDate(2026, 12, 17), QTime(8, 0, 4)); },
            settings);
        screen.setStatusLine({});
        observer.started();
        observer.selected(3);
        observer.starting(1, {});
        observer.starting(2, {});
        // As during a run: the page "Logs", and "Disparar" off until the run ends.
        window.findChild<QPushButton*>("Button3")->setEnabled(false);
        if (!save(window, argv[8])) {
            return 1;
        }
    }
    return 0;
}
