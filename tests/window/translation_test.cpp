// Qt's own texts in the operator's language: with LANG=pt_BR.UTF-8 (set for this program by
// its test) the standard buttons and the message box's details button speak Portuguese once the
// program has installed Qt's translation.

#define LEMBRIX_TEST_WIDGETS
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>

#include "testing/qtapp.h"
#include "window/desktop.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::window {
namespace {

TEST(QtTranslation, StandardButtonsSpeakPortuguese) {
    const QString file =
        QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_pt_BR.qm");
    if (!QFileInfo::exists(file)) {
        GTEST_SKIP() << "Qt's Portuguese translation is not installed (" << file.toStdString()
                     << ", package qt6-translations-l10n)";
    }
    ASSERT_TRUE(installQtTranslation());

    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Close);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().remove('&'), "Cancelar");
    EXPECT_EQ(buttons.button(QDialogButtonBox::Close)->text().remove('&'), "Fechar");

    // The button that shows a box's details (the dialogue of a test e-mail, for one).
    QMessageBox box(QMessageBox::Information, QString(), QStringLiteral("texto"));
    box.setDetailedText(QStringLiteral("detalhes"));
    QString details;
    for (const QAbstractButton* button : box.buttons()) {
        if (box.buttonRole(const_cast<QAbstractButton*>(button)) == QMessageBox::ActionRole) {
            details = button->text();
        }
    }
    ASSERT_FALSE(details.isEmpty());
    EXPECT_NE(details, "Show Details...");
    EXPECT_TRUE(details.contains(QStringLiteral("Detalhes"), Qt::CaseInsensitive))
        << details.toStdString();
}

}  // namespace
}  // namespace lembrix::window
