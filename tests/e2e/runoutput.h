#pragma once

// What the end-to-end tests read in a run's output: its lines, their time stamps and its
// summary, and a finished process's status and streams.

#include <sstream>
#include <string>
#include <vector>

namespace lembrix::e2e {

// The stamp that starts every log line ("17/12/2026 08:00:01"), as a regular expression.
inline constexpr const char* kStampPattern =
    "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The summary line that ends a run with these counts; any duration. A dry run counts what it
// wrote ("gravados").
inline std::string summary(int sent, int failed, int notProcessed,
                           const std::string& word = "enviados") {
    return std::string(kStampPattern) + " - Resumo: " + word + " " + std::to_string(sent) +
           ", com falha " + std::to_string(failed) + ", não processados " +
           std::to_string(notProcessed) + "; duração [0-9]+,[0-9] s\\.";
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A finished process: its exit status and what it wrote.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

}  // namespace lembrix::e2e
