#include "composition/translation.h"

#include <QCoreApplication>
#include <QTranslator>

namespace lembrix::composition {

bool installProgramTranslation(const QLocale& locale) {
    // Lives as long as the program: the application keeps only a pointer to it.
    static QTranslator translator;
    QCoreApplication::removeTranslator(&translator);
    const QString folder = QStringLiteral(":/lembrix/i18n");
    // Any Portuguese locale reads Brazilian Portuguese, the office's.
    const bool loaded =
        translator.load(locale, QStringLiteral("lembrix"), QStringLiteral("_"), folder) ||
        (locale.language() == QLocale::Portuguese &&
         translator.load(QStringLiteral("lembrix_pt_BR"), folder));
    return loaded && QCoreApplication::installTranslator(&translator);
}

}  // namespace lembrix::composition
