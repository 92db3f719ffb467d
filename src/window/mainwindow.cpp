#include "window/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateEdit>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QValidator>
#include <QWindow>
#include <climits>

#include "composition/reminderrun.h"
#include "composition/screenobserver.h"
#include "composition/testemail.h"
#include "config/settingskeys.h"
#include "history/location.h"
#include "textutil/error.h"
#include "window/desktop.h"
#include "window/historypage.h"
#include "window/oauthdialog.h"
#include "window/runtask.h"
#include "window/testemailtask.h"

namespace lembrix::window {

using composition::logTimeStamp;
using composition::Page;
using composition::RunOptions;
using composition::TestEmailJob;
using composition::TestEmailResult;
using config::CredentialStore;
using config::Settings;
using config::SettingsStore;

namespace {

// Turns typed and pasted letters into lower case as they arrive.
class LowerCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int& /*pos*/) const override {
        input = input.toLower();
        return Acceptable;
    }
};

// Every box shows its text as it is: an ERP text such as "<a href='…'>" is never rendered as
// a link.
class PlainMessageBox : public QMessageBox {
  public:
    PlainMessageBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons,
                    QWidget* parent)
        : QMessageBox(icon, title, QString(), buttons, parent) {
        setTextFormat(Qt::PlainText);
        setText(text);
    }
};

QString q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string s(const QString& text) {
    return text.toStdString();
}

// `family` at `pixels` high when the system has it, the fallback family otherwise.
QFont fontOrFallback(const QString& family, int pixels, QFont fallback) {
    QFont font(family);
    font.setPixelSize(pixels);
    if (QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0) {
        return font;
    }
    fallback.setPixelSize(pixels);
    return fallback;
}

}  // namespace

MainWindow::MainWindow(SettingsStore settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      settings_(std::move(settings)) {
    setObjectName("Form_Avizor");
    setWindowTitle(QString());
    setFixedSize(kClientWidth, kClientHeight);
    setFont(fontOrFallback("MS Sans Serif", 11, QApplication::font()));
    setWindowIcon(programIcon());
    buildControls();
    // Centred, and never off screen: with a large scale factor a small screen is smaller than
    // the fixed-size window.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(placeInside(size(), screen->availableGeometry()));
    }
    formCreate();
}

MainWindow::~MainWindow() = default;

