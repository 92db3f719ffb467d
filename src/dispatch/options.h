#pragma once

// lembrix-dispatch's command line: its options, their checks, and the text of --help.

#include <QDate>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <string>

namespace lembrix::dispatch {

// The text of --help, before the line that names this run's settings file, in the language of
// the translation installed (composition/translation.h).
[[nodiscard]] std::string usage();
// The translation of one of this program's English texts.
[[nodiscard]] std::string text(const char* source);

struct Options {
    std::filesystem::path config;
    std::optional<QDate> date;
    std::optional<std::filesystem::path> dbPasswordFile;
    std::optional<std::filesystem::path> smtpPasswordFile;
    bool dryRun = false;
    std::optional<std::filesystem::path> output;
    bool keepGoing = false;
    // --test-email; the address may be empty (the SMTP user's own).
    std::optional<std::string> testEmail;
    bool oauthLogin = false;
    bool oauthLogout = false;
    std::optional<std::filesystem::path> oauthTokenFile;
    std::optional<std::filesystem::path> oauthClientSecretFile;
    bool history = false;
    std::optional<QDate> from;
    std::optional<QDate> to;
    std::string search;
    bool csv = false;
    // --csv-documents: one line per document instead of one per attempt.
    bool csvDocuments = false;
    // --history-file: another history file to read (the timer's, from a shell).
    std::optional<std::filesystem::path> historyFile;
    bool help = false;
    bool version = false;
};

// The options of these arguments (the program's name first); throws lembrix::Error with the
// reason, in Portuguese, for an unknown option, a missing or malformed value, or options that do
// not go together.
[[nodiscard]] Options parseOptions(const QStringList& args);

}  // namespace lembrix::dispatch
