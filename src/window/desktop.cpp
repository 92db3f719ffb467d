/*
 * Puts the Qt program on the desktop: installs Qt's own translation once, names the desktop entry
 * and window icon, and computes where a window's top-left corner goes inside an available area.
 */
#include "window/desktop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <algorithm>

namespace lembrix::window {

bool installQtTranslation() {
    // Lives as long as the program: the application keeps only a pointer to it.
    static QTranslator translator;
    // Once a translation is loaded, later calls return true without loading or installing it
    // again.
    if (!translator.isEmpty()) {
        return true;
    }
    if (!translator.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    return QCoreApplication::installTranslator(&translator);
}

QIcon programIcon() {
    return QIcon::fromTheme(QStringLiteral("lembrix"),
                            QIcon(QStringLiteral(":/lembrix/lembrix.png")));
}

void setUpDesktopIntegration() {
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntryId));
    QGuiApplication::setWindowIcon(programIcon());
}

QPoint placeInside(QSize size, const QRect& available) {
    const QPoint centred = available.center() - QRect(QPoint(0, 0), size).center();
    // Example: 800x600 in a 1920x1080 area at the origin gives centred x 560 and bound 1120, so
    // 560. A 2000-wide window gives -40 and bound -80; max with left then yields 0, so the left
    // edge wins.
    const int x =
        std::max(available.left(), std::min(centred.x(), available.right() - size.width() + 1));
    const int y =
        std::max(available.top(), std::min(centred.y(), available.bottom() - size.height() + 1));
    return {x, y};
}

}  // namespace lembrix::window