void MainWindow::showAndActivate() {
    show();
    raise();
    activateWindow();
    // A request made before the X server has mapped the window can come to nothing; ask again
    // when the window first comes on screen.
    if (QWindow* handle = windowHandle(); handle != nullptr && !isActiveWindow()) {
        handle->installEventFilter(this);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    QWindow* handle = windowHandle();
    if (watched == handle && e->type() == QEvent::Expose && handle->isExposed()) {
        handle->removeEventFilter(this);
        if (!isActiveWindow()) {
            activateWindow();
        }
    }
    return QWidget::eventFilter(watched, e);
}

void MainWindow::buildControls() {
    // From the bottom up: the button panel, the progress bar, the page control; each with 3
    // pixels of margin on every side.
    panel_ = new QFrame(this);
    panel_->setObjectName("Panel1");
    panel_->setFrameShape(QFrame::NoFrame);
    panel_->setGeometry(3, kClientHeight - 3 - 33, kClientWidth - 6, 33);
    button3_ = new QPushButton("Disparar", panel_);
    button3_->setObjectName("Button3");
    button3_->setGeometry(271, 4, 75, 25);
    button1_ = new QPushButton("Fechar", panel_);
    button1_->setObjectName("Button1");
    button1_->setGeometry(352, 4, 73, 25);
    connect(button3_, &QPushButton::clicked, this, &MainWindow::button3Click);
    connect(button1_, &QPushButton::clicked, this, &MainWindow::button1Click);

    progressBar1_ = new QProgressBar(this);
    progressBar1_->setObjectName("ProgressBar1");
    progressBar1_->setGeometry(3, panel_->y() - 3 - 3 - 16, kClientWidth - 6, 16);
    progressBar1_->setTextVisible(false);
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);

    pageControl1_ = new QTabWidget(this);
    pageControl1_->setObjectName("PageControl1");
    pageControl1_->setGeometry(3, 3, kClientWidth - 6, progressBar1_->y() - 3 - 3 - 3);
    tabSheet1_ = new QWidget;
    tabSheet1_->setObjectName("TabSheet1");
    tabSheet2_ = new QWidget;
    tabSheet2_->setObjectName("TabSheet2");
    pageControl1_->addTab(tabSheet1_, "Configurações");
    pageControl1_->addTab(tabSheet2_, "Logs");
    pageControl1_->setCurrentWidget(tabSheet1_);

    QWidget* page = tabSheet1_;
    int labelNumber = 0;
    const auto label = [&](const QString& caption, int fieldTop) {
        auto* l = new QLabel(caption, page);
        l->setObjectName(QString("Label%1").arg(++labelNumber));
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(0, fieldTop, 72, 21);
    };
    const auto caption = [&](const QString& text, int x, int y) {
        auto* l = new QLabel(text, page);
        l->setObjectName(QString("Label%1").arg(++labelNumber));
        l->move(x, y);
        l->adjustSize();
    };
    const auto numeric = [&](const char* name, int x, int y, int w) {
        auto* e = new QSpinBox(page);
        e->setObjectName(name);
        e->setRange(INT_MIN, INT_MAX);
        e->setButtonSymbols(QAbstractSpinBox::NoButtons);
        e->setGeometry(x, y, w, 21);
        return e;
    };
    const auto edit = [&](const char* name, int x, int y, int w) {
        auto* e = new QLineEdit(page);
        e->setObjectName(name);
        e->setGeometry(x, y, w, 21);
        return e;
    };
    const auto lowerCase = [](QLineEdit* e) { e->setValidator(new LowerCaseValidator(e)); };
    const auto password = [](QLineEdit* e) {
        e->setEchoMode(QLineEdit::Password);
        e->setStyleSheet("lineedit-password-character: 42");  // "*"
    };
    const auto memo = [&](const char* name, int x, int y, int w, int h) {
        auto* m = new QPlainTextEdit(page);
        m->setObjectName(name);
        m->setGeometry(x, y, w, h);
        m->setTabChangesFocus(true);
        m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        return m;
    };

    label("Empresa:", 21);
    empresa_ = numeric("empresa", 78, 21, 63);
    label("Usuário", 45);
    usuario_ = numeric("usuario", 78, 45, 65);
    label("Banco:", 69);
    banco_ = edit("banco", 78, 69, 119);
    label("Host:", 93);
    host_ = edit("host", 78, 93, 119);
    label("Porta", 117);
    porta_ = edit("porta", 78, 117, 119);
    label("Usuario:", 141);
    edit1_ = edit("Edit1", 78, 141, 119);
    lowerCase(edit1_);
    label("Senha:", 165);
    // Database passwords are case-sensitive: the field keeps what is typed.
    senha_ = edit("senha", 78, 165, 119);
    password(senha_);
    label("Data base:", 189);
    dateEdit1_ = new QDateEdit(page);
    dateEdit1_->setObjectName("DateEdit1");
    dateEdit1_->setCalendarPopup(true);
    dateEdit1_->setGeometry(78, 189, 120, 21);

    caption("Configuração Email", 79, 215);
    label("Host:", 233);
    hostemail_ = edit("hostemail", 78, 233, 121);
    label("Porta", 257);
    portaemail_ = edit("portaemail", 78, 257, 121);
    label("Usuario:", 281);
    usuarioemail_ = edit("usuarioemail", 78, 281, 121);
    lowerCase(usuarioemail_);
    label("Senha:", 305);
    senhaemail_ = edit("senhaemail", 78, 305, 121);
    password(senhaemail_);
    ssl_ = new QCheckBox("SSL", page);
    ssl_->setObjectName("ssl");
    ssl_->setGeometry(79, 332, 97, 17);
    tls_ = new QCheckBox("TLS", page);
    tls_->setObjectName("tls");
    tls_->setGeometry(131, 332, 97, 17);

    caption("Assunto email", 232, 27);
    assunto_ = memo("assunto", 232, 41, 369, 24);
    caption("Mensagem titulo", 232, 71);
    titulo_ = memo("titulo", 232, 88, 369, 93);
    caption("Mensagem rodapé", 232, 191);
    rodape_ = memo("rodape", 232, 208, 369, 93);

    // Sends one sample reminder with the settings as they stand, before a real run.
    testarEmail_ = new QPushButton("Testar e-mail", page);
    testarEmail_->setObjectName("testarEmail");
    testarEmail_->setGeometry(506, 326, 95, 25);
    connect(testarEmail_, &QPushButton::clicked, this, &MainWindow::testarEmailClick);

    // How the SMTP login proves who it is: the password, or the OAuth 2.0 sign-in.
    oauth_ = new QPushButton("OAuth 2.0…", page);
    oauth_->setObjectName("oauth");
    oauth_->setGeometry(606, 326, 82, 25);
    connect(oauth_, &QPushButton::clicked, this, &MainWindow::oauthClick);

    label17_ = new QLabel(page);
    label17_->setObjectName("Label17");
    label17_->setGeometry(240, 328, 237, 16);
    QFont bold = font();
    bold.setBold(true);
    bold.setPixelSize(13);
    label17_->setFont(bold);

    // Why the last run ended on this page: one stamped line, the detail after the cause; the
    // whole text in its tool tip when it does not fit.
    statusLine_ = new QLabel(page);
    statusLine_->setObjectName("statusLine");
    statusLine_->setGeometry(8, 353, 680, 16);
    statusLine_->setTextFormat(Qt::PlainText);

    const QWidget* order[] = {empresa_, banco_,     host_,         edit1_,      senha_,
                              porta_,   dateEdit1_, titulo_,       assunto_,    rodape_,
                              usuario_, hostemail_, usuarioemail_, portaemail_, senhaemail_,
                              ssl_,     tls_,       testarEmail_,  oauth_};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        QWidget::setTabOrder(const_cast<QWidget*>(order[i - 1]), const_cast<QWidget*>(order[i]));
    }

    auto* logsLayout = new QVBoxLayout(tabSheet2_);
    logsLayout->setContentsMargins(3, 3, 3, 3);
    mlogs_ = new QPlainTextEdit(tabSheet2_);
    mlogs_->setObjectName("mlogs");
    mlogs_->setReadOnly(true);
    mlogs_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mlogs_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mlogs_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mlogs_->setFont(
        fontOrFallback("Consolas", 11, QFontDatabase::systemFont(QFontDatabase::FixedFont)));
    logsLayout->addWidget(mlogs_);
    // The status line again under the log, which is the page a run shows: what it waits for,
    // or why it ended. Hidden while there is nothing to say.
    logsStatusLine_ = new QLabel(tabSheet2_);
    logsStatusLine_->setObjectName("logsStatusLine");
    logsStatusLine_->setTextFormat(Qt::PlainText);
    logsStatusLine_->hide();
    logsLayout->addWidget(logsStatusLine_);
    // The log follows new lines while it shows its end, also while another page is up; once
    // the operator scrolls up it stays where it is until scrolled back to the end.
    connect(mlogs_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { followLog_ = value >= mlogs_->verticalScrollBar()->maximum(); });

    // The history is read when its page comes up, with the settings as they stand then (the
    // ERP's table is reached with the fields of this window), and again on "Pesquisar".
    historyPage_ = new HistoryPage([this] { return fields(); }, history::historyFile());
    historyPage_->setObjectName("TabSheet3");
    pageControl1_->addTab(historyPage_, "Histórico");
    connect(pageControl1_, &QTabWidget::currentChanged, this, [this](int index) {
        if (pageControl1_->widget(index) == historyPage_) {
            historyPage_->pesquisarClick();
        }
    });
}

