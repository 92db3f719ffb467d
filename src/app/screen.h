#pragma once

// What the reminder run needs from the screen it reports to: the main window implements it, and
// so does the headless dispatcher. Texts are UTF-8.

#include <chrono>
#include <string>

#include "app/settings.h"

namespace lembrix::app {

enum class Page { Configuracoes, Logs };

class Screen {
  public:
    virtual ~Screen() = default;

    // The current values of the settings fields, read at the moment the run needs them (the
    // operator may change a field while the run pumps events).
    [[nodiscard]] virtual Settings fields() const = 0;
    // The reference date of the run ("Data base:").
    [[nodiscard]] virtual std::chrono::year_month_day referenceDate() const = 0;

    virtual void selectPage(Page page) = 0;
    virtual void setProgressMaximum(int maximum) = 0;
    virtual void setProgressPosition(int position) = 0;
    // The caption of the counter label ("Qtde de disparos : N").
    virtual void setCounterLabel(const std::string& caption) = 0;
    // One log line; a text with line breaks shows as several lines.
    virtual void appendLog(const std::string& line) = 0;
    // The status line of the page "Configurações": why the last run ended there (or failed on
    // the database), stamped; empty clears it. A screen without such a line ignores it.
    virtual void setStatusLine(const std::string& line) { (void)line; }
    // A modal message; returns once the operator has closed it.
    virtual void showMessage(const std::string& text) = 0;
    // Handles every pending event (input, painting, deferred deletions) and returns; event
    // handlers, a button's among them, may run inside the call.
    virtual void pumpEvents() = 0;
};

}  // namespace lembrix::app
