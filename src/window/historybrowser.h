#pragma once

// The history as the page "Histórico" browses it, apart from the page's widgets: the table
// model of its view and the operations behind its buttons. The history of the window's settings
// is opened when first searched (and again when those settings name another one, or the last
// attempt failed); a search counts its rows and loads one window of them, newest first, and
// further windows as the view scrolls down or on "Mais": never the whole table. Errors become
// the page's texts; none leaves a slot as an exception, except the export's.

#include <QAbstractTableModel>
#include <QLocale>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "history/csv.h"
#include "history/entry.h"
#include "history/store.h"

namespace lembrix::window {

class HistoryBrowser : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { DataHora, Resultado, Cliente, Email, Documentos, Assunto, kColumnCount };

    enum class State {
        NotOpened,  // nothing searched yet
        Off,        // HISTORICO=0
        Failed,     // the history could not be opened: notice() says why
        Open,
    };

    static constexpr int kWindow = 200;

    // `file`: where the embedded history lives; `window`: the rows a search or "Mais" loads;
    // `locale`: how the details show amounts.
    explicit HistoryBrowser(std::filesystem::path file, int window = kWindow,
                            QLocale locale = QLocale::system(), QObject* parent = nullptr);
    ~HistoryBrowser() override;

    // The rows of `filter` in the history of `settings`: their count and the first window.
    // False when the history is off, cannot be opened or cannot be read (state(), notice() and
    // status() say which).
    bool search(const config::Settings& settings, const history::Filter& filter);
    // The next window of the last search's rows; false when there was none or it failed.
    bool loadMore();
    [[nodiscard]] bool hasMore() const;

    [[nodiscard]] State state() const { return state_; }
    // Why the page shows no rows at all: the history is off, or its error.
    [[nodiscard]] const std::string& notice() const { return notice_; }
    // The line under the table: how many rows there are and how many are shown, or the error of
    // the last query.
    [[nodiscard]] const std::string& status() const { return status_; }
    // The rows of the last search, and those loaded.
    [[nodiscard]] int total() const { return total_; }
    [[nodiscard]] int loaded() const { return static_cast<int>(rows_.size()); }
    [[nodiscard]] const history::Filter& filter() const { return filter_; }

    // The loaded row `row`; nullptr outside them.
    [[nodiscard]] const history::Entry* entry(int row) const;
    // Everything a row keeps, for the details box: after a line with its time, result and
    // customer, the recipients, the Message-ID, the server's reply, the failure's scope and
    // reason, the documents, the ERP's e-mail text, the subject, the station and the run. Empty
    // outside the loaded rows.
    [[nodiscard]] std::string details(int row) const;

    // Every row of the last search (not only those loaded) into a CSV file at `path`, created
    // readable by its owner only; how many rows, which status() then names. Throws
    // lembrix::Error with the reason, and leaves no partial file behind.
    int exportCsv(const std::filesystem::path& path,
                  history::CsvLayout layout = history::CsvLayout::PerAttempt);
    // An export made elsewhere (historyexport.h) ended: the status line names its rows, or
    // says it was cancelled.
    void exported(int rows, const std::filesystem::path& path);
    void exportCancelled();
    // The settings the open history belongs to; none when none is open.
    [[nodiscard]] const std::optional<config::Settings>& openedFor() const { return openedFor_; }
    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

    // QAbstractTableModel
    [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role) const override;
    [[nodiscard]] bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  signals:
    // The rows, the state or the status changed.
    void changed();

  private:
    // Opens the history of `settings` unless the one open is already theirs.
    bool open(const config::Settings& settings);
    // A query failed: the store is dropped, so that the next search opens it anew.
    void queryFailed(const std::string& error);
    void updateStatus();

    std::filesystem::path file_;
    int window_;
    QLocale locale_;
    std::unique_ptr<history::Store> store_;
    // The settings the open store (or the last attempt) belongs to.
    std::optional<config::Settings> openedFor_;
    State state_ = State::NotOpened;
    std::string notice_;
    std::string status_;
    history::Filter filter_;
    int total_ = 0;
    // A window that could not be loaded stops the view from asking again until the next search.
    bool stalled_ = false;
    std::vector<history::Entry> rows_;
};

// The rows of `filter` in `store` into a CSV file at `path`, created readable by its owner only;
// `each` is called with the count of attempts written so far and stops the export by returning
// false. How many attempts were written, or none when stopped. Throws lembrix::Error with the
// reason; a stopped or failed export leaves no file behind.
[[nodiscard]] std::optional<int> writeHistoryCsv(history::Store& store,
                                                 const history::Filter& filter,
                                                 const std::filesystem::path& path,
                                                 history::CsvLayout layout,
                                                 const std::function<bool(int)>& each = {});

// A row's time as the page and the export show it, in local time: "dd/mm/yyyy hh:mm:ss".
[[nodiscard]] std::string historyTimeText(const QDateTime& at);
// The documents as the table shows them: "101/1, 104/3".
[[nodiscard]] std::string documentsShortText(const std::vector<history::Document>& documents);

}  // namespace lembrix::window