// --- event handlers ---------------------------------------------------------------------

void MainWindow::formCreate() {
    std::error_code ec;
    firstStart_ = !std::filesystem::exists(settings_.file().path(), ec) && !ec;
    try {
        auto loaded = settings_.load();
        putFields(loaded.settings);
        appendNotices(loaded.notices);
    } catch (const Error& error) {
        // The file is there but cannot be read: the fields keep the defaults, which are not
        // this office's settings, so no run starts until the program is started anew.
        loadError_ = error.what();
        putFields(Settings{});
    }
    dateEdit1_->setDate(QDate::currentDate());
    if (firstStart_) {
        examples_ = fields();
        setStatusLine(
            "Ainda não há arquivo de configurações: os campos mostram exemplos. "
            "Preencha-os; \"Disparar\" ou \"Fechar\" os grava em " +
            settings_.file().path().string() + ".");
    }
}

bool MainWindow::showsExamples() const {
    return firstStart_ && fields() == examples_;
}

bool MainWindow::saveBeforeFirstRun() {
    if (!firstStart_) {
        return true;
    }
    if (showsExamples()) {
        selectPage(Page::Configuracoes);
        setStatusLine(logTimeStamp(QDateTime::currentDateTime()) +
                      " - Os campos ainda mostram os exemplos: preencha as configurações do "
                      "banco de dados e do e-mail antes de disparar.");
        return false;
    }
    try {
        appendNotices(settings_.save(fields()));
    } catch (const std::exception& error) {
        showError(error.what());
        return false;
    }
    firstStart_ = false;
    return true;
}

