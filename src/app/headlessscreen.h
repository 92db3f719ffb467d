#pragma once

// The screen of the headless dispatcher: the settings come from the file (and the password
// files or the credential store), the log lines go to one stream and the message box text to
// another. Pages, progress and the counter have nothing to show.

#include <ostream>
#include <streambuf>
#include <string>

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
    void selectPage(Page /*page*/) override {}
    void setProgressMaximum(int /*maximum*/) override {}
    void setProgressPosition(int /*position*/) override {}
    void setCounterLabel(const std::string& /*caption*/) override {}
    // One line per log line; a text with line breaks gives several lines.
    void appendLog(const std::string& line) override;
    void showMessage(const std::string& text) override;
    // Lets the event loop's pending work run (the credential store's and the database's).
    void pumpEvents() override;

  private:
    Settings settings_;
    std::chrono::year_month_day referenceDate_;
    std::ostream& log_;
    std::ostream& messages_;
};

// A log stream that writes a heading line ahead of the first thing logged, and nothing at all
// when nothing is logged: a run with nothing to say stays silent, so that a scheduler that
// mails any output mails only runs that did something.
class HeadedLog : private std::streambuf, public std::ostream {
  public:
    HeadedLog(std::ostream& out, std::string heading);

  private:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    void writeHeading();

    std::ostream& out_;
    std::string heading_;
    bool headed_ = false;
};

}  // namespace lembrix::app
