#pragma once

// The page "Histórico" of the main window: a range of days (the last 30 by default), a search
// by customer, e-mail or document number with "Pesquisar", one row per attempt (more as the
// table scrolls down, or on "Mais"), the details of the selected row, and "Exportar CSV". With
// the history off, or one that cannot be opened, the page says so instead. What it shows comes
// from its HistoryBrowser; the handlers only pass the fields on.

#include <QWidget>
#include <filesystem>
#include <functional>

#include "config/settings.h"
#include "window/historybrowser.h"

class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;
class QTableView;

namespace lembrix::window {

class HistoryPage : public QWidget {
    Q_OBJECT

  public:
    // `settings`: the window's settings as they stand, read at every search; `file`: where the
    // embedded history lives.
    HistoryPage(std::function<config::Settings()> settings, const std::filesystem::path& file,
                QWidget* parent = nullptr);

    [[nodiscard]] HistoryBrowser& browser() { return browser_; }
    // The filter of the fields as they stand.
    [[nodiscard]] history::Filter filter() const;

  public slots:
    // Searches with the fields as they stand (also when the page comes up).
    void pesquisarClick();
    void maisClick();
    void exportarClick();

  private:
    void showState();
    void showDetails();

    std::function<config::Settings()> settings_;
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