void MainWindow::appendNotices(const std::vector<std::string>& notices) {
    for (const auto& notice : notices) {
        appendLog(logTimeStamp(QDateTime::currentDateTime()) + " - " + notice);
    }
}

void MainWindow::formActivate() {
    pumpEvents();
    if (firstStart_) {
        // The fields show examples, not this office's settings.
        return;
    }
    if (!fileOnly_.dispararAoAbrir) {
        appendLog(
            "Disparo ao abrir desligado (DISPARARAOABRIR=0): use \"Disparar\" para enviar "
            "os avisos.");
        return;
    }
    startRun();
}

void MainWindow::button3Click() {
    startRun();
}

void MainWindow::button1Click() {
    close();
}

void MainWindow::testarEmailClick() {
    if (testEmail_) {
        testEmail_->cancel();
        return;
    }
    if (running_) {
        return;
    }
    startTestEmail();
}

void MainWindow::startTestEmail() {
    try {
        const RunOptions options = runOptions();
        TestEmailJob job = composition::prepareTestEmail(fields(), referenceDate(), {}, options);
        const std::string server = job.settings.hostEmail + ":" + job.settings.portaEmail;
        testEmail_ = std::make_unique<TestEmailTask>(std::move(job), options);
        connect(testEmail_.get(), &TestEmailTask::finished, this, &MainWindow::testEmailDone);
        setBusy(true);
        testarEmail_->setText("Cancelar");
        setStatusLine(logTimeStamp(QDateTime::currentDateTime()) +
                      " - Testando o e-mail com o servidor " + server +
                      "; \"Cancelar\" interrompe o teste.");
        testEmail_->start();
    } catch (const std::exception& error) {
        testEmail_.reset();
        setBusy(false);
        showError(error.what());
    }
}

void MainWindow::testEmailDone() {
    if (!testEmail_) {
        return;
    }
    const TestEmailResult result = testEmail_->result();
    // The task emitted the signal being handled: it goes once control is back in the loop.
    testEmail_.release()->deleteLater();
    testarEmail_->setText("Testar e-mail");
    setBusy(false);
    const std::string outcome =
        result.sent ? "E-mail de teste enviado para " + result.recipient + "."
                    : "Falha no e-mail de teste para " + result.recipient + ": " + result.error;
    appendLog(outcome);
    if (!result.historyError.empty()) {
        appendLog("Aviso: não foi possível gravar o histórico. " + result.historyError);
    }
    // On one line: the server's reply may have several.
    const std::string stamp = logTimeStamp(QDateTime::currentDateTime());
    setStatusLine(
        result.sent
            ? composition::statusLine(stamp, outcome, {})
            : composition::statusLine(
                  stamp, "Falha no e-mail de teste para " + result.recipient + ".", result.error));
    if (!result.cancelled) {
        showTestEmailResult(result);
    }
}

void MainWindow::stopTestEmail() {
    if (!testEmail_) {
        return;
    }
    // Cancels and waits; the result is dropped with the task.
    testEmail_.reset();
    testarEmail_->setText("Testar e-mail");
    setBusy(false);
}

void MainWindow::setBusy(bool busy) {
    running_ = busy;
    button3_->setEnabled(!busy);
}

void MainWindow::showTestEmailResult(const TestEmailResult& result) {
    const std::string note = std::string("\n\nO teste usa dados de exemplo e o nome fantasia \"") +
                             composition::kSampleFantasia +
                             "\"; o disparo real usa o da tabela parametros.";
    PlainMessageBox box(
        result.sent ? QMessageBox::Information : QMessageBox::Warning, "Testar e-mail",
        q((result.sent
               ? "E-mail de teste enviado para " + result.recipient + "."
               : "Falha no e-mail de teste para " + result.recipient + ": " + result.error) +
          note),
        QMessageBox::Ok, this);
    std::string dialogue;
    for (const std::string& line : result.dialogue) {
        dialogue += line + "\n";
    }
    box.setDetailedText(q(dialogue));
    box.exec();
}

void MainWindow::formClose() {
    // Examples the operator never touched are not this office's settings: nothing is written.
    if (showsExamples()) {
        return;
    }
    const auto notices = settings_.save(fields());
    appendNotices(notices);
    // The log goes with the window: a notice raised now is shown before it closes.
    if (!notices.empty()) {
        std::string text;
        for (const auto& notice : notices) {
            text += (text.empty() ? "" : "\n") + notice;
        }
        PlainMessageBox box(QMessageBox::Warning, QString(), q(text), QMessageBox::Ok, this);
        box.exec();
    }
}

