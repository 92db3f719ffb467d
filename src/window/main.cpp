// The desktop program: no arguments but --help and --version; its settings come from ERP.INI
// (beside the executable in a copied install, the user's configuration folder otherwise) and
// from the credential store.

#include <QApplication>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "composition/translation.h"
#include "config/settingslocation.h"
#include "net/tlsopenssl.h"
#include "window/desktop.h"
#include "window/mainwindow.h"

namespace {

// The English source of --help; its Portuguese is in the translation.
const char* const kUsage = QT_TRANSLATE_NOOP(
    "lembrix",
    "Usage: lembrix [--help | --version]\n"
    "Opens the window that sends the payment reminders due within three days.\n"
    "\n"
    "The settings file is ERP.INI beside the executable when there is one, otherwise\n"
    "$XDG_CONFIG_HOME/lembrix/ERP.INI (~/.config/lembrix/ERP.INI when XDG_CONFIG_HOME is unset);\n"
    "the passwords live in the credential store.\n");

}  // namespace

int main(int argc, char* argv[]) {
    // Every socket made from here on speaks TLS through OpenSSL.
    lembrix::net::TlsOpenSsl::registerAsDefault();

    // Answered without a window, so that they need no display.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "lembrix " LEMBRIX_VERSION "\n";
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        const QCoreApplication core(argc, argv);
        lembrix::composition::installProgramTranslation();
        std::cout << QCoreApplication::translate("lembrix", kUsage).toStdString()
                  << QCoreApplication::translate("lembrix", "Settings file for you here: %1")
                         .arg(QString::fromStdString(
                             lembrix::config::settingsPath(lembrix::config::SettingsUser::Window)
                                 .string()))
                         .toStdString()
                  << '\n';
        return 0;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quenfil "));
    lembrix::composition::installProgramTranslation();
    // Qt's own buttons, menus and dialogs in the operator's language, when Qt has it.
    lembrix::window::installQtTranslation();
    lembrix::window::setUpDesktopIntegration();

    const std::filesystem::path settings =
        lembrix::config::settingsPath(lembrix::config::SettingsUser::Window);
    // The user's configuration folder may not exist yet; the settings are saved there on close.
    std::error_code ignored;
    std::filesystem::create_directories(settings.parent_path(), ignored);

    lembrix::window::MainWindow window{lembrix::config::SettingsStore{
        lembrix::config::SettingsFile(settings), lembrix::config::CredentialStore()}};
    window.showAndActivate();
    return QApplication::exec();
}
