/*
 * Builds the dialog in which the SMTP login chooses between a password and OAuth 2.0, picks a
 * provider and a flow, and signs in or out against a token store. The combo boxes start from the
 * given Settings. settings() folds the current choices back into a copy of them, and each status
 * check, sign-in and sign-out reads that copy afresh. A change of any combo box re-enables the
 * fields and re-reads the stored grant for the status line. A sign-in runs inside entrarClick on
 * the dialog's own thread, kept responsive by a pump hook that processes events; meanwhile the
 * same button cancels it through cancelled_.
 */
#include "window/oauthdialog.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "oauth/signin.h"

namespace lembrix::window {

using composition::TokenStoreFactory;
using config::CredentialStore;
using config::Settings;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string s(const QString& text) {
    return text.toStdString();
}

// A combo box of the settings file's words, each shown with its label.
QComboBox* choices(QWidget* parent, const char* name,
                   std::initializer_list<std::pair<const char*, const char*>> items,
                   const std::string& current) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    for (const auto& [word, label] : items) {
        box->addItem(QString::fromUtf8(label), QString::fromUtf8(word));
    }
    // Matches the stored word ignoring case and surrounding spaces: a setting of " oauth2 "
    // selects the OAuth 2.0 item. An unknown or empty setting falls back to the first item, so a
    // box never starts with no selection.
    const int index = box->findData(q(current).trimmed().toUpper());
    box->setCurrentIndex(index < 0 ? 0 : index);
    return box;
}

// Plain text, so that addresses and codes from the provider are shown as written and not read as
// markup. Selectable by mouse, so the operator can copy them; word wrap keeps a long verification
// address inside the dialog.
QLabel* plainLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

}  // namespace

OAuthDialog::OAuthDialog(const Settings& settings, TokenStoreFactory stores,
                         const CredentialStore& secrets, QWidget* parent)
    : QDialog(parent), settings_(settings), stores_(std::move(stores)), secrets_(secrets) {
    setObjectName("OAuthDialog");
    setWindowTitle("Autenticação do e-mail");
    auto* form = new QFormLayout;
    autenticacao_ = choices(this, "autenticacao", {{"SENHA", "Senha"}, {"OAUTH2", "OAuth 2.0"}},
                            settings.autenticacao);
    provedor_ = choices(
        this, "provedor",
        {{"MICROSOFT", "Microsoft 365"}, {"GOOGLE", "Google Workspace"}, {"OUTRO", "Outro"}},
        settings.oauth2.provedor);
    fluxo_ = choices(this, "fluxo",
                     {{"DISPOSITIVO", "Código no navegador de qualquer aparelho"},
                      {"NAVEGADOR", "Navegador deste computador"},
                      {"APLICATIVO", "Aplicativo (sem pessoa)"}},
                     settings.oauth2.fluxo);
    cliente_ = new QLineEdit(q(settings.oauth2.cliente), this);
    cliente_->setObjectName("cliente");
    locatario_ = new QLineEdit(q(settings.oauth2.locatario), this);
    locatario_->setObjectName("locatario");
    // Starts empty and is never filled from the credential store. clientSecret() falls back to the
    // stored secret when nothing is typed here.
    segredo_ = new QLineEdit(this);
    segredo_->setObjectName("segredo");
    segredo_->setEchoMode(QLineEdit::Password);
    form->addRow("Autenticação:", autenticacao_);
    form->addRow("Provedor:", provedor_);
    form->addRow("Fluxo:", fluxo_);
    form->addRow("ID do cliente:", cliente_);
    form->addRow("Locatário:", locatario_);
    form->addRow("Segredo do cliente:", segredo_);

    entrar_ = new QPushButton("Entrar", this);
    entrar_->setObjectName("entrar");
    sair_ = new QPushButton("Sair", this);
    sair_->setObjectName("sair");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(entrar_);
    buttons->addWidget(sair_);
    buttons->addStretch();

    endereco_ = plainLabel(this, "endereco");
    codigo_ = plainLabel(this, "codigo");
    QFont big = codigo_->font();
    big.setBold(true);
    big.setPointSize(big.pointSize() + 4);
    codigo_->setFont(big);
    copiar_ = new QPushButton("Copiar código", this);
    copiar_->setObjectName("copiar");
    // Hidden until showCode() puts a device code in codigo_, and hidden again when the sign-in
    // ends.
    copiar_->setVisible(false);
    auto* code = new QHBoxLayout;
    code->addWidget(codigo_);
    code->addWidget(copiar_);
    code->addStretch();
    status_ = plainLabel(this, "status");

    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok->button(QDialogButtonBox::Ok)->setText("OK");
    ok->button(QDialogButtonBox::Cancel)->setText("Cancelar");

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(endereco_);
    layout->addLayout(code);
    layout->addWidget(status_);
    layout->addWidget(ok);

    connect(entrar_, &QPushButton::clicked, this, &OAuthDialog::entrarClick);
    connect(sair_, &QPushButton::clicked, this, &OAuthDialog::sairClick);
    connect(copiar_, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(codigo_->text()); });
    connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ok, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Any of the three choices can change which token store applies and which fields make sense,
    // so each change re-runs both the enabling and the status lookup.
    for (QComboBox* box : {autenticacao_, provedor_, fluxo_}) {
        connect(box, &QComboBox::currentIndexChanged, this, [this] {
            enableFields();
            showStatus();
        });
    }
    // Brings the fields and the status line in line with the starting settings before the dialog
    // is first shown.
    enableFields();
    showStatus();
}

