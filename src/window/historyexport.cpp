/*
 * Runs the CSV export of a search on a worker thread. start() spawns a QThread that opens the
 * history from its copied settings, hands every row to writeHistoryCsv, and leaves the outcome in
 * cancelled_, rows_ or error_. The window reads these once finished() reaches it through the event
 * loop.
 */
#include "window/historyexport.h"

#include <QThread>
#include <exception>
#include <utility>

#include "composition/historyrecorder.h"
#include "window/historybrowser.h"

namespace lembrix::window {

HistoryExport::HistoryExport(config::Settings settings, std::filesystem::path historyFile,
                             history::Filter filter, std::filesystem::path target,
                             history::CsvLayout layout)
    : settings_(std::move(settings)),
      historyFile_(std::move(historyFile)),
      filter_(std::move(filter)),
      target_(std::move(target)),
      layout_(layout) {}

HistoryExport::~HistoryExport() {
    if (thread_) {
        cancel();
        // Waiting keeps the thread body, which writes this object's members, from running on after
        // they are destroyed.
        thread_->wait();
    }
}

void HistoryExport::start() {
    if (thread_) {
        return;
    }
    // The thread touches only its own copies and the results, which the window reads after
    // finished().
    thread_.reset(QThread::create([this] {
        try {
            const std::unique_ptr<history::Store> store =
                composition::openHistory(settings_, historyFile_);
            if (!store) {
                error_ = "O histórico está desligado (HISTORICO=0 no ERP.INI).";
                return;
            }
            const std::optional<int> rows =
                writeHistoryCsv(*store, filter_, target_, layout_, [this](int written) {
                    written_.store(written);
                    return !cancel_.load();
                });
            // writeHistoryCsv returns no count when its callback stopped it, so an empty result
            // means cancelled and rows_ stays 0.
            cancelled_ = !rows.has_value();
            rows_ = rows.value_or(0);
        } catch (const std::exception& failure) {
            error_ = failure.what();
        }
    }));
    connect(thread_.get(), &QThread::finished, this, &HistoryExport::finished,
            Qt::QueuedConnection);
    thread_->start();
}

}  // namespace lembrix::window
