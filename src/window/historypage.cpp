/*
 * Builds the history page's widgets around a HistoryBrowser that is also the table's model. The
 * dates and search text form a filter that each search passes to the browser, together with the
 * settings read at that moment. The browser's changed() drives showState, which switches the stack
 * between the browsing widgets and the notice label. "Exportar CSV" leads through a file dialog to
 * startExport, which keeps a HistoryExport, a progress dialog and a polling timer until exportDone
 * lets them go.
 */
#include "window/historypage.h"

#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedLayout>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <utility>

namespace lembrix::window {

using config::Settings;

namespace {

// fromStdString reads the text as UTF-8, which the accented labels and the browser's texts rely
// on.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

HistoryPage::HistoryPage(std::function<Settings()> settings, const std::filesystem::path& file,
                         QWidget* parent, bool ownWindow)
    : QWidget(parent),
      settings_(std::move(settings)),
      file_(file),
      ownWindow_(ownWindow),
      browser_(file) {
    // The stack's two pages are browsing_ and aviso_, and showState decides which one shows.
    stack_ = new QStackedLayout(this);

    browsing_ = new QWidget(this);
    auto* rows = new QVBoxLayout(browsing_);
    rows->setContentsMargins(3, 3, 3, 3);
    rows->setSpacing(4);

    auto* search = new QHBoxLayout;
    const QDate today = QDate::currentDate();
    // Both date edits share the calendar popup and the dd/MM/yyyy format; their object names let
    // them be found by name.
    const auto dateEdit = [this](const char* name, const QDate& date) {
        auto* edit = new QDateEdit(date, browsing_);
        edit->setObjectName(name);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
        return edit;
    };
    // The range runs from 30 days before today through today.
    de_ = dateEdit("historicoDe", today.addDays(-30));
    ate_ = dateEdit("historicoAte", today);
    busca_ = new QLineEdit(browsing_);
    busca_->setObjectName("historicoBusca");
    busca_->setPlaceholderText("Cliente, e-mail ou número do documento");
    busca_->setClearButtonEnabled(true);
    pesquisar_ = new QPushButton("Pesquisar", browsing_);
    pesquisar_->setObjectName("historicoPesquisar");
    search->addWidget(new QLabel("De:", browsing_));
    search->addWidget(de_);
    search->addWidget(new QLabel("até:", browsing_));
    search->addWidget(ate_);
    search->addSpacing(6);
    search->addWidget(busca_, 1);
    search->addWidget(pesquisar_);
    rows->addLayout(search);

    tabela_ = new QTableView(browsing_);
    tabela_->setObjectName("historicoTabela");
    // Because the browser is the model, its canFetchMore and fetchMore let the view load further
    // windows as it scrolls down.
    tabela_->setModel(&browser_);
    tabela_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tabela_->setSelectionMode(QAbstractItemView::SingleSelection);
    tabela_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tabela_->setAlternatingRowColors(true);
    tabela_->setWordWrap(false);
    tabela_->setTabKeyNavigation(false);
    tabela_->verticalHeader()->hide();
    // Each row is one font line high plus 6 pixels.
    tabela_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    QHeaderView* header = tabela_->horizontalHeader();
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    // The time and the result whole, whatever the font; the subject takes what is left.
    const int padding = fontMetrics().horizontalAdvance(QLatin1Char('M'));
    // The sample text has the width of the "dd/mm/yyyy hh:mm:ss" form that historyTimeText
    // produces, plus one 'M' of padding.
    header->resizeSection(HistoryBrowser::DataHora,
                          fontMetrics().horizontalAdvance("00/00/0000 00:00:00") + padding);
    header->resizeSection(HistoryBrowser::Resultado,
                          fontMetrics().horizontalAdvance("teste cancelado") + padding);
    // In a window of its own the customer and the e-mail text get room to show whole.
    header->resizeSection(HistoryBrowser::Cliente, ownWindow_ ? 260 : 135);
    header->resizeSection(HistoryBrowser::Email, ownWindow_ ? 240 : 125);
    header->resizeSection(HistoryBrowser::Documentos, 82);
    rows->addWidget(tabela_, 1);

    detalhes_ = new QPlainTextEdit(browsing_);
    detalhes_->setObjectName("historicoDetalhes");
    detalhes_->setReadOnly(true);
    detalhes_->setTabChangesFocus(true);
    // Six lines of text plus 10 pixels for the frame.
    detalhes_->setFixedHeight(fontMetrics().lineSpacing() * 6 + 10);
    detalhes_->setPlaceholderText(
        "Selecione um envio para ver os destinatários, o Message-ID "
        "e a resposta do servidor.");
    rows->addWidget(detalhes_);

    auto* bottom = new QHBoxLayout;
    situacao_ = new QLabel(browsing_);
    situacao_->setObjectName("historicoSituacao");
    mais_ = new QPushButton("Mais", browsing_);
    mais_->setObjectName("historicoMais");
    exportar_ = new QPushButton("Exportar CSV", browsing_);
    exportar_->setObjectName("historicoExportar");
    bottom->addWidget(situacao_, 1);
    bottom->addWidget(mais_);
    bottom->addWidget(exportar_);
    // Only the embedded page gets this button. A page built with ownWindow true leaves janela_
    // null, so the separate window cannot open another one.
    if (!ownWindow_) {
        janela_ = new QPushButton("Abrir em janela", browsing_);
        janela_->setObjectName("historicoJanela");
        janela_->setToolTip("Mostra o histórico numa janela que pode ser aumentada.");
        bottom->addWidget(janela_);
        connect(janela_, &QPushButton::clicked, this, &HistoryPage::janelaClick);
    }
    rows->addLayout(bottom);

    // The label's parent is the page, not browsing_, so it is a page of the stack of its own.
    aviso_ = new QLabel(this);
    aviso_->setObjectName("historicoAviso");
    aviso_->setAlignment(Qt::AlignCenter);
    aviso_->setWordWrap(true);
    aviso_->setTextFormat(Qt::PlainText);
    aviso_->setContentsMargins(24, 24, 24, 24);

    stack_->addWidget(browsing_);
    stack_->addWidget(aviso_);

    connect(pesquisar_, &QPushButton::clicked, this, &HistoryPage::pesquisarClick);
    // Enter in the search field searches just as the button does.
    connect(busca_, &QLineEdit::returnPressed, this, &HistoryPage::pesquisarClick);
    connect(mais_, &QPushButton::clicked, this, &HistoryPage::maisClick);
    connect(exportar_, &QPushButton::clicked, this, &HistoryPage::exportarClick);
    // Any change in the rows, the state or the status refreshes the page.
    connect(&browser_, &HistoryBrowser::changed, this, &HistoryPage::showState);
    connect(tabela_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &HistoryPage::showDetails);
    // A reset by a new search drops the current index, so the details box is emptied instead of
    // showing a row that no longer exists.
    connect(&browser_, &QAbstractItemModel::modelReset, this, &HistoryPage::showDetails);
    // Before any search the browser is NotOpened, so the browsing widgets show with an empty
    // table.
    showState();
}

HistoryPage::~HistoryPage() = default;

void HistoryPage::janelaClick() {
    // The window is built once; later clicks only show it, raise it and activate it.
    if (window_ == nullptr) {
        // A window of its own, closed with the main one; the page inside reads the same history
        // with the same settings.
        window_ = new QWidget(this, Qt::Window);
        window_->setObjectName("historicoJanelaPropria");
        window_->setWindowTitle("Lembrix — Histórico");
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        // The inner page has a HistoryBrowser of its own, so it keeps its own store and rows.
        // Copying the fields and then searching makes it start from this page's current search.
        auto* page = new HistoryPage(settings_, file_, window_, true);
        page->setObjectName("historicoPaginaPropria");
        layout->addWidget(page);
        window_->resize(1100, 640);
        page->de_->setDate(de_->date());
        page->ate_->setDate(ate_->date());
        page->busca_->setText(busca_->text());
        page->pesquisarClick();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// The dates go in as they are, without any check that from comes before to.
history::Filter HistoryPage::filter() const {
    history::Filter f;
    f.from = de_->date();
    f.to = ate_->date();
    f.search = busca_->text().toStdString();
    return f;
}

// The result can be ignored because failures reach the page through the browser's state and
// status, via changed().
void HistoryPage::pesquisarClick() {
    (void)browser_.search(settings_(), filter());
}

void HistoryPage::maisClick() {
    (void)browser_.loadMore();
}

void HistoryPage::exportarClick() {
    // A click while an export is running does nothing.
    if (export_) {
        return;
    }
    const QString perAttempt = "Planilha CSV, uma linha por envio (*.csv)";
    const QString perDocument = "Planilha CSV, uma linha por documento, valores somáveis (*.csv)";
    QFileDialog dialog(this, "Exportar CSV");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({perAttempt, perDocument});
    dialog.setDefaultSuffix("csv");
    dialog.setDirectory(QDir::home());
    dialog.selectFile(QString("historico-%1.csv").arg(QDate::currentDate().toString(Qt::ISODate)));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    // The file layout follows the chosen name filter: PerDocument for the second one, PerAttempt
    // otherwise.
    startExport(dialog.selectedFiles().front().toStdString(),
                dialog.selectedNameFilter() == perDocument ? history::CsvLayout::PerDocument
                                                           : history::CsvLayout::PerAttempt);
}

void HistoryPage::startExport(const std::filesystem::path& path, history::CsvLayout layout) {
    // An export needs an open history. It uses the settings that history was opened for and the
    // last search's filter, not the fields as they stand, so it writes the rows the table shows
    // even if the fields changed since.
    if (export_ || browser_.state() != HistoryBrowser::State::Open || !browser_.openedFor()) {
        return;
    }
    export_ = std::make_unique<HistoryExport>(*browser_.openedFor(), file_, browser_.filter(), path,
                                              layout);
    connect(export_.get(), &HistoryExport::finished, this, &HistoryPage::exportDone);
    const int total = browser_.total();
    // The maximum is at least 1: with a total of 0 the range becomes 0 to 1 rather than 0 to 0,
    // which Qt would draw as a busy indicator.
    progress_ =
        new QProgressDialog(q("Exportando " + std::to_string(total) +
                              (total == 1 ? " envio" : " envios") + " para " + path.string() + "…"),
                            "Cancelar", 0, std::max(total, 1), this);
    progress_->setObjectName("historicoProgresso");
    progress_->setWindowTitle("Exportar CSV");
    progress_->setWindowModality(Qt::WindowModal);
    // With auto close and auto reset off, the dialog stays up until exportDone removes it, even
    // after the value reaches the maximum.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    // The dialog only appears when the export takes longer than 300 ms.
    progress_->setMinimumDuration(300);
    progress_->setValue(0);
    // "Cancelar" only sets the export's atomic flag; the thread stops after the row it is writing,
    // and finished() still arrives and leads to exportDone.
    connect(progress_, &QProgressDialog::canceled, export_.get(), &HistoryExport::cancel);
    progressTimer_ = new QTimer(this);
    progressTimer_->setInterval(100);
    // Every 100 ms the timer reads the atomic count and clamps it to the maximum. For example, a
    // total of 0 with 3 written shows 1.
    connect(progressTimer_, &QTimer::timeout, this, [this, total] {
        if (export_ && progress_) {
            progress_->setValue(std::min(export_->written(), std::max(total, 1)));
        }
    });
    progressTimer_->start();
    // showState keeps the button disabled for as long as export_ is set.
    exportar_->setEnabled(false);
    export_->start();
}

void HistoryPage::exportDone() {
    if (!export_) {
        return;
    }
    // The task emitted the signal being handled: it goes once control is back in the loop.
    HistoryExport* done = export_.release();
    done->deleteLater();
    progressTimer_->deleteLater();
    progressTimer_ = nullptr;
    progress_->deleteLater();
    progress_ = nullptr;
    // export_ was already released, so this showState enables the button again before the modal
    // box blocks. On an error the status line keeps its text and only the box gives the reason.
    if (done->error()) {
        showState();
        QMessageBox box(QMessageBox::Critical, "Exportar CSV", QString(), QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.setText(q(*done->error()));
        box.exec();
    } else if (done->cancelled()) {
        browser_.exportCancelled();
    } else {
        browser_.exported(done->rows(), done->target());
    }
    // Refreshes the status line and the buttons after whichever outcome was recorded.
    showState();
}

void HistoryPage::showState() {
    const HistoryBrowser::State state = browser_.state();
    // When the history is off or failed, the notice replaces the whole browsing view, filter
    // fields included.
    if (state == HistoryBrowser::State::Off || state == HistoryBrowser::State::Failed) {
        aviso_->setText(q(browser_.notice()));
        stack_->setCurrentWidget(aviso_);
        return;
    }
    stack_->setCurrentWidget(browsing_);
    situacao_->setText(q(browser_.status()));
    mais_->setEnabled(browser_.hasMore());
    // Export is allowed only with an open history, at least one row, and no export already
    // running.
    exportar_->setEnabled(state == HistoryBrowser::State::Open && browser_.total() > 0 && !export_);
}

void HistoryPage::showDetails() {
    // The current index is used, not the selection. After a reset it is invalid, the text is
    // emptied, and the placeholder shows.
    const QModelIndex current = tabela_->selectionModel()->currentIndex();
    detalhes_->setPlainText(current.isValid() ? q(browser_.details(current.row())) : QString());
}

}  // namespace lembrix::window