bool MainWindow::leaveWithoutSaving(const std::string& message) {
    PlainMessageBox box(QMessageBox::Critical, QString(),
                        q(message + "\n\nFechar sem gravar as configurações?"),
                        QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText("Sim");
    box.button(QMessageBox::No)->setText("Não");
    return box.exec() == QMessageBox::Yes;
}

bool MainWindow::event(QEvent* e) {
    // Only the first activation starts a run: a closed message box hands the focus back
    // without starting another.
    if (e->type() == QEvent::WindowActivate && !activated_) {
        activated_ = true;
        QMetaObject::invokeMethod(this, &MainWindow::formActivate, Qt::QueuedConnection);
    }
    return QWidget::event(e);
}

bool MainWindow::stopRunAndClose() {
    PlainMessageBox box(
        QMessageBox::Question, QString(),
        q("Um disparo de avisos está em andamento.\n\nInterromper o disparo e fechar? O aviso em "
          "andamento termina antes (o que o servidor de e-mail aceitou fica marcado) e os demais "
          "ficam para o próximo disparo."),
        QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText("Sim");
    box.button(QMessageBox::No)->setText("Não");
    return box.exec() == QMessageBox::Yes;
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (run_) {
        // The window closes once the run ended; a second "Fechar" cuts the dialogue short.
        e->ignore();
        if (closeAfterRun_) {
            run_->interrupt();
        } else if (run_ && stopRunAndClose()) {
            closeAfterRun_ = true;
            if (run_) {
                run_->stop();
                setStatusLine(logTimeStamp(QDateTime::currentDateTime()) +
                              " - Encerrando o disparo: o aviso em andamento termina, os demais "
                              "ficam para o próximo disparo.");
            }
        }
        if (run_ || !closeAfterRun_) {
            return;
        }
        // The run ended while the question was open: the window closes now.
    }
    // The operator is leaving: a test e-mail still waiting for its server ends now.
    stopTestEmail();
    try {
        formClose();
        e->accept();
    } catch (const std::exception& error) {
        // The window has no other way out: the operator may leave without saving.
        if (leaveWithoutSaving(error.what())) {
            e->accept();
        } else {
            e->ignore();
        }
    }
}

void MainWindow::startRun() {
    // A press of "Disparar" handled while a run pumps events is ignored.
    if (running_) {
        return;
    }
    if (loadError_) {
        showError(*loadError_);
        return;
    }
    if (!saveBeforeFirstRun()) {
        return;
    }
    setBusy(true);
    testarEmail_->setEnabled(false);
    clearRunState();
    try {
        dispararAvisos();
    } catch (const SilentAbort&) {
    } catch (const std::exception& error) {
        showError(error.what());
    }
    setBusy(false);
    testarEmail_->setEnabled(true);
    if (closeAfterRun_) {
        closeAfterRun_ = false;
        close();
    }
}

void MainWindow::clearRunState() {
    label17_->clear();
    setProgressMaximum(0);
    setStatusLine({});
}

RunOptions MainWindow::runOptions() const {
    RunOptions options;
    // The window's events are handled at the run's fixed points, and while it waits.
    options.pump = [] { pumpEvents(); };
    const CredentialStore& credentials = settings_.credentials();
    options.tokenStore = [&credentials,
                          lockFile = std::filesystem::path(settings_.file().path().string() +
                                                           ".oauth2.lock")](const Settings& s) {
        return composition::credentialTokenStore(credentials, s, lockFile);
    };
    const Settings current = fields();
    if (current.usesOAuth2()) {
        const CredentialStore::ReadResult secret =
            credentials.read(composition::clientSecretKey(current));
        if (secret.status == CredentialStore::Status::Ok) {
            options.clientSecret = secret.secret;
        }
    }
    return options;
}

void MainWindow::oauthClick() {
    OAuthDialog dialog(fields(), runOptions().tokenStore, settings_.credentials(), this);
    if (dialog.exec() == QDialog::Accepted) {
        const Settings chosen = dialog.settings();
        fileOnly_.autenticacao = chosen.autenticacao;
        fileOnly_.oauth2 = chosen.oauth2;
    }
}

void MainWindow::dispararAvisos() {
    run_ = std::make_unique<RunTask>(*this, *this, fields(), referenceDate(), runOptions());
    QEventLoop loop;
    connect(run_.get(), &RunTask::finished, &loop, &QEventLoop::quit);
    run_->start();
    loop.exec();
    const std::unique_ptr<RunTask> ended = std::move(run_);
    if (ended->error()) {
        throw Error(*ended->error());
    }
}

void MainWindow::showError(const std::string& message) {
    PlainMessageBox box(QMessageBox::Critical, QString(), q(message), QMessageBox::Ok, this);
    box.exec();
}

// --- fields -----------------------------------------------------------------------------

QWidget* MainWindow::settingsField(const config::SettingKey& key) const {
    if (key.field.empty()) {
        return nullptr;
    }
    return tabSheet1_->findChild<QWidget*>(
        QString::fromUtf8(key.field.data(), static_cast<qsizetype>(key.field.size())));
}

void MainWindow::putFields(const Settings& v) {
    fileOnly_ = v;
    for (const config::SettingKey& key : config::settingKeys()) {
        QWidget* field = settingsField(key);
        if (auto* number = qobject_cast<QSpinBox*>(field)) {
            number->setValue(config::valueOf<int>(key, v));
        } else if (auto* check = qobject_cast<QCheckBox*>(field)) {
            check->setChecked(config::valueOf<bool>(key, v));
        } else if (auto* line = qobject_cast<QLineEdit*>(field)) {
            line->setText(q(config::valueOf<std::string>(key, v)));
        } else if (auto* memo = qobject_cast<QPlainTextEdit*>(field)) {
            memo->setPlainText(q(config::valueOf<std::string>(key, v)));
        }
    }
}

Settings MainWindow::fields() const {
    // What the window has no field for stays as loaded (or as "OAuth 2.0…" chose).
    Settings v = fileOnly_;
    for (const config::SettingKey& key : config::settingKeys()) {
        const QWidget* field = settingsField(key);
        if (const auto* number = qobject_cast<const QSpinBox*>(field)) {
            config::valueOf<int>(key, v) = number->value();
        } else if (const auto* check = qobject_cast<const QCheckBox*>(field)) {
            config::valueOf<bool>(key, v) = check->isChecked();
        } else if (const auto* line = qobject_cast<const QLineEdit*>(field)) {
            config::valueOf<std::string>(key, v) = s(line->text());
        } else if (const auto* memo = qobject_cast<const QPlainTextEdit*>(field)) {
            config::valueOf<std::string>(key, v) = s(memo->toPlainText());
        }
    }
    return v;
}

std::chrono::year_month_day MainWindow::referenceDate() const {
    const QDate d = dateEdit1_->date();
    return std::chrono::year_month_day{std::chrono::year{d.year()},
                                       std::chrono::month{static_cast<unsigned>(d.month())},
                                       std::chrono::day{static_cast<unsigned>(d.day())}};
}

// --- screen -----------------------------------------------------------------------------

void MainWindow::selectPage(Page p) {
    pageControl1_->setCurrentWidget(p == Page::Configuracoes ? tabSheet1_ : tabSheet2_);
}

void MainWindow::setProgressMaximum(int maximum) {
    // A range of 0..0 draws as a busy indicator that never stops; with nothing to send the bar
    // stays idle and empty.
    if (maximum <= 0) {
        progressBar1_->setRange(0, 1);
        progressBar1_->setValue(0);
        return;
    }
    progressBar1_->setRange(0, maximum);
}

void MainWindow::setProgressPosition(int position) {
    progressBar1_->setValue(position);
}

void MainWindow::setCounterLabel(const std::string& caption) {
    label17_->setText(q(caption));
}

void MainWindow::appendLog(const std::string& line) {
    QString text = q(line);
    text.replace("\r\n", "\n");
    const bool follow = followLog_;
    mlogs_->appendPlainText(text);
    if (follow) {
        QScrollBar* bar = mlogs_->verticalScrollBar();
        bar->setValue(bar->maximum());
        followLog_ = true;
    }
}

void MainWindow::setStatusLine(const std::string& line) {
    statusText_ = q(line);
    const QString shown =
        statusLine_->fontMetrics().elidedText(statusText_, Qt::ElideRight, statusLine_->width());
    for (QLabel* label : {statusLine_, logsStatusLine_}) {
        label->setText(shown);
        label->setToolTip(statusText_);
    }
    logsStatusLine_->setVisible(!statusText_.isEmpty());
}

void MainWindow::showMessage(const std::string& text) {
    PlainMessageBox box(QMessageBox::NoIcon, QString(), q(text), QMessageBox::Ok, this);
    box.exec();
}

void MainWindow::pumpEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace lembrix::window
