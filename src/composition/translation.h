#pragma once

// The programs' own texts (--help, the command line's errors) in the operator's language: the
// sources are English, their Portuguese is in translations/lembrix_pt_BR.ts, built into the
// program. A Portuguese locale gets Portuguese; C (and any locale without a translation) keeps
// English.

#include <QLocale>

namespace lembrix::composition {

// Installs the translation of `locale` for the application, in place of one installed before;
// false when there is none (the English sources stay). Needs a QCoreApplication.
bool installProgramTranslation(const QLocale& locale = QLocale::system());

}  // namespace lembrix::composition
