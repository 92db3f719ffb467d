// lembrix-dispatch: the reminder run without a window, for scheduled use. The log lines go to
// stdout, the message box text to stderr, and the exit status says how the run ended
// (dispatch/exitstatus.h). The program's own messages are Portuguese, like the log lines.

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDate>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "composition/dryruntransport.h"
#include "composition/historyrecorder.h"
#include "composition/oauthaccess.h"
#include "composition/reminderrun.h"
#include "composition/testemail.h"
#include "composition/translation.h"
#include "config/credentialstore.h"
#include "config/settingslocation.h"
#include "config/settingsstore.h"
#include "dispatch/exitstatus.h"
#include "dispatch/headlessscreen.h"
#include "dispatch/options.h"
#include "dispatch/stopsignals.h"
#include "erp/erpdatabase.h"
#include "history/csv.h"
#include "history/location.h"
#include "history/table.h"
#include "net/tlsopenssl.h"
#include "oauth/signin.h"
#include "textutil/error.h"

namespace fs = std::filesystem;
using lembrix::Error;
using namespace lembrix::dispatch;
using lembrix::composition::RunOptions;
using lembrix::config::CredentialStore;
using lembrix::config::Settings;
using lembrix::config::SettingsFile;
using lembrix::config::SettingsStore;

