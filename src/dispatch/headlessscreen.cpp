/*
 * Writes the headless run's output. HeadlessScreen sends log lines and message texts to two
 * streams with their line breaks made alike. HeadlessObserver writes one error line after the base
 * observer has handled the event. HeadedLog is its own stream buffer and writes its heading just
 * before the first character that reaches it.
 */
#include "dispatch/headlessscreen.h"

#include <QCoreApplication>
#include <ostream>
#include <utility>

namespace lembrix::dispatch {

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

HeadlessScreen::HeadlessScreen(std::ostream& log, std::ostream& messages)
    : log_(log), messages_(messages) {}

void HeadlessScreen::appendLog(const std::string& line) {
    // The flush after each line lets a reader of the stream see the line at once.
    log_ << withLineFeeds(line) << '\n' << std::flush;
}

void HeadlessScreen::showMessage(const std::string& text) {
    messages_ << withLineFeeds(text) << '\n' << std::flush;
}

void pumpEvents() {
    QCoreApplication::processEvents();
}

HeadlessObserver::HeadlessObserver(HeadlessScreen& screen, const config::Settings& settings,
                                   const composition::RunOptions& options,
                                   std::filesystem::path config, std::ostream& errors)
    : ScreenObserver(screen, run::Formats(options.locale), options.now, settings, options.words),
      config_(std::move(config)),
      errors_(errors) {}

void HeadlessObserver::settingMissing(const std::string& field) {
    ScreenObserver::settingMissing(field);
    errors_ << "lembrix-dispatch: " << field << " está vazio em " << config_.string() << '\n';
}

void HeadlessObserver::storeUnreachable(const run::StoreFailure& failure) {
    ScreenObserver::storeUnreachable(failure);
    errors_ << "lembrix-dispatch: não foi possível conectar ao banco de dados: " << failure.detail
            << '\n';
}

HeadedLog::HeadedLog(std::ostream& out, std::string heading)
    : std::ostream(static_cast<std::streambuf*>(this)), out_(out), heading_(std::move(heading)) {}

void HeadedLog::writeHeading() {
    if (!headed_) {
        headed_ = true;
        out_ << heading_ << '\n';
    }
}

int HeadedLog::overflow(int c) {
    // EOF is no character: it reports success and writes no heading.
    if (c == std::char_traits<char>::eof()) {
        return std::char_traits<char>::not_eof(c);
    }
    writeHeading();
    out_.put(std::char_traits<char>::to_char_type(c));
    return out_ ? c : std::char_traits<char>::eof();
}

std::streamsize HeadedLog::xsputn(const char* s, std::streamsize n) {
    if (n > 0) {
        writeHeading();
        out_.write(s, n);
    }
    // It reports all n written only while the target is good, so a failing target makes this
    // stream fail too.
    return out_ ? n : 0;
}

int HeadedLog::sync() {
    out_.flush();
    return out_ ? 0 : -1;
}

}  // namespace lembrix::dispatch
