// lembrix-dispatch's command line: what it accepts, and the reason it gives for what it refuses.

#include "dispatch/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "composition/translation.h"
#include "testing/qtapp.h"
#include "textutil/error.h"

// Tests parseOptions through parse. They cover the values each option stores, the optional address
// of --test-email, and the history options. Each refused command line must throw Error, and its
// what() must match word for word in Portuguese and again in English. installProgramTranslation
// switches between the two languages. usage() is checked under the same translation as the errors,
// and the test puts the C locale back when it ends.
LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::dispatch {
namespace {

// Prepends the program name so that args reads like a whole command line with the options after
// it; args is taken by value, so the prepend changes a copy.
Options parse(QStringList args) {
    args.prepend("lembrix-dispatch");
    return parseOptions(args);
}

TEST(Options, ValuesTheyTake) {
    // Every option that takes a value is given at once, so a misread would shift the later values;
    // smtpPasswordFile is not given and must stay empty.
    const Options o =
        parse({"--config", "/etc/x.ini", "--date", "2026-12-17", "--dry-run", "--output",
               "/tmp/out", "--keep-going", "--db-password-file", "db.pw"});
    EXPECT_EQ(o.config, "/etc/x.ini");
    EXPECT_EQ(o.date, QDate(2026, 12, 17));
    EXPECT_TRUE(o.dryRun);
    EXPECT_EQ(o.output, std::filesystem::path("/tmp/out"));
    EXPECT_TRUE(o.keepGoing);
    EXPECT_EQ(o.dbPasswordFile, std::filesystem::path("db.pw"));
    EXPECT_FALSE(o.smtpPasswordFile.has_value());

    // The test e-mail's address is optional: an option after it is not taken for one.
    EXPECT_EQ(parse({"--test-email"}).testEmail, std::string());
    EXPECT_EQ(parse({"--test-email", "eu@x.test"}).testEmail, "eu@x.test");
    // --keep-going straight after --test-email is still read as an option, leaving the address
    // empty and setting keepGoing.
    const Options both = parse({"--test-email", "--keep-going"});
    EXPECT_EQ(both.testEmail, std::string());
    EXPECT_TRUE(both.keepGoing);

    // --from, --search and --csv are accepted only alongside --history, as the refusal table below
    // shows.
    const Options history =
        parse({"--history", "--from", "2026-12-01", "--search", "ana", "--csv"});
    EXPECT_TRUE(history.history);
    EXPECT_EQ(history.from, QDate(2026, 12, 1));
    EXPECT_EQ(history.search, "ana");
    EXPECT_TRUE(history.csv);
}

// Each refusal in Portuguese under a Portuguese locale, in English under C: one source each,
// its translation built into the program.
TEST(Options, RefusedWithTheReasonInTheOperatorsLanguage) {
    struct Case {
        QStringList args;
        const char* portuguese;
        const char* english;
    };
    // Several command lines share one message: --dry-run alone and --output alone both break the
    // rule that the two go together, and --csv and --history-file alone both break the --history
    // rule.
    const Case cases[] = {
        {{"--now"}, "opção desconhecida --now (veja --help)", "unknown option --now (see --help)"},
        {{"--config"}, "a opção --config precisa de um valor", "option --config needs a value"},
        {{"--date", "2026-02-30"},
         "--date espera AAAA-MM-DD, não \"2026-02-30\"",
         "--date expects YYYY-MM-DD, not \"2026-02-30\""},
        {{"--date", "2026-2-3"},
         "--date espera AAAA-MM-DD, não \"2026-2-3\"",
         "--date expects YYYY-MM-DD, not \"2026-2-3\""},
        {{"--dry-run"},
         "--dry-run e --output DIR vão juntas",
         "--dry-run and --output DIR go together"},
        {{"--output", "/tmp/x"},
         "--dry-run e --output DIR vão juntas",
         "--dry-run and --output DIR go together"},
        {{"--test-email", "--dry-run", "--output", "/tmp/x"},
         "--test-email não vai com --dry-run",
         "--test-email does not go with --dry-run"},
        {{"--csv"},
         "--from, --to, --search, --csv e --history-file vão com --history",
         "--from, --to, --search, --csv and --history-file go with --history"},
        {{"--history-file", "/var/lib/lembrix/historico.sqlite"},
         "--from, --to, --search, --csv e --history-file vão com --history",
         "--from, --to, --search, --csv and --history-file go with --history"},
        {{"--history", "--keep-going"},
         "--history vai sozinha (com --from, --to, --search e --csv)",
         "--history goes alone (with --from, --to, --search and --csv)"},
        {{"--oauth-login", "--test-email"},
         "--oauth-login e --oauth-logout vão sozinhas (sem --test-email nem --dry-run)",
         "--oauth-login and --oauth-logout go alone (without --test-email or --dry-run)"},
    };
    // Portuguese runs first and C second. installProgramTranslation must return true only when it
    // loaded the Portuguese text, and false under C.
    for (const bool portuguese : {true, false}) {
        EXPECT_EQ(composition::installProgramTranslation(
                      portuguese ? QLocale(QLocale::Portuguese, QLocale::Brazil) : QLocale::c()),
                  portuguese);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args.join(' ').toStdString());
            try {
                (void)parse(c.args);
                // Reached only when parse returns instead of throwing.
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                EXPECT_STREQ(error.what(), portuguese ? c.portuguese : c.english);
            }
        }
        // usage() follows the translation now installed, just as the error texts do.
        EXPECT_TRUE(usage().starts_with(portuguese ? "Uso: lembrix-dispatch [OPÇÃO]...\n"
                                                   : "Usage: lembrix-dispatch [OPTION]...\n"));
    }
    // Portugal's Portuguese reads the Brazilian text.
    EXPECT_TRUE(
        composition::installProgramTranslation(QLocale(QLocale::Portuguese, QLocale::Portugal)));
    // The C locale is installed again after this check, leaving the English texts in place when
    // the test ends.
    EXPECT_TRUE(usage().starts_with("Uso: "));
    (void)composition::installProgramTranslation(QLocale::c());
}

TEST(Options, HistoryFileAndPerDocumentCsv) {
    // --csv-documents also sets csv, while --csv alone leaves csvDocuments false.
    const Options o = parse(
        {"--history", "--history-file", "/var/lib/lembrix/historico.sqlite", "--csv-documents"});
    EXPECT_EQ(o.historyFile, std::filesystem::path("/var/lib/lembrix/historico.sqlite"));
    EXPECT_TRUE(o.csv);
    EXPECT_TRUE(o.csvDocuments);
    EXPECT_FALSE(parse({"--history", "--csv"}).csvDocuments);
}

}  // namespace
}  // namespace lembrix::dispatch
