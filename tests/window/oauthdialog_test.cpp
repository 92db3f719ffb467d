// "OAuth 2.0…" off screen, against the test authorization server (tests/support/oauth): the
// choice of login and the fields it enables, "Entrar" showing the code to type while the window
// keeps turning, the status line after the sign-in, "Sair", a cancelled sign-in, and the
// window keeping the choice. With LEMBRIX_SCREENSHOT_OAUTH set to a file name, the sign-in test
// also writes a picture of the dialog showing its code there (docs/screenshot-oauth.png).

#define LEMBRIX_TEST_WIDGETS
#include "window/oauthdialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <regex>

#include "oauth/oauthtesting.h"
#include "oauth/tokenstore.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"
#include "window/mainwindow.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::window {
namespace {

using composition::TokenStoreFactory;
using config::OAuth2Settings;

using config::CredentialStore;
using config::Settings;
using config::SettingsFile;
using config::SettingsStore;

namespace fs = std::filesystem;
namespace oauthtest = oauth::test;

std::string server(const char* key) {
    return oauthtest::serverEnv().at(key);
}

template <typename T>
T* child(const QWidget& w, const char* name) {
    auto* c = w.findChild<T*>(name);
    if (c == nullptr) {
        throw std::runtime_error(std::string("no control ") + name);
    }
    return c;
}

void choose(const QWidget& w, const char* box, const char* word) {
    auto* combo = child<QComboBox>(w, box);
    const int index = combo->findData(QString::fromUtf8(word));
    ASSERT_GE(index, 0) << box << " " << word;
    combo->setCurrentIndex(index);
}

std::string text(const QWidget& w, const char* label) {
    return child<QLabel>(w, label)->text().toStdString();
}

class OAuthDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No credential store here: the client secret is not asked for by these flows.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lembrix-bus", 1);
        settings_.usuarioEmail = server("LEMBRIX_OAUTH_ACCOUNT");
        settings_.hostEmail = "127.0.0.1";
        settings_.autenticacao = "OAUTH2";
        OAuth2Settings& o = settings_.oauth2;
        o.provedor = "OUTRO";
        o.fluxo = "DISPOSITIVO";
        o.cliente = server("LEMBRIX_OAUTH_DEVICE_CLIENT");
        o.escopo = oauthtest::kScope;
        o.urlToken = server("LEMBRIX_OAUTH_TOKEN_URL");
        o.urlDispositivo = server("LEMBRIX_OAUTH_DEVICE_URL");
        o.urlAutorizacao = server("LEMBRIX_OAUTH_AUTHORIZE_URL");
        o.urlRevogacao = server("LEMBRIX_OAUTH_REVOKE_URL");
    }

    [[nodiscard]] TokenStoreFactory stores() const {
        return [file = token_](const Settings&) {
            return std::make_unique<oauth::FileTokenStore>(file);
        };
    }

    [[nodiscard]] std::string connectedLine() const {
        return "Conectado como " + server("LEMBRIX_OAUTH_ACCOUNT") +
               " — autorização guardada em o arquivo " + token_.string() + ".";
    }

    testbed::TempDir dir_;
    fs::path token_ = dir_.path() / "oauth2.json";
    Settings settings_;
    CredentialStore secrets_{"LembrixTest-oauthdialog"};
    oauthtest::PersonThread person_;
};

// Each choice enables the fields it needs and nothing else, and comes back as the settings.
TEST_F(OAuthDialogTest, TheChoiceEnablesItsFieldsAndBecomesTheSettings) {
    struct Case {
        const char* autenticacao;
        const char* provedor;
        const char* fluxo;
        bool oauth;      // provider, flow, client id, "Entrar", "Sair"
        bool locatario;  // Microsoft's tenant
        bool segredo;    // the application flow's client secret
    };
    OAuthDialog dialog(settings_, stores(), secrets_);
    for (const Case& c : {
             Case{"SENHA", "MICROSOFT", "DISPOSITIVO", false, false, false},
             Case{"OAUTH2", "MICROSOFT", "DISPOSITIVO", true, true, false},
             Case{"OAUTH2", "MICROSOFT", "APLICATIVO", true, true, true},
             Case{"OAUTH2", "GOOGLE", "NAVEGADOR", true, false, false},
             Case{"OAUTH2", "OUTRO", "APLICATIVO", true, false, true},
         }) {
        SCOPED_TRACE(std::string(c.autenticacao) + " " + c.provedor + " " + c.fluxo);
        choose(dialog, "autenticacao", c.autenticacao);
        choose(dialog, "provedor", c.provedor);
        choose(dialog, "fluxo", c.fluxo);
        for (const char* name : {"provedor", "fluxo", "cliente", "entrar", "sair"}) {
            EXPECT_EQ(child<QWidget>(dialog, name)->isEnabled(), c.oauth) << name;
        }
        EXPECT_EQ(child<QWidget>(dialog, "locatario")->isEnabled(), c.locatario);
        EXPECT_EQ(child<QWidget>(dialog, "segredo")->isEnabled(), c.segredo);

        const Settings chosen = dialog.settings();
        EXPECT_EQ(chosen.autenticacao, c.autenticacao);
        EXPECT_EQ(chosen.oauth2.provedor, c.provedor);
        EXPECT_EQ(chosen.oauth2.fluxo, c.fluxo);
        // What the dialog has no field for is kept.
        EXPECT_EQ(chosen.oauth2.urlToken, settings_.oauth2.urlToken);
        EXPECT_EQ(chosen.usuarioEmail, settings_.usuarioEmail);
        EXPECT_EQ(dialog.status(), c.oauth ? "Não conectado: use \"Entrar\"." : "Login por senha.");
    }
}