namespace {

// The file's content without its final line break. A file other users may read is refused: the
// password would not be a secret.
std::string readPassword(const fs::path& path) {
    struct stat status {};
    // Only the other-users read bit is tested. A stat that fails, for a missing file say, falls
    // through to the open below, which reports it.
    if (::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
        throw Error(QCoreApplication::translate(
                        "lembrix-dispatch",
                        "the password file %1 can be read by other users; restrict it with "
                        "chmod 640 %1")
                        .arg(QString::fromStdString(path.string()))
                        .toStdString());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error(
            QCoreApplication::translate("lembrix-dispatch", "cannot read the password file %1")
                .arg(QString::fromStdString(path.string()))
                .toStdString());
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // One trailing LF and then one CR are stripped, so "secret\r\n" and "secret\n" both give
    // "secret"; an earlier line break stays in the password.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

// Whether this command needs a password that no file gives, so that the credential store is
// asked. The SMTP password is not needed when the authorization of the OAuth 2.0 sign-in is in a
// file, nor when the application flow's client secret is; reading the history needs none but
// the database's, and that only for the ERP's table.
bool credentialStoreNeeded(const Options& options, const SettingsFile& file) {
    // For --history the store is asked only when the history lives in the ERP's table and no file
    // gives the database password; the settings file is loaded here just to learn that back end.
    if (options.history) {
        return !options.dbPasswordFile && lembrix::composition::historyBackEnd(file.load()) ==
                                              lembrix::composition::HistoryBackEnd::Erp;
    }
    // For every other command the store is skipped only when a file gives the database password
    // and a password, token or client secret file covers the SMTP side. --db-password-file alone
    // still asks the store.
    return !options.dbPasswordFile ||
           !(options.smtpPasswordFile || options.oauthTokenFile || options.oauthClientSecretFile);
}

// The settings of the file; the passwords from the password files, the credential store
// filling in any that no file gives. The store's notices become log lines.
Settings loadSettings(const Options& options, std::ostream& log) {
    // Checked first, so a wrong --config path is reported by name before anything is read.
    if (!fs::exists(options.config)) {
        throw Error(QCoreApplication::translate("lembrix-dispatch", "settings file not found: %1")
                        .arg(QString::fromStdString(options.config.string()))
                        .toStdString());
    }
    SettingsFile file(options.config);
    Settings settings;
    if (!credentialStoreNeeded(options, file)) {
        settings = file.load();
    } else {
        SettingsStore store(file, CredentialStore());
        auto loaded = store.load();
        // Each notice becomes one time-stamped line of the headed log, so a notice also brings out
        // the heading line.
        for (const auto& notice : loaded.notices) {
            log << lembrix::composition::logTimeStamp(QDateTime::currentDateTime()) << " - "
                << notice << std::endl;
        }
        settings = std::move(loaded.settings);
    }
    // The password files are applied after the store, so a file's password overrides what the
    // store gave.
    if (options.dbPasswordFile) {
        settings.senhaBanco = readPassword(*options.dbPasswordFile);
    }
    if (options.smtpPasswordFile) {
        settings.senhaEmail = readPassword(*options.smtpPasswordFile);
    }
    return settings;
}

std::chrono::year_month_day toYmd(const QDate& d) {
    // QDate's month and day count from 1, as std::chrono's do, so the fields convert without an
    // offset.
    return std::chrono::year_month_day{std::chrono::year{d.year()},
                                       std::chrono::month{static_cast<unsigned>(d.month())},
                                       std::chrono::day{static_cast<unsigned>(d.day())}};
}

// The dry run: every reminder composed into DIR as .eml files; nothing sent, nothing marked.
RunOptions dryRunOptions(const fs::path& dir) {
    RunOptions options;
    options.dryRun = true;
    options.mark = false;
    // These three words go to the screen observer through RunOptions::words, in place of the ones
    // a real run uses.
    options.words = {"Gravado", "gravados", "gravadas"};
    // The directory is captured by value because the factory is called later, after this function
    // has returned.
    options.transport = [dir](const Settings& settings) {
        return std::make_unique<lembrix::composition::DryRunTransport>(settings, dir);
    };
    return options;
}

// The test e-mail: the dialogue and the outcome on stdout, a failure's cause on stderr.
int sendTestEmail(const Settings& settings, std::chrono::year_month_day date,
                  const RunOptions& options, const std::string& address) {
    const lembrix::composition::TestEmailResult result = lembrix::composition::sendTestEmail(
        lembrix::composition::prepareTestEmail(settings, date, address, options), options, nullptr,
        options.pump);
    for (const std::string& line : result.dialogue) {
        std::cout << line << '\n';
    }
    std::cout << "Nome fantasia de exemplo: \"" << lembrix::composition::kSampleFantasia
              << "\" (o disparo real usa o da tabela parametros)." << '\n';
    // A history failure does not undo the send: it is reported on stdout and makes the status 1
    // instead of 0.
    if (!result.historyError.empty()) {
        std::cout << "Aviso: não foi possível gravar o histórico. " << result.historyError << '\n';
    }
    if (result.sent) {
        std::cout << "E-mail de teste enviado para " << result.recipient << "." << std::endl;
        return result.historyError.empty() ? kExitSent : kExitSomeFailed;
    }
    // stdout is flushed before stderr is written, so the dialogue comes before the error when both
    // streams go to one terminal or file.
    std::cout << std::flush;
    std::cerr << "Falha no e-mail de teste para " << result.recipient << ": " << result.error
              << std::endl;
    return kExitSomeFailed;
}

// Where this run keeps the OAuth 2.0 authorization: the file given, else the credential store
// with the refresh lock beside the settings file.
lembrix::composition::TokenStoreFactory tokenStores(const Options& options) {
    if (options.oauthTokenFile) {
        // The path is copied into the factory, so the factory stays valid after options is gone.
        return [file = *options.oauthTokenFile](const Settings&) {
            return std::make_unique<lembrix::oauth::FileTokenStore>(file);
        };
    }
    // All token stores this factory makes share one CredentialStore, kept alive by the shared_ptr
    // in every copy of the factory. The lock path is the settings path with ".oauth2.lock"
    // appended: /etc/lembrix/ERP.INI gives /etc/lembrix/ERP.INI.oauth2.lock.
    return [lockFile = fs::path(options.config.string() + ".oauth2.lock"),
            store = std::make_shared<CredentialStore>()](const Settings& settings) {
        return lembrix::composition::credentialTokenStore(*store, settings, lockFile);
    };
}

// The sign-in: the code to type (or the address to open) on stdout, the outcome after it.
int oauthLogin(const Settings& settings, const Options& options, const StopSignals& stop,
               const std::string& clientSecret) {
    const std::unique_ptr<lembrix::oauth::TokenStore> store = tokenStores(options)(settings);
    lembrix::oauth::SignInHooks hooks;
    hooks.showCode = [](const lembrix::oauth::DevicePrompt& prompt) {
        std::cout << "Abra " << prompt.verificationUri << '\n'
                  << "e digite o código " << prompt.userCode << '\n';
        if (!prompt.verificationUriComplete.empty()) {
            std::cout << "(ou abra " << prompt.verificationUriComplete << ")\n";
        }
        // The count divided by 60 truncates to whole units: a count of 900 prints 15, and 899
        // prints 14.
        std::cout << "O código vale " << prompt.expiresIn.count() / 60 << " min." << std::endl;
    };
    hooks.openBrowser = [](const std::string& url) {
        std::cout << "Abra no navegador:\n" << url << std::endl;
        // xdg-open is started only when a display variable is set. The address is printed in every
        // case, so an ssh session can copy it.
        if (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
            QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
        }
    };
    // The hook is true once StopSignals has seen a stop signal.
    hooks.cancelled = [&stop] { return stop.requested(); };
    try {
        const lembrix::oauth::Grant grant = lembrix::oauth::signIn(
            lembrix::composition::oauthConfig(settings), *store, hooks, clientSecret);
        std::cout << "Conectado como "
                  << (grant.account.empty() ? settings.usuarioEmail : grant.account)
                  << " — autorização guardada em " << store->where() << "." << std::endl;
        return kExitSent;
    } catch (const lembrix::oauth::OAuthError& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << std::endl;
        // Only a configuration error maps to 2; any other OAuth failure gives 1.
        return error.kind() == lembrix::oauth::OAuthError::Kind::Config ? kExitConfiguration
                                                                        : kExitSomeFailed;
    }
}

int oauthLogout(const Settings& settings, const Options& options, const std::string& clientSecret) {
    const std::unique_ptr<lembrix::oauth::TokenStore> store = tokenStores(options)(settings);
    try {
        const lembrix::oauth::SignOutOutcome outcome = lembrix::oauth::signOut(
            lembrix::composition::oauthConfig(settings), *store, clientSecret);
        std::cout << outcome.message << std::endl;
        return kExitSent;
    } catch (const lembrix::oauth::OAuthError& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << std::endl;
        return error.kind() == lembrix::oauth::OAuthError::Kind::Config ? kExitConfiguration
                                                                        : kExitSomeFailed;
    }
}

// --history: the rows as a table, or as CSV.
int printHistory(const Settings& settings, const Options& options) {
    const std::unique_ptr<lembrix::history::Store> store = lembrix::composition::openHistory(
        settings, options.historyFile.value_or(lembrix::history::historyFile()));
    // A null store is reported as the history being off and counts as a configuration error,
    // status 2.
    if (!store) {
        std::cerr << "lembrix-dispatch: "
                  << text(QT_TRANSLATE_NOOP("lembrix-dispatch", "the history is off (HISTORICO=0)"))
                  << '\n';
        return kExitConfiguration;
    }
    lembrix::history::Filter filter;
    filter.from = options.from;
    filter.to = options.to;
    filter.search = options.search;
    if (options.csv) {
        (void)lembrix::history::exportCsv(*store, filter, std::cout,
                                          options.csvDocuments
                                              ? lembrix::history::CsvLayout::PerDocument
                                              : lembrix::history::CsvLayout::PerAttempt);
        std::cout << std::flush;
        return kExitSent;
    }
    std::vector<lembrix::history::Entry> rows;
    // Every matching row is gathered in memory before the table is written.
    store->visit(filter, [&rows](const lembrix::history::Entry& e) { rows.push_back(e); });
    lembrix::history::writeTable(rows, std::cout);
    return kExitSent;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any other thread starts, so that every one of them leaves the signals to it.
    const StopSignals stop;
    // The OpenSSL TLS back end is registered before any connection can be made.
    lembrix::net::TlsOpenSsl::registerAsDefault();
    QCoreApplication application(argc, argv);
    // Its own texts in the operator's language (LANG), before anything is said.
    lembrix::composition::installProgramTranslation();

    Options options;
    try {
        // The arguments come from QCoreApplication, which is why the application is built first.
        options = parseOptions(QCoreApplication::arguments());
    } catch (const Error& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << '\n';
        return kExitConfiguration;
    }
    // --version is answered before --help and before the settings path is resolved, so it needs no
    // settings file.
    if (options.version) {
        std::cout << "lembrix-dispatch " LEMBRIX_VERSION "\n";
        return kExitSent;
    }
    // The default path is resolved before --help, so the usage text can name the file this run
    // would read.
    if (options.config.empty()) {
        options.config = lembrix::config::settingsPath(lembrix::config::SettingsUser::Dispatch);
    }
    if (options.help) {
        std::cout << usage()
                  << QCoreApplication::translate("lembrix-dispatch",
                                                 "Settings file of this run: %1")
                         .arg(QString::fromStdString(options.config.string()))
                         .toStdString()
                  << '\n';
        return kExitSent;
    }

    try {
        // The heading is printed only with the first log line, so a run that logs nothing leaves
        // stdout empty.
        HeadedLog log(std::cout, "Configurações lidas de " + options.config.string());
        Settings settings = loadSettings(options, log);
        if (options.keepGoing) {
            // --keep-going can only turn the setting on; it never clears a CONTINUARAPOSFALHA=1
            // from the file.
            settings.continuarAposFalha = true;
        }
        // The client secret is read before a command is chosen, so a bad secret file stops every
        // command, not only the ones that use the secret.
        const std::string clientSecret = options.oauthClientSecretFile
                                             ? readPassword(*options.oauthClientSecretFile)
                                             : std::string();
        // The commands are tried in this order. parseOptions already keeps the OAuth ones and
        // --history apart from the others, so the order only matters for what it lets through.
        if (options.oauthLogin) {
            return oauthLogin(settings, options, stop, clientSecret);
        }
        if (options.oauthLogout) {
            return oauthLogout(settings, options, clientSecret);
        }
        if (options.history) {
            return printHistory(settings, options);
        }
        // --date sets the reference date; without it the local current date is used.
        const std::chrono::year_month_day date = toYmd(options.date.value_or(QDate::currentDate()));
        // The dry-run options are filled first, so the fields set below apply to both kinds of
        // run. parseOptions guarantees that output is set whenever dryRun is.
        RunOptions runOptions = options.dryRun ? dryRunOptions(*options.output) : RunOptions{};
        runOptions.program = "lembrix-dispatch";
        runOptions.pump = [] { pumpEvents(); };
        runOptions.stopRequested = [&stop] { return stop.requested(); };
        runOptions.tokenStore = tokenStores(options);
        runOptions.clientSecret = clientSecret;
        if (options.testEmail) {
            return sendTestEmail(settings, date, runOptions, *options.testEmail);
        }
        HeadlessScreen screen(log, std::cerr);
        // The observer's error lines share stderr with the screen's message texts.
        HeadlessObserver observer(screen, settings, runOptions, options.config, std::cerr);
        lembrix::erp::ErpDatabase database;
        const lembrix::run::RunResult result =
            lembrix::composition::ReminderRun(database, std::move(runOptions))
                .dispararAvisos(settings, date, observer);
        // An interrupted run exits with 128 plus the signal number, whatever else the result
        // holds: SIGTERM (15) gives 143.
        if (result.interrupted) {
            return kExitSignalBase + stop.signal();
        }
        return exitStatusOf(result);
    } catch (const std::exception& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << '\n';
        return kExitConfiguration;
    }
}
