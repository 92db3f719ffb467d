#pragma once

// A screen that records what the run shows on it, in order, with the settings and the reference
// date a test gives the run, and the run's pumps of events among them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "composition/screen.h"
#include "config/settings.h"

namespace lembrix::e2e {

class RecordingScreen : public composition::Screen {
  public:
    config::Settings settings;
    std::chrono::year_month_day date{};

    // "pump", "page:Logs", "page:Configurações", "max:N", "pos:N", "label:TEXT", "log", "box".
    std::vector<std::string> events;
    std::vector<std::string> logs;
    std::vector<std::string> boxes;
    std::optional<composition::Page> page;
    // Runs inside every pump, as an event handler would.
    std::function<void()> onPump;

    void selectPage(composition::Page p) override {
        page = p;
        events.push_back(p == composition::Page::Logs ? "page:Logs" : "page:Configurações");
    }
    void setProgressMaximum(int maximum) override {
        events.push_back("max:" + std::to_string(maximum));
    }
    void setProgressPosition(int position) override {
        events.push_back("pos:" + std::to_string(position));
    }
    void setCounterLabel(const std::string& caption) override {
        events.push_back("label:" + caption);
    }
    void appendLog(const std::string& line) override {
        events.push_back("log");
        logs.push_back(line);
    }
    void showMessage(const std::string& text) override {
        events.push_back("box");
        boxes.push_back(text);
    }
    // The run's pump (RunOptions::pump).
    void pump() {
        events.push_back("pump");
        if (onPump) {
            onPump();
        }
    }
};

}  // namespace lembrix::e2e
