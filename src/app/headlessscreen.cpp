/*
 * Implements the headless screen: log lines and message texts go to their own streams with uniform
 * line endings and are flushed after each write, and pumping runs the Qt event loop's pending
 * work.
 */
#include "app/headlessscreen.h"

#include <QCoreApplication>
#include <ostream>

namespace lembrix::app {

namespace {

// CR LF and lone CR become LF, so that every log line ends the same way.
std::string withLineFeeds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
            out += '\n';
        }
    }
    return out;
}

}  // namespace

HeadlessScreen::HeadlessScreen(Settings settings, std::chrono::year_month_day referenceDate,
                               std::ostream& log, std::ostream& messages)
    : settings_(std::move(settings)),
      referenceDate_(referenceDate),
      log_(log),
      messages_(messages) {}

void HeadlessScreen::appendLog(const std::string& line) {
    log_ << withLineFeeds(line) << '\n' << std::flush;
}

void HeadlessScreen::showMessage(const std::string& text) {
    messages_ << withLineFeeds(text) << '\n' << std::flush;
}

void HeadlessScreen::pumpEvents() {
    QCoreApplication::processEvents();
}

}  // namespace lembrix::app
