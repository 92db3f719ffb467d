// lembrix-dispatch: the reminder run without a window, for scheduled use. The log lines go to
// stdout, the message box text to stderr, and the exit status says how the run ended
// (app/exitstatus.h). The program's own messages are Portuguese, like the log lines.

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

#include "app/credentialstore.h"
#include "app/dryruntransport.h"
#include "app/exitstatus.h"
#include "app/headlessscreen.h"
#include "app/historyrecorder.h"
#include "app/oauthaccess.h"
#include "app/reminderrun.h"
#include "app/settingslocation.h"
#include "app/settingsstore.h"
#include "app/stopsignals.h"
#include "history/csv.h"
#include "history/location.h"
#include "history/table.h"
#include "net/tlsopenssl.h"
#include "oauth/signin.h"
#include "textutil/error.h"

namespace fs = std::filesystem;
using lembrix::Error;
using namespace lembrix::app;

namespace {

// Printed by --help, with the settings file of the run added after it. It describes options,
// settings and exit statuses that parseOptions, the run and the exit codes carry out, so a change
// there needs this text changed too.
constexpr const char* kUsage =
    "Usage: lembrix-dispatch [OPTION]...\n"
    "Sends the payment reminders due within three days, as the window's run does.\n"
    "\n"
    "  --config FILE              settings file (default: ERP.INI beside the executable when\n"
    "                             there is one, otherwise /etc/lembrix/ERP.INI)\n"
    "  --date YYYY-MM-DD          reference date of the run (default: today)\n"
    "  --db-password-file FILE    database password, instead of the credential store\n"
    "  --smtp-password-file FILE  SMTP password, instead of the credential store\n"
    "  --dry-run                  compose the reminders, send nothing, mark nothing\n"
    "  --output DIR               with --dry-run: where each reminder is written as .eml\n"
    "  --keep-going               go on past a reminder that failed on its own (an address\n"
    "                             refused before sending, a 4xx or 5xx reply to its MAIL, RCPT\n"
    "                             or DATA); it is tried again by the next run. A failure of the\n"
    "                             connection, TLS, login or database still stops the run\n"
    "                             (the same as CONTINUARAPOSFALHA=1 in the settings file)\n"
    "  --history                  print the history of the reminders (every attempt, newest\n"
    "                             first) instead of a run; with --from DATE and --to DATE\n"
    "                             (YYYY-MM-DD, local days, both included), --search TEXT\n"
    "                             (customer, e-mail or document number; case and accents\n"
    "                             ignored) and --csv (UTF-8 with BOM, \";\"-separated, CRLF)\n"
    "  --test-email [ADDRESS]     send one sample reminder, subject \"[TESTE] ...\", to ADDRESS\n"
    "                             (default: the SMTP user's own address) and show the SMTP\n"
    "                             dialogue with secrets masked; reads and marks nothing in the\n"
    "                             database\n"
    "  --oauth-login              sign in with OAuth 2.0 (AUTENTICACAO=OAUTH2): shows the code\n"
    "                             to type at the provider's page (OAUTH2FLUXO=DISPOSITIVO) or\n"
    "                             the address to open (NAVEGADOR), and keeps the authorization\n"
    "  --oauth-logout             revoke the kept authorization at the provider (when it has a\n"
    "                             revocation endpoint) and forget it\n"
    "  --oauth-token-file FILE    keep the OAuth 2.0 authorization in FILE (created 0600;\n"
    "                             refused when other users can read it) instead of the\n"
    "                             credential store: the unattended runs' way\n"
    "  --oauth-client-secret-file FILE\n"
    "                             the client secret of OAUTH2FLUXO=APLICATIVO, instead of the\n"
    "                             credential store\n"
    "  --help                     show this text\n"
    "  --version                  show the version\n"
    "\n"
    "The first log line names the settings file that was read.\n"
    "Passwords: without a desktop session (cron, ssh, a service) the credential store is not\n"
    "reachable, so give both --db-password-file and --smtp-password-file; each file holds the\n"
    "password on its first line and should be readable by the scheduling user only.\n"
    "\n"
    "Settings of section LEMBRIX read by this program besides the connection ones:\n"
    "  CONTINUARAPOSFALHA=1  as --keep-going\n"
    "  MAXPORMINUTO=N        at most N reminders a minute, each at least 60 s / N after the\n"
    "                        one before (0, the default: no limit)\n"
    "  UMACONEXAO=1          one SMTP session for the whole run (RSET between reminders, a\n"
    "                        new login only after a failure or a closed connection)\n"
    "  PIPELINING=1          MAIL, RCPT and DATA sent together when the server offers\n"
    "                        PIPELINING (without UMACONEXAO=1, QUIT goes with the end of data)\n"
    "  REDIRECIONAR=ADDRESS  every reminder goes to ADDRESS instead of the customers, and\n"
    "                        nothing is marked (to try the program on a copy of the ERP)\n"
    "  AGRUPAR=1             one message per customer and e-mail text with all of its\n"
    "                        receivables due in the run, marked together once it was sent\n"
    "  HISTORICO=            where every attempt is recorded: empty (the default) the file\n"
    "                        $STATE_DIRECTORY/historico.sqlite when STATE_DIRECTORY is set\n"
    "                        (the packaged timer: /var/lib/lembrix), else\n"
    "                        $XDG_DATA_HOME/lembrix/historico.sqlite; ERP the table\n"
    "                        lembrix_envios of the ERP database (see the README); 0 none\n"
    "  HISTORICODIAS=N       rows older than N days are removed at the start of a run (0,\n"
    "                        the default: keep every row)\n"
    "\n"
    "A reminder the server throttles is tried again after 60 s, 120 s, 240 s... while the\n"
    "run's throttle waits stay within 15 minutes. Throttling is a 421 reply at any point, or a\n"
    "4.7.x reply to the greeting, EHLO, MAIL FROM or the end of the data; a 4xx reply to one\n"
    "RCPT is that reminder's own (temporary) failure.\n"
    "\n"
    "Log lines go to stdout, ending with a summary line (sent, failed, not processed, time);\n"
    "the error message of a failed reminder goes to stderr.\n"
    "SIGTERM or SIGINT (systemctl stop, Ctrl+C) end the run after the reminder in flight, with\n"
    "what the server took marked and the summary written; a second one ends it at once.\n"
    "\n"
    "Exit status:\n"
    "   0  every reminder was sent, none was due, or another station was sending\n"
    "   1  one or more reminders failed (the others were sent), or the history could not\n"
    "      record some of them\n"
    "   2  configuration error (option, settings or password file), or the database failed a\n"
    "      query or a marking\n"
    "  69  the mail server or the database could not be used (connect, TLS, login)\n"
    "  75  temporary: throttled past the run's 15 minutes, a time-out or a dropped connection\n"
    " 130  stopped by SIGINT; 143 stopped by SIGTERM (128 + the signal)\n"
    "\n";

// Filled by parseOptions. The optionals stay empty when their option is absent, so a given value
// can be told from a default. An empty config means that --config was not given, and main resolves
// it.
struct Options {
    fs::path config;
    std::optional<QDate> date;
    std::optional<fs::path> dbPasswordFile;
    std::optional<fs::path> smtpPasswordFile;
    bool dryRun = false;
    std::optional<fs::path> output;
    bool keepGoing = false;
    // --test-email; the address may be empty (the SMTP user's own).
    std::optional<std::string> testEmail;
    bool oauthLogin = false;
    bool oauthLogout = false;
    std::optional<fs::path> oauthTokenFile;
    std::optional<fs::path> oauthClientSecretFile;
    bool history = false;
    std::optional<QDate> from;
    std::optional<QDate> to;
    std::string search;
    bool csv = false;
    bool help = false;
    bool version = false;
};

// YYYY-MM-DD, as --date takes it.
QDate parseDate(const std::string& option, const std::string& text) {
    // The length check holds the text to exactly ten characters, so "2024-1-5", or anything after
    // the date, is refused whatever the parser makes of it.
    const QDate date = QDate::fromString(QString::fromStdString(text), Qt::ISODate);
    if (!date.isValid() || text.size() != 10) {
        throw Error(option + " espera AAAA-MM-DD, não \"" + text + "\"");
    }
    return date;
}

Options parseOptions(const QStringList& args) {
    Options options;
    // Takes the argument after the option and advances i, so the loop does not read that value as
    // an option. An option given last, such as a final "--date", throws instead.
    const auto value = [&](qsizetype& i) -> std::string {
        if (i + 1 >= args.size()) {
            throw Error("a opção " + args[i].toStdString() + " precisa de um valor");
        }
        return args[++i].toStdString();
    };
    // Index 0 is the program's own name.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--config") {
            options.config = value(i);
        } else if (arg == "--date") {
            options.date = parseDate("--date", value(i));
        } else if (arg == "--history") {
            options.history = true;
        } else if (arg == "--from") {
            options.from = parseDate("--from", value(i));
        } else if (arg == "--to") {
            options.to = parseDate("--to", value(i));
        } else if (arg == "--search") {
            options.search = value(i);
        } else if (arg == "--csv") {
            options.csv = true;
        } else if (arg == "--db-password-file") {
            options.dbPasswordFile = value(i);
        } else if (arg == "--smtp-password-file") {
            options.smtpPasswordFile = value(i);
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--output") {
            options.output = value(i);
        } else if (arg == "--keep-going") {
            options.keepGoing = true;
        } else if (arg == "--oauth-login") {
            options.oauthLogin = true;
        } else if (arg == "--oauth-logout") {
            options.oauthLogout = true;
        } else if (arg == "--oauth-token-file") {
            options.oauthTokenFile = value(i);
        } else if (arg == "--oauth-client-secret-file") {
            options.oauthClientSecretFile = value(i);
        } else if (arg == "--test-email") {
            // The address is optional: the next argument is one unless it is an option.
            options.testEmail = std::string();
            if (i + 1 < args.size() && !args[i + 1].startsWith("-")) {
                options.testEmail = args[++i].toStdString();
            }
        } else {
            throw Error("opção desconhecida " + arg.toStdString() + " (veja --help)");
        }
    }
    // Both or neither: "--output DIR" alone and "--dry-run" alone are both refused.
    if (options.dryRun != options.output.has_value()) {
        throw Error("--dry-run e --output DIR vão juntas");
    }
    if (options.testEmail && options.dryRun) {
        throw Error("--test-email não vai com --dry-run");
    }
    // The filter options mean nothing outside --history, so they are refused rather than ignored.
    if (!options.history &&
        (options.from || options.to || !options.search.empty() || options.csv)) {
        throw Error("--from, --to, --search e --csv vão com --history");
    }
    // --help and --version may still go with --history; the other actions may not.
    if (options.history && (options.dryRun || options.testEmail || options.oauthLogin ||
                            options.oauthLogout || options.keepGoing)) {
        throw Error("--history vai sozinha (com --from, --to, --search e --csv)");
    }
    // Counts the actions that were asked for. The test e-mail and the dry run have already been
    // refused together above, so this count only matters when one of the OAuth options is set.
    // "--oauth-login --oauth-logout" counts 2 and is refused.
    const int actions = int{options.oauthLogin} + int{options.oauthLogout} +
                        int{options.testEmail.has_value()} + int{options.dryRun};
    if ((options.oauthLogin || options.oauthLogout) && actions > 1) {
        throw Error("--oauth-login e --oauth-logout vão sozinhas (sem --test-email nem --dry-run)");
    }
    return options;
}

