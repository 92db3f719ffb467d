/*
 * Turns the command line of lembrix-dispatch into Options and holds its translated usage text.
 * parseOptions walks the arguments once, filling fields and reading values through a helper that
 * advances the index. It then checks the combinations that cannot go together, and each rejection
 * throws Error with a translated message. text looks a source string up in the lembrix-dispatch
 * translation context, so the usage and the error strings are only marked with QT_TRANSLATE_NOOP
 * where they are written and are translated when used.
 */
#include "dispatch/options.h"

#include <QCoreApplication>

#include "textutil/error.h"

namespace lembrix::dispatch {

namespace {

// The English source of --help; its Portuguese is in the translation.
const char* const kUsage = QT_TRANSLATE_NOOP(
    "lembrix-dispatch",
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
    "                             ignored) and --csv (UTF-8 with BOM, \";\"-separated, CRLF;\n"
    "                             --csv-documents: one line per document, each amount in a\n"
    "                             field of its own); --history-file FILE reads another\n"
    "                             history file (the timer's /var/lib/lembrix/historico.sqlite)\n"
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
    "\n");

}  // namespace

std::string usage() {
    return text(kUsage);
}

std::string text(const char* source) {
    // QCoreApplication::translate returns the source text when no translation matches, so an
    // untranslated string still prints in English.
    return QCoreApplication::translate("lembrix-dispatch", source).toStdString();
}

namespace {

// YYYY-MM-DD, as --date takes it.
QDate parseDate(const std::string& option, const std::string& text) {
    const QDate date = QDate::fromString(QString::fromStdString(text), Qt::ISODate);
    // The date must pass Qt's ISO parse and also be exactly ten characters, so only the YYYY-MM-DD
    // form is accepted; "2024-02-30" fails the first test.
    if (!date.isValid() || text.size() != 10) {
        throw Error(
            QCoreApplication::translate("lembrix-dispatch", "%1 expects YYYY-MM-DD, not \"%2\"")
                .arg(QString::fromStdString(option), QString::fromStdString(text))
                .toStdString());
    }
    return date;
}

}  // namespace

Options parseOptions(const QStringList& args) {
    Options options;
    // value reads the argument after the option and moves i onto it, so the loop's ++i skips it.
    // An option given last has no value and throws.
    const auto value = [&](qsizetype& i) -> std::string {
        if (i + 1 >= args.size()) {
            throw Error(QCoreApplication::translate("lembrix-dispatch", "option %1 needs a value")
                            .arg(args[i])
                            .toStdString());
        }
        return args[++i].toStdString();
    };
    // The loop starts at 1 because args[0] is the program name.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        // -h is the only short form accepted.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--config") {
            // A repeated option overwrites the earlier value, so the last one counts.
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
        } else if (arg == "--csv-documents") {
            // --csv-documents implies --csv, so it asks for CSV output on its own.
            options.csv = true;
            options.csvDocuments = true;
        } else if (arg == "--history-file") {
            options.historyFile = value(i);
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
            // Anything that starts with "-" counts as an option. "--test-email --dry-run" leaves
            // the address empty, and an address that starts with "-" cannot be given. An empty
            // value means no address was given.
            if (i + 1 < args.size() && !args[i + 1].startsWith("-")) {
                options.testEmail = args[++i].toStdString();
            }
        } else {
            throw Error(
                QCoreApplication::translate("lembrix-dispatch", "unknown option %1 (see --help)")
                    .arg(arg)
                    .toStdString());
        }
    }
    // The rules below run after the loop, so the order of the options does not matter. Comparing
    // dryRun with has_value() catches --dry-run without --output and --output without --dry-run.
    if (options.dryRun != options.output.has_value()) {
        throw Error(
            text(QT_TRANSLATE_NOOP("lembrix-dispatch", "--dry-run and --output DIR go together")));
    }
    // The test e-mail is given the run options, whose transport a dry run replaces with the .eml
    // writer, so the two are refused together.
    if (options.testEmail && options.dryRun) {
        throw Error(
            text(QT_TRANSLATE_NOOP("lembrix-dispatch", "--test-email does not go with --dry-run")));
    }
    // The history filters are refused, not ignored, without --history. --csv-documents is caught
    // here too because it sets csv.
    if (!options.history && (options.from || options.to || !options.search.empty() || options.csv ||
                             options.historyFile)) {
        throw Error(text(QT_TRANSLATE_NOOP(
            "lembrix-dispatch",
            "--from, --to, --search, --csv and --history-file go with --history")));
    }
    // --config, --date and the password and token files are not in this list, so they are accepted
    // with --history. main prints the history before it reads the date.
    if (options.history && (options.dryRun || options.testEmail || options.oauthLogin ||
                            options.oauthLogout || options.keepGoing)) {
        throw Error(text(QT_TRANSLATE_NOOP(
            "lembrix-dispatch", "--history goes alone (with --from, --to, --search and --csv)")));
    }
    // Counts the options that choose what the program does, each bool counting 0 or 1.
    // "--oauth-login --test-email" gives 2 and is refused below, while "--test-email" with no
    // OAuth option is left to the earlier rules.
    const int actions = int{options.oauthLogin} + int{options.oauthLogout} +
                        int{options.testEmail.has_value()} + int{options.dryRun};
    // Only the OAuth commands must stand alone. "--oauth-login --oauth-logout" also counts 2 and
    // is refused.
    if ((options.oauthLogin || options.oauthLogout) && actions > 1) {
        throw Error(text(QT_TRANSLATE_NOOP(
            "lembrix-dispatch",
            "--oauth-login and --oauth-logout go alone (without --test-email or --dry-run)")));
    }
    return options;
}

}  // namespace lembrix::dispatch
