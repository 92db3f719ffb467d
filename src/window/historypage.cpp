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
#include <QPushButton>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>
#include <exception>
#include <utility>

namespace lembrix::window {

using config::Settings;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

HistoryPage::HistoryPage(std::function<Settings()> settings, const std::filesystem::path& file,
                         QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), browser_(file) {
    stack_ = new QStackedLayout(this);

    browsing_ = new QWidget(this);
    auto* rows = new QVBoxLayout(browsing_);
    rows->setContentsMargins(3, 3, 3, 3);
    rows->setSpacing(4);

    auto* search = new QHBoxLayout;
    const QDate today = QDate::currentDate();
    const auto dateEdit = [this](const char* name, const QDate& date) {
        auto* edit = new QDateEdit(date, browsing_);
        edit->setObjectName(name);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
        return edit;
    };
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
    tabela_->setModel(&browser_);
    tabela_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tabela_->setSelectionMode(QAbstractItemView::SingleSelection);
    tabela_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tabela_->setAlternatingRowColors(true);
    tabela_->setWordWrap(false);
    tabela_->setTabKeyNavigation(false);
    tabela_->verticalHeader()->hide();
    tabela_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    QHeaderView* header = tabela_->horizontalHeader();
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    // The time and the result whole, whatever the font; the subject takes what is left.
    const int padding = fontMetrics().horizontalAdvance(QLatin1Char('M'));
    header->resizeSection(HistoryBrowser::DataHora,
                          fontMetrics().horizontalAdvance("00/00/0000 00:00:00") + padding);
    header->resizeSection(HistoryBrowser::Resultado,
                          fontMetrics().horizontalAdvance("redirecionado") + padding);
    header->resizeSection(HistoryBrowser::Cliente, 135);
    header->resizeSection(HistoryBrowser::Email, 125);
    header->resizeSection(HistoryBrowser::Documentos, 82);
    rows->addWidget(tabela_, 1);

    detalhes_ = new QPlainTextEdit(browsing_);
    detalhes_->setObjectName("historicoDetalhes");
    detalhes_->setReadOnly(true);
    detalhes_->setTabChangesFocus(true);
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
    rows->addLayout(bottom);

    aviso_ = new QLabel(this);
    aviso_->setObjectName("historicoAviso");
    aviso_->setAlignment(Qt::AlignCenter);
    aviso_->setWordWrap(true);
    aviso_->setTextFormat(Qt::PlainText);
    aviso_->setContentsMargins(24, 24, 24, 24);

    stack_->addWidget(browsing_);
    stack_->addWidget(aviso_);

    connect(pesquisar_, &QPushButton::clicked, this, &HistoryPage::pesquisarClick);
    connect(busca_, &QLineEdit::returnPressed, this, &HistoryPage::pesquisarClick);
    connect(mais_, &QPushButton::clicked, this, &HistoryPage::maisClick);
    connect(exportar_, &QPushButton::clicked, this, &HistoryPage::exportarClick);
    connect(&browser_, &HistoryBrowser::changed, this, &HistoryPage::showState);
    connect(tabela_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &HistoryPage::showDetails);
    connect(&browser_, &QAbstractItemModel::modelReset, this, &HistoryPage::showDetails);
    showState();
}

history::Filter HistoryPage::filter() const {
    history::Filter f;
    f.from = de_->date();
    f.to = ate_->date();
    f.search = busca_->text().toStdString();
    return f;
}

void HistoryPage::pesquisarClick() {
    (void)browser_.search(settings_(), filter());
}

void HistoryPage::maisClick() {
    (void)browser_.loadMore();
}

void HistoryPage::exportarClick() {
    QFileDialog dialog(this, "Exportar CSV");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter("Planilha CSV (*.csv)");
    dialog.setDefaultSuffix("csv");
    dialog.setDirectory(QDir::home());
    dialog.selectFile(QString("historico-%1.csv").arg(QDate::currentDate().toString(Qt::ISODate)));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    try {
        (void)browser_.exportCsv(dialog.selectedFiles().front().toStdString());
    } catch (const std::exception& error) {
        QMessageBox box(QMessageBox::Critical, "Exportar CSV", QString(), QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.setText(q(error.what()));
        box.exec();
    }
}

void HistoryPage::showState() {
    const HistoryBrowser::State state = browser_.state();
    if (state == HistoryBrowser::State::Off || state == HistoryBrowser::State::Failed) {
        aviso_->setText(q(browser_.notice()));
        stack_->setCurrentWidget(aviso_);
        return;
    }
    stack_->setCurrentWidget(browsing_);
    situacao_->setText(q(browser_.status()));
    mais_->setEnabled(browser_.hasMore());
    exportar_->setEnabled(state == HistoryBrowser::State::Open && browser_.total() > 0);
}

void HistoryPage::showDetails() {
    const QModelIndex current = tabela_->selectionModel()->currentIndex();
    detalhes_->setPlainText(current.isValid() ? q(browser_.details(current.row())) : QString());
}

}  // namespace lembrix::window
