#pragma once

// The headless dispatcher's output: the log lines go to one stream and the message box text to
// another; pages, progress and the counter have nothing to show. Its observer adds the one line
// on the error stream that says why a run could not start.

#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include "composition/reminderrun.h"
#include "composition/screen.h"
#include "composition/screenobserver.h"

namespace lembrix::dispatch {

class HeadlessScreen : public composition::Screen {
  public:
    HeadlessScreen(std::ostream& log, std::ostream& messages);

    void selectPage(composition::Page /*page*/) override {}
    void setProgressMaximum(int /*maximum*/) override {}
    void setProgressPosition(int /*position*/) override {}
    void setCounterLabel(const std::string& /*caption*/) override {}
    // One line per log line; a text with line breaks gives several lines.
    void appendLog(const std::string& line) override;
    void showMessage(const std::string& text) override;

  private:
    std::ostream& log_;
    std::ostream& messages_;
};

// The run as lembrix-dispatch reports it: the screen observer's lines on the headless screen,
// and, where the window would point at the settings page instead, one line on `errors` that
// names the empty setting of `config`, or the database that could not be reached.
class HeadlessObserver : public composition::ScreenObserver {
  public:
    HeadlessObserver(HeadlessScreen& screen, const config::Settings& settings,
                     const composition::RunOptions& options, std::filesystem::path config,
                     std::ostream& errors);

    void settingMissing(const std::string& field) override;
    void storeUnreachable(const run::StoreFailure& failure) override;

  private:
    std::filesystem::path config_;
    std::ostream& errors_;
};

// Lets the event loop's pending work run (the credential store's and the database's).
void pumpEvents();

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

}  // namespace lembrix::dispatch