Settings OAuthDialog::settings() const {
    // Starts from the settings passed in, so that fields the dialog does not show (such as the
    // SMTP user) are kept. Only the three choices and the two trimmed text fields are replaced;
    // the client secret is never part of the result.
    Settings out = settings_;
    out.autenticacao = s(autenticacao_->currentData().toString());
    out.oauth2.provedor = s(provedor_->currentData().toString());
    out.oauth2.fluxo = s(fluxo_->currentData().toString());
    out.oauth2.cliente = s(cliente_->text().trimmed());
    out.oauth2.locatario = s(locatario_->text().trimmed());
    return out;
}

std::string OAuthDialog::status() const {
    return s(status_->text());
}

void OAuthDialog::enableFields() {
    // Under password login, everything but the authentication choice is disabled. While a sign-in
    // runs, all fields are disabled except entrar_, which then acts as the cancel button.
    const bool oauth = autenticacao_->currentData().toString() == "OAUTH2";
    const bool application = fluxo_->currentData().toString() == "APLICATIVO";
    for (QWidget* w :
         std::initializer_list<QWidget*>{provedor_, fluxo_, cliente_, entrar_, sair_}) {
        w->setEnabled(oauth && !signingIn_);
    }
    // The tenant field applies only to Microsoft, and the secret applies only to the application
    // flow.
    locatario_->setEnabled(oauth && !signingIn_ &&
                           provedor_->currentData().toString() == "MICROSOFT");
    segredo_->setEnabled(oauth && !signingIn_ && application);
    if (signingIn_) {
        entrar_->setEnabled(true);
    }
}

std::string OAuthDialog::clientSecret() const {
    // A secret typed in the dialog wins. Otherwise the secret stored under the key derived from
    // the current settings is used, or an empty string when the read does not report Ok.
    if (!segredo_->text().isEmpty()) {
        return s(segredo_->text());
    }
    const CredentialStore::ReadResult stored =
        secrets_.read(composition::clientSecretKey(settings()));
    return stored.status == CredentialStore::Status::Ok ? stored.secret : std::string();
}

