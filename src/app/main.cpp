// The desktop program: no arguments; its settings come from ERP.INI beside the executable and
// from the credential store.

#include <QApplication>

#include "app/mainwindow.h"
#include "net/tlsopenssl.h"

int main(int argc, char* argv[]) {
    // Every socket made from here on speaks TLS through OpenSSL.
    lembrix::net::TlsOpenSsl::registerAsDefault();

    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quenfil "));

    lembrix::app::MainWindow window{lembrix::app::SettingsStore{
        lembrix::app::SettingsFile(lembrix::app::SettingsFile::defaultPath()),
        lembrix::app::CredentialStore()}};
    window.showAndActivate();
    return QApplication::exec();
}