// Google does not let the device flow have the mail scope: "Entrar" says so, and nothing is kept.
TEST_F(OAuthDialogTest, EntrarShowsWhyAChoiceCannotSignIn) {
    OAuthDialog dialog(settings_, stores(), secrets_);
    choose(dialog, "provedor", "GOOGLE");
    child<QLineEdit>(dialog, "cliente")->setText("123.apps.example");

    child<QPushButton>(dialog, "entrar")->click();

    EXPECT_EQ(dialog.status(),
              "O Google não permite o escopo de e-mail (https://mail.google.com/) na entrada por "
              "dispositivo: use o fluxo NAVEGADOR.");
    EXPECT_EQ(child<QPushButton>(dialog, "entrar")->text(), "Entrar");
    EXPECT_FALSE(fs::exists(token_));
}

// "Entrar" shows the address and the code while the dialog keeps turning; a person types the
// code elsewhere; the status line names the account and where the authorization is kept, also
// for a dialog opened later. "Sair" revokes and forgets it.
TEST_F(OAuthDialogTest, EntrarShowsTheCodeThenTheStatusLineAndSairForgets) {
    OAuthDialog dialog(settings_, stores(), secrets_);
    dialog.show();
    EXPECT_EQ(dialog.status(), "Não conectado: use \"Entrar\".");

    std::string shownAddress;
    std::string shownCode;
    bool cancelButton = false;
    bool copyShown = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!shownCode.empty() || text(dialog, "codigo").empty()) {
            return;
        }
        shownAddress = text(dialog, "endereco");
        shownCode = text(dialog, "codigo");
        cancelButton = child<QPushButton>(dialog, "entrar")->text() == "Cancelar";
        copyShown = child<QPushButton>(dialog, "copiar")->isVisible();
        if (const char* picture = std::getenv("LEMBRIX_SCREENSHOT_OAUTH")) {
            dialog.grab().save(QString::fromLocal8Bit(picture));
        }
        std::smatch complete;
        static const std::regex pattern(R"(\(ou abra (\S+)\))");
        if (std::regex_search(shownAddress, complete, pattern)) {
            person_.start([url = complete[1].str()] {
                oauthtest::completeDeviceSignIn(url, oauthtest::Decision::Allow);
            });
        }
    });
    watch.start();

    child<QPushButton>(dialog, "entrar")->click();
    person_.join();

    EXPECT_EQ(person_.error(), "");
    EXPECT_EQ(shownAddress.rfind("Abra " + server("LEMBRIX_OAUTH_ISSUER") + "/device", 0), 0u)
        << shownAddress;
    EXPECT_TRUE(std::regex_match(shownCode, std::regex("[A-Z-]{8,}"))) << shownCode;
    EXPECT_TRUE(cancelButton);
    EXPECT_TRUE(copyShown);
    EXPECT_EQ(dialog.status(), connectedLine());
    EXPECT_EQ(text(dialog, "codigo"), "");
    EXPECT_EQ(child<QPushButton>(dialog, "entrar")->text(), "Entrar");
    const std::optional<oauth::Grant> grant = oauth::FileTokenStore(token_).load();
    ASSERT_TRUE(grant);
    EXPECT_TRUE(oauthtest::isActive(grant->refreshToken));
    EXPECT_EQ(OAuthDialog(settings_, stores(), secrets_).status(), connectedLine());

    child<QPushButton>(dialog, "sair")->click();

    EXPECT_EQ(dialog.status().rfind("Autorização revogada no provedor", 0), 0u) << dialog.status();
    EXPECT_FALSE(oauthtest::isActive(grant->refreshToken));
    EXPECT_FALSE(oauth::FileTokenStore(token_).load());
}

// "Cancelar" while the code is shown ends the sign-in; nothing is kept.
TEST_F(OAuthDialogTest, CancelarEndsTheSignIn) {
    OAuthDialog dialog(settings_, stores(), secrets_);
    dialog.show();
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!text(dialog, "codigo").empty()) {
            watch.stop();
            child<QPushButton>(dialog, "entrar")->click();
        }
    });
    watch.start();

    child<QPushButton>(dialog, "entrar")->click();

    EXPECT_EQ(dialog.status(), "A operação OAuth 2.0 foi cancelada.");
    EXPECT_EQ(child<QPushButton>(dialog, "entrar")->text(), "Entrar");
    EXPECT_TRUE(child<QWidget>(dialog, "cliente")->isEnabled());
    EXPECT_FALSE(oauth::FileTokenStore(token_).load());
}

// The window's "OAuth 2.0…" opens the dialog; its choice, accepted, is what "Fechar" writes.
TEST_F(OAuthDialogTest, TheWindowKeepsTheAcceptedChoice) {
    const fs::path ini = dir_.path() / "ERP.INI";
    MainWindow window(SettingsStore{SettingsFile(ini), CredentialStore("LembrixTest-window")});
    bool opened = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<OAuthDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        opened = true;
        choose(*dialog, "autenticacao", "OAUTH2");
        choose(*dialog, "provedor", "GOOGLE");
        choose(*dialog, "fluxo", "NAVEGADOR");
        child<QLineEdit>(*dialog, "cliente")->setText("123.apps.example");
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });

    child<QPushButton>(window, "oauth")->click();

    ASSERT_TRUE(opened);
    child<QPushButton>(window, "Button1")->click();  // "Fechar"
    const Settings saved = SettingsFile(ini).load();
    EXPECT_EQ(saved.autenticacao, "OAUTH2");
    EXPECT_EQ(saved.oauth2.provedor, "GOOGLE");
    EXPECT_EQ(saved.oauth2.fluxo, "NAVEGADOR");
    EXPECT_EQ(saved.oauth2.cliente, "123.apps.example");
}

}  // namespace
}  // namespace lembrix::window