void OAuthDialog::showStatus() {
    const Settings current = settings();
    // Password login, or no token store factory, needs no store lookup. Otherwise the grant is
    // loaded for the current settings, and any std::exception from the factory or the load becomes
    // the status text.
    if (!current.usesOAuth2() || !stores_) {
        status_->setText("Login por senha.");
        return;
    }
    try {
        const std::unique_ptr<oauth::TokenStore> store = stores_(current);
        const std::optional<oauth::Grant> grant = store->load();
        if (!grant) {
            status_->setText(q("Não conectado: use \"Entrar\"."));
            return;
        }
        // When the grant names no account, the settings' usuarioEmail is shown in its place.
        status_->setText(q("Conectado como " +
                           (grant->account.empty() ? current.usuarioEmail : grant->account) +
                           " — autorização guardada em " + store->where() + "."));
    } catch (const std::exception& error) {
        status_->setText(q(error.what()));
    }
}

void OAuthDialog::showCode(const oauth::DevicePrompt& prompt) {
    std::string address = "Abra " + prompt.verificationUri + " e digite o código:";
    // The line with the complete address is added only when the provider sent one.
    if (!prompt.verificationUriComplete.empty()) {
        address += "\n(ou abra " + prompt.verificationUriComplete + ")";
    }
    endereco_->setText(q(address));
    codigo_->setText(q(prompt.userCode));
    copiar_->setVisible(true);
}

void OAuthDialog::entrarClick() {
    // While a sign-in runs, a click reaches this slot again through the pump. That click only sets
    // cancelled_, which the cancelled hook reports to signIn.
    if (signingIn_) {
        cancelled_ = true;  // the button reads "Cancelar" while a sign-in runs
        return;
    }
    // Takes one snapshot of the settings, so the whole sign-in, and the key under which a typed
    // secret is saved, use the same values.
    const Settings current = settings();
    signingIn_ = true;
    cancelled_ = false;
    entrar_->setText("Cancelar");
    enableFields();
    status_->setText("Entrando…");
    oauth::SignInHooks hooks;
    hooks.showCode = [this](const oauth::DevicePrompt& prompt) { showCode(prompt); };
    hooks.openBrowser = [this](const std::string& url) {
        endereco_->setText(q("Entre no navegador que se abriu; se nenhum abriu, abra:\n" + url));
        QDesktopServices::openUrl(QUrl(q(url)));
    };
    hooks.cancelled = [this] { return cancelled_; };
    // Processes events for up to 50 ms on each call. This lets repaints and the cancel click reach
    // the dialog while signIn waits for the provider.
    hooks.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); };
    std::string outcome;
    try {
        const std::string secret = clientSecret();
        const std::unique_ptr<oauth::TokenStore> store = stores_(current);
        const oauth::Grant grant =
            oauth::signIn(composition::oauthConfig(current), *store, hooks, secret);
        // A typed secret is saved only after signIn returned a grant, under the key of the
        // snapshot's settings. The write's result is ignored, and the field is cleared.
        if (!segredo_->text().isEmpty()) {
            (void)secrets_.write(composition::clientSecretKey(current), secret);
            segredo_->clear();
        }
        outcome = "Conectado como " +
                  (grant.account.empty() ? current.usuarioEmail : grant.account) +
                  " — autorização guardada em " + store->where() + ".";
    } catch (const std::exception& error) {
        outcome = error.what();
    }
    // Reached after a success or after a caught failure. In both cases the button, the code area
    // and the fields return to their idle state, and the outcome text replaces "Entrando…".
    signingIn_ = false;
    entrar_->setText("Entrar");
    endereco_->clear();
    codigo_->clear();
    copiar_->setVisible(false);
    enableFields();
    status_->setText(q(outcome));
}

void OAuthDialog::sairClick() {
    // Signs out for the current settings with the typed or stored client secret. The status line
    // shows signOut's message or the error's text, and is not re-read from the store afterwards.
    const Settings current = settings();
    try {
        const std::unique_ptr<oauth::TokenStore> store = stores_(current);
        const oauth::SignOutOutcome outcome =
            oauth::signOut(composition::oauthConfig(current), *store, clientSecret());
        status_->setText(q(outcome.message));
    } catch (const std::exception& error) {
        status_->setText(q(error.what()));
    }
}

}  // namespace lembrix::window
