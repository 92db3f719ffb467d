#pragma once

// "OAuth 2.0…" of the settings page: how the SMTP login proves who it is (the password, or an
// OAuth 2.0 sign-in with Microsoft 365, Google or another provider), the sign-in itself
// ("Entrar": the code to type at the provider's page, or the browser), "Sair", and a status line
// saying who is signed in and where the authorization is kept.

#include <QDialog>
#include <atomic>
#include <string>

#include "composition/oauthaccess.h"
#include "config/settings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lembrix::oauth {
struct DevicePrompt;
}

namespace lembrix::window {

class OAuthDialog : public QDialog {
    Q_OBJECT

  public:
    // `settings`: the window's, for the SMTP user and server the authorization belongs to and
    // the values to start from; `stores`: where the authorization is kept; `secrets`: the
    // credential store, for the client secret of the application flow.
    OAuthDialog(const config::Settings& settings, composition::TokenStoreFactory stores,
                const config::CredentialStore& secrets, QWidget* parent = nullptr);

    // The settings with the dialog's choices (AUTENTICACAO, OAUTH2…).
    [[nodiscard]] config::Settings settings() const;
    [[nodiscard]] std::string status() const;
    [[nodiscard]] bool signingIn() const { return signingIn_; }

  public slots:
    void entrarClick();
    void sairClick();

  private:
    void showStatus();
    void showCode(const oauth::DevicePrompt& prompt);
    void enableFields();
    [[nodiscard]] std::string clientSecret() const;

    config::Settings settings_;
    composition::TokenStoreFactory stores_;
    const config::CredentialStore& secrets_;
    bool signingIn_ = false;
    bool cancelled_ = false;

    QComboBox* autenticacao_ = nullptr;
    QComboBox* provedor_ = nullptr;
    QComboBox* fluxo_ = nullptr;
    QLineEdit* cliente_ = nullptr;
    QLineEdit* locatario_ = nullptr;
    QLineEdit* segredo_ = nullptr;
    QPushButton* entrar_ = nullptr;
    QPushButton* sair_ = nullptr;
    QLabel* endereco_ = nullptr;
    QLabel* codigo_ = nullptr;
    QPushButton* copiar_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace lembrix::window
