#pragma once

// The page "Histórico" of the main window: a range of days (the last 30 by default), a search
// by customer, e-mail or document number with "Pesquisar", one row per attempt (more as the
// table scrolls down, or on "Mais"), the details of the selected row, and "Exportar CSV". With
// the history off, or one that cannot be opened, the page says so instead. What it shows comes
// from its HistoryBrowser; the handlers only pass the fields on.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>

#include "config/settings.h"
#include "window/historybrowser.h"
#include "window/historyexport.h"

class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;
class QStackedLayout;
class QTableView;
class QTimer;

namespace lembrix::window {

class HistoryPage : public QWidget {
    Q_OBJECT

  public:
    // `settings`: the window's settings as they stand, read at every search; `file`: where the
    // embedded history lives.
    // `ownWindow`: the page is the whole of a window of its own (historyWindow()), without
    // the button that opens one.
    HistoryPage(std::function<config::Settings()> settings, const std::filesystem::path& file,
                QWidget* parent = nullptr, bool ownWindow = false);
    ~HistoryPage() override;

    // The page in a resizable window of its own, where the customer and e-mail columns show
    // whole: made by "Abrir em janela", none before.
    [[nodiscard]] QWidget* historyWindow() const { return window_; }
    // The export in progress, none when none is.
    [[nodiscard]] HistoryExport* runningExport() const { return export_.get(); }
    // Exports every row of the last search to `path` on a thread of its own, with a progress
    // dialog whose "Cancelar" stops it.
    void startExport(const std::filesystem::path& path, history::CsvLayout layout);

    [[nodiscard]] HistoryBrowser& browser() { return browser_; }
    // The filter of the fields as they stand.
    [[nodiscard]] history::Filter filter() const;

  public slots:
    // Searches with the fields as they stand (also when the page comes up).
    void pesquisarClick();
    void maisClick();
    void exportarClick();
    void janelaClick();

  private:
    void showState();
    void showDetails();
    void exportDone();

    std::function<config::Settings()> settings_;
    std::filesystem::path file_;
    bool ownWindow_;
    std::unique_ptr<HistoryExport> export_;
    QProgressDialog* progress_ = nullptr;
    QTimer* progressTimer_ = nullptr;
    QWidget* window_ = nullptr;
    QPushButton* janela_ = nullptr;
    HistoryBrowser browser_;

    QStackedLayout* stack_ = nullptr;
    QWidget* browsing_ = nullptr;
    QLabel* aviso_ = nullptr;
    QDateEdit* de_ = nullptr;
    QDateEdit* ate_ = nullptr;
    QLineEdit* busca_ = nullptr;
    QPushButton* pesquisar_ = nullptr;
    QTableView* tabela_ = nullptr;
    QPlainTextEdit* detalhes_ = nullptr;
    QLabel* situacao_ = nullptr;
    QPushButton* mais_ = nullptr;
    QPushButton* exportar_ = nullptr;
};

}  // namespace lembrix::window
