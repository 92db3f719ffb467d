// Saves pictures of the main window as the operator sees it (the page "Configurações", and the
// page "Logs" with a few sample lines), for the documentation. The window's own run is left
// out: the pictures show the layout, not a dispatch.
//
//   lembrix_screenshot SETTINGS.INI CONFIG.png [LOGS.png]

#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "app/mainwindow.h"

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
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s SETTINGS.INI CONFIG.png [LOGS.png]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quenfil "));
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
    if (argc == 4) {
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
    return 0;
}
