// lembrix-dispatch: the reminder run without a window, for scheduled use. The log lines go to
// stdout, the message box text to stderr. Exit status: 0 when every reminder was sent (or there
// was nothing to send), 1 when a reminder failed, 2 for configuration or database errors.

#include <QCoreApplication>
#include <QDate>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/credentialstore.h"
#include "app/headlessscreen.h"
#include "app/reminderrun.h"
#include "app/settingsstore.h"
#include "messageform/messageform.h"
#include "net/tlsopenssl.h"
#include "textutil/error.h"

namespace fs = std::filesystem;
using lembrix::Error;
using namespace lembrix::app;

namespace {

constexpr int kExitSent = 0;
constexpr int kExitReminderFailed = 1;
constexpr int kExitConfiguration = 2;

constexpr const char* kUsage =
    "Usage: lembrix-dispatch [OPTION]...\n"
    "Sends the payment reminders due within three days, as the window's run does.\n"
    "\n"
    "  --config FILE              settings file (default: ERP.INI beside the executable)\n"
    "  --date YYYY-MM-DD          reference date of the run (default: today)\n"
    "  --db-password-file FILE    database password, instead of the credential store\n"
    "  --smtp-password-file FILE  SMTP password, instead of the credential store\n"
    "  --dry-run                  compose the reminders, send nothing, mark nothing\n"
    "  --output DIR               with --dry-run: where each reminder is written as .eml\n"
    "  --help                     show this text\n"
    "\n"
    "Log lines go to stdout, the error message of a failed reminder to stderr.\n"
    "Exit status: 0 all sent (or nothing to send), 1 a reminder failed,\n"
    "2 configuration or database errors.\n";

struct Options {
    fs::path config;
    std::optional<QDate> date;
    std::optional<fs::path> dbPasswordFile;
    std::optional<fs::path> smtpPasswordFile;
    bool dryRun = false;
    std::optional<fs::path> output;
    bool help = false;
};

Options parseOptions(const QStringList& args) {
    Options options;
    const auto value = [&](qsizetype& i) -> std::string {
        if (i + 1 >= args.size()) {
            throw Error(args[i].toStdString() + " needs a value");
        }
        return args[++i].toStdString();
    };
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--config") {
            options.config = value(i);
        } else if (arg == "--date") {
            const std::string text = value(i);
            const QDate date = QDate::fromString(QString::fromStdString(text), Qt::ISODate);
            if (!date.isValid() || text.size() != 10) {
                throw Error("--date wants YYYY-MM-DD, not \"" + text + "\"");
            }
            options.date = date;
        } else if (arg == "--db-password-file") {
            options.dbPasswordFile = value(i);
        } else if (arg == "--smtp-password-file") {
            options.smtpPasswordFile = value(i);
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--output") {
            options.output = value(i);
        } else {
            throw Error("unknown option " + arg.toStdString() + " (see --help)");
        }
    }
    if (options.dryRun != options.output.has_value()) {
        throw Error("--dry-run and --output DIR go together");
    }
    return options;
}

// The file's content without its final line break.
std::string readPassword(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("cannot read the password file " + path.string());
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

// The settings of the file; the passwords from the password files, the credential store
// filling in any that no file gives. The store's notices become log lines.
Settings loadSettings(const Options& options, std::ostream& log) {
    if (!fs::exists(options.config)) {
        throw Error("no settings file " + options.config.string());
    }
    SettingsFile file(options.config);
    Settings settings;
    if (options.dbPasswordFile && options.smtpPasswordFile) {
        settings = file.load();
    } else {
        SettingsStore store(file, CredentialStore());
        auto loaded = store.load();
        for (const auto& notice : loaded.notices) {
            log << logTimeStamp(QDateTime::currentDateTime()) << " - " << notice << '\n';
        }
        settings = std::move(loaded.settings);
    }
    if (options.dbPasswordFile) {
        settings.senhaBanco = readPassword(*options.dbPasswordFile);
    }
    if (options.smtpPasswordFile) {
        settings.senhaEmail = readPassword(*options.smtpPasswordFile);
    }
    return settings;
}

std::chrono::year_month_day toYmd(const QDate& d) {
    return std::chrono::year_month_day{std::chrono::year{d.year()},
                                       std::chrono::month{static_cast<unsigned>(d.month())},
                                       std::chrono::day{static_cast<unsigned>(d.day())}};
}

// The dry run's hand-over: the message as it would be sent, written to DIR/NNNN-codigo.eml.
RunOptions dryRunOptions(const fs::path& dir) {
    fs::create_directories(dir);
    RunOptions options;
    options.mark = false;
    options.successWord = "Gravado";
    options.deliver = [dir, count = 0](lembrix::messageform::MessageForm& form,
                                       const Receivable& receivable) mutable {
        std::ostringstream name;
        name << std::setw(4) << std::setfill('0') << ++count << '-' << receivable.codigo << ".eml";
        form.prepararEnvio();
        form.mailer().saveToFile((dir / name.str()).string());
    };
    return options;
}

int exitStatus(const RunResult& result, const fs::path& config) {
    switch (result.outcome) {
        case RunOutcome::MissingSetting:
            std::cerr << "lembrix-dispatch: " << result.detail << " is empty in " << config.string()
                      << '\n';
            return kExitConfiguration;
        case RunOutcome::ConnectFailed:
            std::cerr << "lembrix-dispatch: cannot connect to the database: " << result.detail
                      << '\n';
            return kExitConfiguration;
        case RunOutcome::Failed:
            return kExitReminderFailed;
        case RunOutcome::Sunday:
        case RunOutcome::Busy:
        case RunOutcome::Completed:
            break;
    }
    return kExitSent;
}

}  // namespace

int main(int argc, char* argv[]) {
    lembrix::net::TlsOpenSsl::registerAsDefault();
    QCoreApplication application(argc, argv);

    Options options;
    try {
        options = parseOptions(QCoreApplication::arguments());
    } catch (const Error& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << '\n';
        return kExitConfiguration;
    }
    if (options.help) {
        std::cout << kUsage;
        return kExitSent;
    }
    if (options.config.empty()) {
        options.config = SettingsFile::defaultPath();
    }

    try {
        const Settings settings = loadSettings(options, std::cout);
        HeadlessScreen screen(settings, toYmd(options.date.value_or(QDate::currentDate())),
                              std::cout, std::cerr);
        ErpDatabase database;
        ReminderRun run(screen, database,
                        options.dryRun ? dryRunOptions(*options.output) : RunOptions{});
        return exitStatus(run.dispararAvisos(), options.config);
    } catch (const std::exception& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << '\n';
        return kExitConfiguration;
    }
}
