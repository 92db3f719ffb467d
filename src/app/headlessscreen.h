#pragma once

// The screen of the headless dispatcher: the settings come from the file (and the password
// files or the credential store), the log lines go to one stream and the message box text to
// another. Page, progress and counter are kept for the caller.

#include <iosfwd>

#include "app/screen.h"

namespace lembrix::app {

class HeadlessScreen : public Screen {
  public:
    HeadlessScreen(Settings settings, std::chrono::year_month_day referenceDate, std::ostream& log,
                   std::ostream& messages);

    [[nodiscard]] Settings fields() const override { return settings_; }
    [[nodiscard]] std::chrono::year_month_day referenceDate() const override {
        return referenceDate_;
    }
    void selectPage(Page page) override { page_ = page; }
    void setProgressMaximum(int maximum) override { progressMaximum_ = maximum; }
    void setProgressPosition(int position) override { progressPosition_ = position; }
    void setCounterLabel(const std::string& caption) override { counterLabel_ = caption; }
    // One line per log line; a text with line breaks gives several lines.
    void appendLog(const std::string& line) override;
    void showMessage(const std::string& text) override;
    // Lets the event loop's pending work run (the credential store's and the database's).
    void pumpEvents() override;

    [[nodiscard]] Page page() const { return page_; }
    [[nodiscard]] const std::string& counterLabel() const { return counterLabel_; }

  private:
    Settings settings_;
    std::chrono::year_month_day referenceDate_;
    std::ostream& log_;
    std::ostream& messages_;
    Page page_ = Page::Configuracoes;
    int progressMaximum_ = 0;
    int progressPosition_ = 0;
    std::string counterLabel_;
};

}  // namespace lembrix::app