// The file's content without its final line break. A file other users may read is refused: the
// password would not be a secret.
std::string readPassword(const fs::path& path) {
    struct stat status {};
    // Only a file that any user may read is refused. A file that its group may read passes, which
    // fits the chmod 640 advice in the message.
    if (::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
        throw Error("o arquivo de senha " + path.string() +
                    " pode ser lido por outros usuários; restrinja-o com chmod 640 " +
                    path.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("não foi possível ler o arquivo de senha " + path.string());
    }
    // Reads the whole file, not just its first line. Only the final line break is taken off below.
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Strips one "\n" and then one "\r", so "secret\n" and "secret\r\n" both give "secret".
    // "secret\n\n" keeps one "\n".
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
    // Reading the history asks the store only when no database password file is given and the
    // history is the ERP table. Any other back end needs no password. The settings file is loaded
    // an extra time just to learn the back end.
    if (options.history) {
        return !options.dbPasswordFile && historyBackEnd(file.load()) == HistoryBackEnd::Erp;
    }
    // Otherwise the store is asked unless the database password comes from a file and one of the
    // three files covers the SMTP side. For example, --db-password-file with --oauth-token-file
    // needs no store, while --db-password-file alone does.
    return !options.dbPasswordFile ||
           !(options.smtpPasswordFile || options.oauthTokenFile || options.oauthClientSecretFile);
}

// The settings of the file; the passwords from the password files, the credential store
// filling in any that no file gives. The store's notices become log lines.
Settings loadSettings(const Options& options, std::ostream& log) {
    if (!fs::exists(options.config)) {
        throw Error("arquivo de configuração inexistente: " + options.config.string());
    }
    SettingsFile file(options.config);
    Settings settings;
    // Without the store, the passwords are whatever the file itself holds, until the password
    // files below override them.
    if (!credentialStoreNeeded(options, file)) {
        settings = file.load();
    } else {
        SettingsStore store(file, CredentialStore());
        auto loaded = store.load();
        // The store's notices get the same time stamp and " - " prefix as the other lines, so they
        // read as part of the run's log.
        for (const auto& notice : loaded.notices) {
            log << logTimeStamp(QDateTime::currentDateTime()) << " - " << notice << std::endl;
        }
        settings = std::move(loaded.settings);
    }
    // The password files are applied last, so they win over both the store and the settings file.
    if (options.dbPasswordFile) {
        settings.senhaBanco = readPassword(*options.dbPasswordFile);
    }
    if (options.smtpPasswordFile) {
        settings.senhaEmail = readPassword(*options.smtpPasswordFile);
    }
    return settings;
}

// Copies the fields one by one. Months and days are counted from 1 in both types, so no offset is
// needed.
std::chrono::year_month_day toYmd(const QDate& d) {
    return std::chrono::year_month_day{std::chrono::year{d.year()},
                                       std::chrono::month{static_cast<unsigned>(d.month())},
                                       std::chrono::day{static_cast<unsigned>(d.day())}};
}

// The dry run: every reminder composed into DIR as .eml files; nothing sent, nothing marked.
RunOptions dryRunOptions(const fs::path& dir) {
    RunOptions options;
    options.dryRun = true;
    // Nothing is marked in the database, so the same receivables are composed again by the next
    // real run.
    options.mark = false;
    // The words the run's messages use for what it did with the reminders ("recorded", in its
    // singular and plural forms).
    options.words = {"Gravado", "gravados", "gravadas"};
    // dir is captured by value, so the factory stays valid after this function returns. Each call
    // builds a DryRunTransport for the settings that the run passes in.
    options.transport = [dir](const Settings& settings) {
        return std::make_unique<DryRunTransport>(settings, dir);
    };
    return options;
}

int exitStatus(const RunResult& result, const fs::path& config) {
    // Only these two outcomes print a cause here, such as "host está vazio em
    // /etc/lembrix/ERP.INI". Every outcome, these two included, then gets its code from
    // exitStatusOf.
    if (result.outcome == RunOutcome::MissingSetting) {
        std::cerr << "lembrix-dispatch: " << result.detail << " está vazio em " << config.string()
                  << '\n';
    } else if (result.outcome == RunOutcome::ConnectFailed) {
        std::cerr << "lembrix-dispatch: não foi possível conectar ao banco de dados: "
                  << result.detail << '\n';
    }
    return exitStatusOf(result);
}

// The test e-mail: the dialogue and the outcome on stdout, a failure's cause on stderr.
int sendTestEmail(const ReminderRun& run, const std::string& address) {
    const TestEmailResult result = run.sendTestEmail(address);
    // The dialogue comes before the outcome, so a failure can be read against the replies that led
    // to it.
    for (const std::string& line : result.dialogue) {
        std::cout << line << '\n';
    }
    std::cout << "Nome fantasia de exemplo: \"" << ReminderRun::kSampleFantasia
              << "\" (o disparo real usa o da tabela parametros)." << '\n';
    if (!result.historyError.empty()) {
        std::cout << "Aviso: não foi possível gravar o histórico. " << result.historyError << '\n';
    }
    if (result.sent) {
        std::cout << "E-mail de teste enviado para " << result.recipient << "." << std::endl;
        // A test e-mail that was sent but not recorded in the history still exits as a partial
        // failure. This matches status 1 in the usage text.
        return result.historyError.empty() ? kExitSent : kExitSomeFailed;
    }
    // stdout is flushed before stderr is written, so the dialogue comes out before the failure
    // line when both go to the same terminal or file.
    std::cout << std::flush;
    std::cerr << "Falha no e-mail de teste para " << result.recipient << ": " << result.error
              << std::endl;
    return kExitSomeFailed;
}

// Where this run keeps the OAuth 2.0 authorization: the file given, else the credential store
// with the refresh lock beside the settings file.
TokenStoreFactory tokenStores(const Options& options) {
    if (options.oauthTokenFile) {
        // Ignores the settings. Each call opens a new FileTokenStore on the same path.
        return [file = *options.oauthTokenFile](const Settings&) {
            return std::make_unique<lembrix::oauth::FileTokenStore>(file);
        };
    }
    // The lock lies beside the settings file, for example ERP.INI.oauth2.lock. The CredentialStore
    // is shared, so every copy of the factory uses one store, and that store outlives this
    // function.
    return [lockFile = fs::path(options.config.string() + ".oauth2.lock"),
            store = std::make_shared<CredentialStore>()](const Settings& settings) {
        return credentialTokenStore(*store, settings, lockFile);
    };
}

// The sign-in: the code to type (or the address to open) on stdout, the outcome after it.
int oauthLogin(const Settings& settings, const Options& options, const StopSignals& stop,
               const std::string& clientSecret) {
    // The store is kept for the whole sign-in, so that where() can name it afterwards.
    const std::unique_ptr<lembrix::oauth::TokenStore> store = tokenStores(options)(settings);
    lembrix::oauth::SignInHooks hooks;
    hooks.showCode = [](const lembrix::oauth::DevicePrompt& prompt) {
        std::cout << "Abra " << prompt.verificationUri << '\n'
                  << "e digite o código " << prompt.userCode << '\n';
        if (!prompt.verificationUriComplete.empty()) {
            std::cout << "(ou abra " << prompt.verificationUriComplete << ")\n";
        }
        // The count is divided by 60 with truncation: 900 gives 15, and 90 gives 1.
        std::cout << "O código vale " << prompt.expiresIn.count() / 60 << " min." << std::endl;
    };
    hooks.openBrowser = [](const std::string& url) {
        std::cout << "Abra no navegador:\n" << url << std::endl;
        // xdg-open is tried only when a graphical session is named. Under cron or ssh, the address
        // is only printed. The browser is started detached, so the sign-in does not wait for it to
        // close.
        if (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
            QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
        }
    };
    // SIGINT or SIGTERM ends a sign-in that is still waiting for the operator.
    hooks.cancelled = [&stop] { return stop.requested(); };
    try {
        const lembrix::oauth::Grant grant =
            lembrix::oauth::signIn(oauthConfig(settings), *store, hooks, clientSecret);
        // The SMTP user stands in when the provider named no account.
        std::cout << "Conectado como "
                  << (grant.account.empty() ? settings.usuarioEmail : grant.account)
                  << " — autorização guardada em " << store->where() << "." << std::endl;
        return kExitSent;
    } catch (const lembrix::oauth::OAuthError& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << std::endl;
        // A configuration error exits as 2. Any other OAuth failure exits as 1.
        return error.kind() == lembrix::oauth::OAuthError::Kind::Config ? kExitConfiguration
                                                                        : kExitSomeFailed;
    }
}

int oauthLogout(const Settings& settings, const Options& options,
                const std::string& clientSecret) {
    // The same store that the sign-in used, so signOut finds the authorization that oauthLogin
    // kept.
    const std::unique_ptr<lembrix::oauth::TokenStore> store = tokenStores(options)(settings);
    try {
        const lembrix::oauth::SignOutOutcome outcome =
            lembrix::oauth::signOut(oauthConfig(settings), *store, clientSecret);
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
    // A null store means that the history is turned off. The message names HISTORICO=0 as the
    // cause.
    const std::unique_ptr<lembrix::history::Store> store =
        openHistory(settings, lembrix::history::historyFile());
    if (!store) {
        std::cerr << "lembrix-dispatch: o histórico está desligado (HISTORICO=0)\n";
        return kExitConfiguration;
    }
    lembrix::history::Filter filter;
    filter.from = options.from;
    filter.to = options.to;
    filter.search = options.search;
    // The CSV is written straight to stdout. The flush makes sure that all of it is out before the
    // exit status is returned.
    if (options.csv) {
        (void)lembrix::history::exportCsv(*store, filter, std::cout);
        std::cout << std::flush;
        return kExitSent;
    }
    // The rows are collected first, because writeTable takes the whole list at once.
    std::vector<lembrix::history::Entry> rows;
    store->visit(filter, [&rows](const lembrix::history::Entry& e) { rows.push_back(e); });
    lembrix::history::writeTable(rows, std::cout);
    return kExitSent;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any other thread starts, so that every one of them leaves the signals to it.
    const StopSignals stop;
    // OpenSSL is made the default TLS back end before any connection can be opened.
    lembrix::net::TlsOpenSsl::registerAsDefault();
    // The Qt application exists before any Qt date, process or keychain call below.
    QCoreApplication application(argc, argv);

    Options options;
    try {
        // An option error exits as 2 before any settings file is looked at.
        options = parseOptions(QCoreApplication::arguments());
    } catch (const Error& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << '\n';
        return kExitConfiguration;
    }
    // Answered before the settings path is resolved, so --version works without any settings file.
    if (options.version) {
        std::cout << "lembrix-dispatch " LEMBRIX_VERSION "\n";
        return kExitSent;
    }
    // The default path is resolved only when no --config was given. --help below shows the path
    // that this run would read.
    if (options.config.empty()) {
        options.config = settingsPath(SettingsUser::Dispatch);
    }
    if (options.help) {
        std::cout << kUsage << "Settings file of this run: " << options.config.string() << '\n';
        return kExitSent;
    }

    try {
        // The log's first line names the settings file, as the usage text promises. Every line
        // goes to stdout.
        HeadedLog log(std::cout, "Configurações lidas de " + options.config.string());
        Settings settings = loadSettings(options, log);
        // The option can only turn on going past failures. Leaving it out does not turn
        // CONTINUARAPOSFALHA=1 off.
        if (options.keepGoing) {
            settings.continuarAposFalha = true;
        }
        // The reference date of the run: --date when given, otherwise today in local time.
        HeadlessScreen screen(settings, toYmd(options.date.value_or(QDate::currentDate())), log,
                              std::cerr);
        // Read before the branches, so the sign-in, the sign-out, the test e-mail and the run all
        // get the same secret. It stays empty when no file is given.
        const std::string clientSecret =
            options.oauthClientSecretFile ? readPassword(*options.oauthClientSecretFile)
                                          : std::string();
        // These three commands return before the ERP database object is built.
        if (options.oauthLogin) {
            return oauthLogin(settings, options, stop, clientSecret);
        }
        if (options.oauthLogout) {
            return oauthLogout(settings, options, clientSecret);
        }
        if (options.history) {
            return printHistory(settings, options);
        }
        ErpDatabase database;
        // A dry run starts from its own options, a real run from the defaults. The program name,
        // the stop check, the token store and the client secret are then set in both cases.
        RunOptions runOptions = options.dryRun ? dryRunOptions(*options.output) : RunOptions{};
        runOptions.program = "lembrix-dispatch";
        runOptions.stopRequested = [&stop] { return stop.requested(); };
        runOptions.tokenStore = tokenStores(options);
        runOptions.clientSecret = clientSecret;
        if (options.testEmail) {
            // The test e-mail uses a temporary ReminderRun with a copy of the run options, and
            // never calls dispararAvisos.
            return sendTestEmail(ReminderRun(screen, database, runOptions), *options.testEmail);
        }
        ReminderRun run(screen, database, std::move(runOptions));
        const RunResult result = run.dispararAvisos();
        // A stopped run exits as the usage text lists (130 for SIGINT, 143 for SIGTERM), whatever
        // its own outcome was. The check comes first, so the outcome's message and exit code are
        // not used.
        if (result.interrupted) {
            return kExitSignalBase + stop.signal();
        }
        return exitStatus(result, options.config);
    } catch (const std::exception& error) {
        std::cerr << "lembrix-dispatch: " << error.what() << '\n';
        return kExitConfiguration;
    }
}
