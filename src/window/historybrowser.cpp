/*
 * Presents the send history as a Qt table model filled one window of rows at a time. open() keeps
 * one history store per set of settings, search() resets the rows to a filter's first window and
 * total count, and loadMore(), driven by the view through canFetchMore/fetchMore, appends further
 * windows. A failed query drops the store and stalls loading until the next search reopens it.
 * writeHistoryCsv writes a filter's rows to an owner-only file and removes it on failure or
 * cancel.
 */
#include "window/historybrowser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBrush>
#include <QColor>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "composition/historyrecorder.h"
#include "history/csv.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::window {

using config::Settings;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// What the history of a set of settings depends on; any change opens it anew.
bool sameHistory(const Settings& a, const Settings& b) {
    return a.historico == b.historico && a.host == b.host && a.porta == b.porta &&
           a.banco == b.banco && a.usuarioBanco == b.usuarioBanco && a.senhaBanco == b.senhaBanco;
}

// "1 envio", "1.234 envios".
std::string envios(int count, const QLocale& locale) {
    // locale_ groups the digits; only a count of exactly 1 takes the singular, so 0 reads "0
    // envios".
    return locale.toString(count).toStdString() + (count == 1 ? " envio" : " envios");
}

// A new file, or one emptied, readable by its owner only: it holds customer data.
void createPrivate(const std::filesystem::path& path) {
    // O_TRUNC empties an existing file instead of failing; O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error("Não foi possível criar o arquivo " + path.string() + ": " +
                    std::strerror(errno));
    }
    // A file that was there keeps its mode through O_TRUNC: narrow it as well.
    const int narrowed = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    ::close(fd);
    if (narrowed != 0) {
        throw Error("Não foi possível restringir o arquivo " + path.string() + ": " +
                    std::strerror(narrowed));
    }
}

}  // namespace

std::string historyTimeText(const QDateTime& at) {
    return at.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")).toStdString();
}

std::string documentsShortText(const std::vector<history::Document>& documents) {
    std::string text;
    for (const history::Document& d : documents) {
        // Example: documents 10/1 and 10/2 give "10/1, 10/2"; no documents give an empty text.
        text +=
            (text.empty() ? "" : ", ") + std::to_string(d.numero) + "/" + std::to_string(d.parcela);
    }
    return text;
}

HistoryBrowser::HistoryBrowser(std::filesystem::path file, int window, QLocale locale,
                               QObject* parent)
    : QAbstractTableModel(parent),
      file_(std::move(file)),
      window_(window > 0 ? window : kWindow),
      locale_(std::move(locale)) {}

HistoryBrowser::~HistoryBrowser() = default;

bool HistoryBrowser::open(const Settings& settings) {
    if (store_ && openedFor_ && sameHistory(*openedFor_, settings)) {
        return true;
    }
    // Settings that once gave no store are not tried again until they change; notice_ keeps its
    // text meanwhile.
    if (state_ == State::Off && openedFor_ && sameHistory(*openedFor_, settings)) {
        return false;
    }
    store_.reset();
    // Set before the attempt, so the outcome is tied to these settings; a Failed state is not Off,
    // so the next call retries.
    openedFor_ = settings;
    try {
        store_ = composition::openHistory(settings, file_);
    } catch (const std::exception& error) {
        state_ = State::Failed;
        notice_ = error.what();
        return false;
    }
    if (!store_) {
        state_ = State::Off;
        notice_ =
            "O histórico está desligado (HISTORICO=0 no ERP.INI): os envios não são registrados.";
        return false;
    }
    state_ = State::Open;
    notice_.clear();
    return true;
}

bool HistoryBrowser::search(const Settings& settings, const history::Filter& filter) {
    // The reset brackets every change to rows_ and total_, also when opening or querying fails, so
    // views never see rows half replaced.
    beginResetModel();
    rows_.clear();
    total_ = 0;
    stalled_ = false;
    filter_ = filter;
    // Trimmed once here, so updateStatus quotes the text actually searched.
    filter_.search = textutil::trim(filter.search);
    bool found = open(settings);
    if (found) {
        try {
            // Count first, then the first window from offset 0; a throw from either leaves no rows
            // and a total of 0.
            total_ = store_->count(filter_);
            rows_ = store_->entries(filter_, 0, window_);
        } catch (const std::exception& error) {
            rows_.clear();
            total_ = 0;
            queryFailed(error.what());
            found = false;
        }
    }
    endResetModel();
    if (found) {
        updateStatus();
    } else if (state_ != State::Open) {
        status_.clear();
    }
    emit changed();
    return found;
}

