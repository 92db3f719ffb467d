#pragma once

// The window program on the desktop: Qt's own texts in the operator's language.

namespace lembrix::app {

// Installs Qt's own translation for the system's language (qtbase_LANG from Qt's translations
// folder), so that the toolkit's buttons, menus and dialogs speak it. False when there is none
// for that language (or it is not installed); the texts then stay English.
bool installQtTranslation();

}  // namespace lembrix::app
