#pragma once

// "Exportar CSV" on a thread of its own, so that the window keeps answering while a large
// history is written: the history of the settings is opened anew on that thread (the ERP's
// table over a connection of its own), every row of the search goes to the file, and the
// window reads how far it got. cancel() stops it after the row being written, and the file
// goes with it.

#include <QObject>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"
#include "history/csv.h"
#include "history/entry.h"

class QThread;

namespace lembrix::window {

class HistoryExport : public QObject {
    Q_OBJECT

  public:
    HistoryExport(config::Settings settings, std::filesystem::path historyFile,
                  history::Filter filter, std::filesystem::path target, history::CsvLayout layout);
    // Cancels an export still on its way and waits for its thread.
    ~HistoryExport() override;
    HistoryExport(const HistoryExport&) = delete;
    HistoryExport& operator=(const HistoryExport&) = delete;

    void start();
    // From the window's thread; finished() follows, with no file left behind.
    void cancel() { cancel_.store(true); }
    // The attempts written so far.
    [[nodiscard]] int written() const { return written_.load(); }
    [[nodiscard]] const std::filesystem::path& target() const { return target_; }

    // Once finished(): how it ended.
    [[nodiscard]] bool cancelled() const { return cancelled_; }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    [[nodiscard]] int rows() const { return rows_; }

  signals:
    void finished();

  private:
    config::Settings settings_;
    std::filesystem::path historyFile_;
    history::Filter filter_;
    std::filesystem::path target_;
    history::CsvLayout layout_;
    std::atomic<bool> cancel_{false};
    std::atomic<int> written_{0};
    bool cancelled_ = false;
    std::optional<std::string> error_;
    int rows_ = 0;
    std::unique_ptr<QThread> thread_;
};

}  // namespace lembrix::window
