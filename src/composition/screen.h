#pragma once

// Where the screen observer shows a run: the main window's pages, bar, counter, log and boxes,
// or the headless dispatcher's streams. It shows; it is never asked for the run's settings.
// Texts are UTF-8.

#include <string>

namespace lembrix::composition {

enum class Page { Configuracoes, Logs };

class Screen {
  public:
    virtual ~Screen() = default;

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
};

}  // namespace lembrix::composition
