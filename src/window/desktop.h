#pragma once

// The window program on the desktop: Qt's own texts in the operator's language, the desktop
// entry and icon that docks and task bars show, and a window placed where it can be seen.

#include <QPoint>
#include <QRect>
#include <QSize>

class QIcon;

namespace lembrix::window {

// The id of the desktop entry (packaging/app.lembrix.Lembrix.desktop).
inline constexpr const char* kDesktopEntryId = "app.lembrix.Lembrix";

// Installs Qt's own translation for the system's language (qtbase_LANG from Qt's translations
// folder), so that the toolkit's buttons, menus and dialogs speak it. False when there is none
// for that language (or it is not installed); the texts then stay English.
bool installQtTranslation();

// Names the desktop entry and sets the program's icon: the theme's "lembrix" as installed, the
// icon built into the program otherwise.
void setUpDesktopIntegration();
[[nodiscard]] QIcon programIcon();

// The top-left corner of a window of `size` centred in `available`, moved so that its top and
// left edges stay inside it (a window larger than the area keeps its title bar and its left
// edge on screen).
[[nodiscard]] QPoint placeInside(QSize size, const QRect& available);

}  // namespace lembrix::window
