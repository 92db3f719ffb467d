#pragma once

// The main window: every setting of the dispatch on the page "Configurações", the run's log on
// the page "Logs", what was sent to whom on the page "Histórico" (historypage.h), the buttons
// "Disparar" and "Fechar", and "Testar e-mail" on the settings page. It loads the settings when created, starts the reminder run when first activated
// (unless DISPARARAOABRIR is 0) and on "Disparar", and saves the settings when it closes.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/erpdatabase.h"
#include "app/reminderrun.h"
#include "app/screen.h"
#include "app/settingsstore.h"

class QCheckBox;
class QDateEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace lembrix::app {

class HistoryPage;
class TestEmailTask;

class MainWindow : public QWidget, public Screen {
    Q_OBJECT

  public:
    static constexpr int kClientWidth = 702;
    static constexpr int kClientHeight = 465;

    explicit MainWindow(SettingsStore settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the window and asks for the focus. A bare X server without a window manager gives
    // a new window no focus of its own accord, and without it the first activation, which
    // starts the start-up run, would never come.
    void showAndActivate();

    // Screen
    [[nodiscard]] Settings fields() const override;
    [[nodiscard]] std::chrono::year_month_day referenceDate() const override;
    void selectPage(Page page) override;
    void setProgressMaximum(int maximum) override;
    void setProgressPosition(int position) override;
    void setCounterLabel(const std::string& caption) override;
    void appendLog(const std::string& line) override;
    void setStatusLine(const std::string& line) override;
    void showMessage(const std::string& text) override;
    void pumpEvents() override;

    // A run or a test e-mail is in progress.
    [[nodiscard]] bool runInProgress() const { return running_; }
    [[nodiscard]] bool testEmailInProgress() const { return testEmail_ != nullptr; }
    // The whole status line of the page "Configurações" (the label may show it shortened).
    [[nodiscard]] const QString& statusLine() const { return statusText_; }

    // The connection to the ERP database, kept for the program's life.
    [[nodiscard]] ErpDatabase& database() { return database_; }

  public slots:
    void button3Click();  // "Disparar"
    void button1Click();  // "Fechar"
    // "Testar e-mail", or "Cancelar" while a test e-mail is in progress.
    void testarEmailClick();
    void oauthClick();

  protected:
    // The reminder run.
    virtual void dispararAvisos();
    // The test e-mail's outcome: the result with its cause, the dialogue as details.
    virtual void showTestEmailResult(const TestEmailResult& result);
    // The options of this window's runs and test e-mails: the OAuth 2.0 authorization in the
    // credential store, its refresh lock beside the settings file.
    [[nodiscard]] RunOptions runOptions() const;

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildControls();
    void formCreate();
    void formActivate();
    void formClose();
    void startRun();
    // What a run shows of itself, cleared as a run starts: the counter, the bar, the status.
    void clearRunState();
    void startTestEmail();
    void testEmailDone();
    // Ends a test e-mail in progress at once, without its result box (the window is closing).
    void stopTestEmail();
    // Busy with a run or a test e-mail: "Disparar" is disabled meanwhile.
    void setBusy(bool busy);
    void putFields(const Settings& settings);
    // Credential-store notices as log lines, stamped like every other line.
    void appendNotices(const std::vector<std::string>& notices);
    // After a save that failed: asks whether to close anyway.
    [[nodiscard]] bool leaveWithoutSaving(const std::string& message);
    // The default error box of an event handler: the error's message; the window stays open.
    void showError(const std::string& message);

    SettingsStore settings_;
    // The settings the window has no field for, kept as loaded so that a save keeps them.
    Settings fileOnly_;
    ErpDatabase database_;
    // Why the settings file could not be read; no run starts while it is set.
    std::optional<std::string> loadError_;
    bool activated_ = false;
    bool running_ = false;
    std::unique_ptr<TestEmailTask> testEmail_;
    QString statusText_;

    QFrame* panel_ = nullptr;
    QPushButton* button3_ = nullptr;
    QPushButton* button1_ = nullptr;
    QPushButton* testarEmail_ = nullptr;
    QPushButton* oauth_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QTabWidget* pageControl1_ = nullptr;
    QWidget* tabSheet1_ = nullptr;
    QWidget* tabSheet2_ = nullptr;
    QSpinBox* empresa_ = nullptr;
    QSpinBox* usuario_ = nullptr;
    QLineEdit* banco_ = nullptr;
    QLineEdit* host_ = nullptr;
    QLineEdit* porta_ = nullptr;
    QLineEdit* edit1_ = nullptr;
    QLineEdit* senha_ = nullptr;
    QDateEdit* dateEdit1_ = nullptr;
    QLineEdit* hostemail_ = nullptr;
    QLineEdit* portaemail_ = nullptr;
    QLineEdit* usuarioemail_ = nullptr;
    QLineEdit* senhaemail_ = nullptr;
    QCheckBox* ssl_ = nullptr;
    QCheckBox* tls_ = nullptr;
    QPlainTextEdit* assunto_ = nullptr;
    QPlainTextEdit* titulo_ = nullptr;
    QPlainTextEdit* rodape_ = nullptr;
    QLabel* label17_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QPlainTextEdit* mlogs_ = nullptr;
    HistoryPage* historyPage_ = nullptr;
};

}  // namespace lembrix::app
