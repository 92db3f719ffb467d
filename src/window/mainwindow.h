#pragma once

// The main window: every setting of the dispatch on the page "Configurações", the run's log on
// the page "Logs", what was sent to whom on the page "Histórico" (historypage.h), the buttons
// "Disparar" and "Fechar", and "Testar e-mail" on the settings page. It loads the settings when
// created, starts the reminder run when first activated (unless DISPARARAOABRIR is 0) and on
// "Disparar", and saves the settings when it closes.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition/reminderrun.h"
#include "composition/screen.h"
#include "composition/testemail.h"
#include "config/settingskeys.h"
#include "config/settingsstore.h"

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

namespace lembrix::window {

class HistoryPage;
class RunTask;
class TestEmailTask;

class MainWindow : public QWidget, public composition::Screen {
    Q_OBJECT

  public:
    static constexpr int kClientWidth = 702;
    static constexpr int kClientHeight = 465;

    explicit MainWindow(config::SettingsStore settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the window and asks for the focus. A bare X server without a window manager gives
    // a new window no focus of its own accord, and without it the first activation, which
    // starts the start-up run, would never come.
    void showAndActivate();

    // The settings as the fields show them (and those the window has no field for, as
    // loaded), and the reference date ("Data base:"): read once when a run or a test starts.
    [[nodiscard]] config::Settings fields() const;
    [[nodiscard]] std::chrono::year_month_day referenceDate() const;
    // Handles every pending event (input, painting, deferred deletions) and returns; event
    // handlers, a button's among them, may run inside the call.
    static void pumpEvents();

    // composition::Screen
    void selectPage(composition::Page page) override;
    void setProgressMaximum(int maximum) override;
    void setProgressPosition(int position) override;
    void setCounterLabel(const std::string& caption) override;
    void appendLog(const std::string& line) override;
    void setStatusLine(const std::string& line) override;
    void showMessage(const std::string& text) override;

    // A run or a test e-mail is in progress.
    [[nodiscard]] bool runInProgress() const { return running_; }
    [[nodiscard]] bool testEmailInProgress() const { return testEmail_ != nullptr; }
    // The whole status line of the page "Configurações" (the label may show it shortened).
    [[nodiscard]] const QString& statusLine() const { return statusText_; }

  public slots:
    void button3Click();  // "Disparar"
    void button1Click();  // "Fechar"
    // "Testar e-mail", or "Cancelar" while a test e-mail is in progress.
    void testarEmailClick();
    void oauthClick();

  protected:
    // The reminder run, on a thread of its own (runtask.h); returns once it ended, the window
    // handling its events meanwhile.
    virtual void dispararAvisos();
    // The test e-mail's outcome: the result with its cause, the dialogue as details.
    virtual void showTestEmailResult(const composition::TestEmailResult& result);
    // The options of this window's runs and test e-mails: the OAuth 2.0 authorization in the
    // credential store, its refresh lock beside the settings file.
    [[nodiscard]] composition::RunOptions runOptions() const;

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
    void putFields(const config::Settings& settings);
    // The field of the page "Configurações" that shows this setting; none when it has none.
    [[nodiscard]] QWidget* settingsField(const config::SettingKey& key) const;
    // Credential-store notices as log lines, stamped like every other line.
    void appendNotices(const std::vector<std::string>& notices);
    // After a save that failed: asks whether to close anyway.
    [[nodiscard]] bool leaveWithoutSaving(const std::string& message);
    // "Fechar" during a run: asks whether to stop it and close.
    [[nodiscard]] bool stopRunAndClose();
    // Without a settings file, the fields still show the examples they started with.
    [[nodiscard]] bool showsExamples() const;
    // Without a settings file, a run starts only once the fields were changed and saved; false
    // when no run may start (the status line says why).
    [[nodiscard]] bool saveBeforeFirstRun();
    // The default error box of an event handler: the error's message; the window stays open.
    void showError(const std::string& message);

    config::SettingsStore settings_;
    // The settings the window has no field for, kept as loaded so that a save keeps them.
    config::Settings fileOnly_;
    // Why the settings file could not be read; no run starts while it is set.
    std::optional<std::string> loadError_;
    bool activated_ = false;
    // No settings file when the window opened, and none saved since: the fields showed
    // `examples_`.
    bool firstStart_ = false;
    config::Settings examples_;
    // The log shows its end, and goes on showing it as lines come.
    bool followLog_ = true;
    bool running_ = false;
    std::unique_ptr<TestEmailTask> testEmail_;
    // The run in progress on its thread; none between runs.
    std::unique_ptr<RunTask> run_;
    // "Fechar" was confirmed during the run: the window closes once it ended.
    bool closeAfterRun_ = false;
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
    QLabel* logsStatusLine_ = nullptr;
    QPlainTextEdit* mlogs_ = nullptr;
    HistoryPage* historyPage_ = nullptr;
};

}  // namespace lembrix::window