bool HistoryBrowser::hasMore() const {
    // stalled_ stays set after a failed query until the next search clears it.
    return store_ != nullptr && !stalled_ && loaded() < total_;
}

bool HistoryBrowser::loadMore() {
    if (!hasMore()) {
        return false;
    }
    std::vector<history::Entry> more;
    try {
        // The offset is the number of rows held, so windows follow each other without gaps as long
        // as no rows are removed in between.
        more = store_->entries(filter_, loaded(), window_);
    } catch (const std::exception& error) {
        queryFailed(error.what());
        emit changed();
        return false;
    }
    if (more.empty()) {
        // Rows removed since the count (retention at another station's run): nothing more.
        total_ = loaded();
    } else {
        const int first = loaded();
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(more.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
        endInsertRows();
        // Rows recorded since the count push older ones down a window: keep the count honest.
        total_ = std::max(total_, loaded());
    }
    updateStatus();
    emit changed();
    return !more.empty();
}

void HistoryBrowser::queryFailed(const std::string& error) {
    // Dropping openedFor_ with the store makes the next open() reopen even for unchanged settings;
    // stalled_ keeps loadMore away from the missing store meanwhile.
    store_.reset();
    openedFor_.reset();
    stalled_ = true;
    status_ = error;
}

void HistoryBrowser::updateStatus() {
    // Example: 200 of 1234 loaded gives "Mostrando 200 de " plus envios(1234) and a full stop;
    // with everything loaded only envios(total_) and the stop.
    if (total_ == 0 && !filter_.search.empty()) {
        status_ = "Nenhum envio encontrado para \u201C" + filter_.search + "\u201D no período.";
    } else if (total_ == 0) {
        status_ = "Nenhum envio no período.";
    } else if (loaded() >= total_) {
        status_ = envios(total_, locale_) + ".";
    } else {
        status_ = "Mostrando " + locale_.toString(loaded()).toStdString() + " de " +
                  envios(total_, locale_) + ".";
    }
}

const history::Entry* HistoryBrowser::entry(int row) const {
    // The pointer points into rows_, so the next search or loadMore, which clear or grow it, can
    // invalidate it.
    if (row < 0 || row >= loaded()) {
        return nullptr;
    }
    return &rows_[static_cast<std::size_t>(row)];
}

std::string HistoryBrowser::details(int row) const {
    const history::Entry* e = entry(row);
    if (e == nullptr) {
        return {};
    }
    // Empty fields show as a dash so that each label keeps a value.
    const auto orDash = [](const std::string& text) { return text.empty() ? "—" : text; };
    // What the table shows first, as a log line would; then what it leaves out, the most asked
    // for first.
    std::string text = historyTimeText(e->at) + " - " +
                       std::string(history::resultText(e->result)) + " - " + e->razao + "\n";
    text += "Destinatários: " + orDash(e->recipients) + "\n";
    text += "Message-ID: " + orDash(e->messageId) + "\n";
    text += "Resposta do servidor: " + orDash(e->reply) + "\n";
    // Scope and reason lines appear only when set; every other field always has its line, and the
    // last one ends without a newline.
    if (!e->scope.empty()) {
        text += "Escopo: " + e->scope + "\n";
    }
    if (!e->reason.empty()) {
        text += "Motivo: " + e->reason + "\n";
    }
    text += "Documentos:";
    if (e->documents.empty()) {
        text += " —";
    }
    text += "\n";
    for (const history::Document& d : e->documents) {
        // Each document takes its own line with its due date and its value to two decimals in
        // locale_'s format.
        text += "  " + std::to_string(d.numero) + "/" + std::to_string(d.parcela) +
                "  vencimento " +
                d.vencimento.toString(QStringLiteral("dd/MM/yyyy")).toStdString() + "  R$ " +
                locale_.toString(d.valor, 'f', 2).toStdString() + "\n";
    }
    text += "E-mail no ERP: " + orDash(e->email) + "\n";
    text += "Assunto: " + orDash(e->subject) + "\n";
    text += "Estação: " + orDash(e->station) + " (" + orDash(e->program) + "), execução " +
            orDash(e->runId);
    return text;
}

std::optional<int> writeHistoryCsv(history::Store& store, const history::Filter& filter,
                                   const std::filesystem::path& path, history::CsvLayout layout,
                                   const std::function<bool(int)>& each) {
    // The file gets mode 0600 before the stream opens it, and the stream's truncation keeps that
    // mode; a failure here throws straight out of this function.
    createPrivate(path);
    int rows = 0;
    bool stopped = false;
    std::string error;
    try {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        rows = history::exportCsv(store, filter, out, layout, [&each, &stopped](int written) {
            // An empty each never stops the export; otherwise its false goes back to
            // history::exportCsv and is remembered in stopped.
            stopped = each && !each(written);
            return !stopped;
        });
        out.close();
        // close() flushes the stream, so a write that failed late shows here as a failed stream.
        if (!out) {
            error =
                "Não foi possível gravar o arquivo " + path.string() + ": " + std::strerror(errno);
        }
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    // A failed or cancelled export is removed, ignoring any failure to remove it, so neither
    // outcome leaves a partial file.
    if (!error.empty() || stopped) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    if (!error.empty()) {
        throw Error(error);
    }
    if (stopped) {
        return std::nullopt;
    }
    return rows;
}

int HistoryBrowser::exportCsv(const std::filesystem::path& path, history::CsvLayout layout) {
    if (!store_) {
        // After a failed query state_ is still Open and status_ holds that query's error, which
        // becomes the message.
        throw Error(state_ == State::Open ? status_ : "O histórico não está aberto.");
    }
    // Without a callback the export is never stopped, so value_or(0) only satisfies the type.
    const int rows = writeHistoryCsv(*store_, filter_, path, layout).value_or(0);
    exported(rows, path);
    return rows;
}

void HistoryBrowser::exported(int rows, const std::filesystem::path& path) {
    status_ = (rows == 1 ? "1 envio exportado" : envios(rows, locale_) + " exportados") + " para " +
              path.string() + ".";
    emit changed();
}

void HistoryBrowser::exportCancelled() {
    status_ = "Exportação cancelada: nenhum arquivo gravado.";
    emit changed();
}

int HistoryBrowser::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : loaded();
}

int HistoryBrowser::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant HistoryBrowser::data(const QModelIndex& index, int role) const {
    // An invalid index or a row past loaded() gives an empty value for every role.
    const history::Entry* e = index.isValid() ? entry(index.row()) : nullptr;
    if (e == nullptr) {
        return {};
    }
    if (role == Qt::ForegroundRole) {
        // A failure stands out; a throttle (tried again) less so.
        if (e->result == history::Result::Falhou) {
            return QBrush(QColor(0xB0, 0x00, 0x00));
        }
        if (e->result == history::Result::Adiado) {
            return QBrush(QColor(0x8A, 0x5A, 0x00));
        }
        return {};
    }
    // Display and tooltip share one text, so a narrowed column shows its full value on hover.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) {
        return {};
    }
    switch (index.column()) {
        case DataHora:
            return q(historyTimeText(e->at));
        case Resultado:
            return q(std::string(history::resultText(e->result)));
        case Cliente:
            return q(e->razao);
        case Email:
            return q(e->email);
        case Documentos:
            return q(documentsShortText(e->documents));
        case Assunto:
            return q(e->subject);
        default:
            return {};
    }
}

QVariant HistoryBrowser::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
        case DataHora:
            return QStringLiteral("Data/hora");
        case Resultado:
            return QStringLiteral("Resultado");
        case Cliente:
            return QStringLiteral("Cliente");
        case Email:
            return QStringLiteral("E-mail");
        case Documentos:
            return QStringLiteral("Documentos");
        case Assunto:
            return QStringLiteral("Assunto");
        default:
            return {};
    }
}

bool HistoryBrowser::canFetchMore(const QModelIndex& parent) const {
    // Views call these when scrolled to the end; each call asks for one more window of rows.
    return !parent.isValid() && hasMore();
}

void HistoryBrowser::fetchMore(const QModelIndex& parent) {
    if (!parent.isValid()) {
        (void)loadMore();
    }
}

}  // namespace lembrix::window
