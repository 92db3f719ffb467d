// lembrix-dispatch's command line: what it accepts, and the reason it gives for what it refuses.

#include "dispatch/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "textutil/error.h"

namespace lembrix::dispatch {
namespace {

Options parse(QStringList args) {
    args.prepend("lembrix-dispatch");
    return parseOptions(args);
}

TEST(Options, ValuesTheyTake) {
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
    const Options both = parse({"--test-email", "--keep-going"});
    EXPECT_EQ(both.testEmail, std::string());
    EXPECT_TRUE(both.keepGoing);

    const Options history =
        parse({"--history", "--from", "2026-12-01", "--search", "ana", "--csv"});
    EXPECT_TRUE(history.history);
    EXPECT_EQ(history.from, QDate(2026, 12, 1));
    EXPECT_EQ(history.search, "ana");
    EXPECT_TRUE(history.csv);
}

TEST(Options, RefusedWithTheReason) {
    struct Case {
        QStringList args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--now"}, "opção desconhecida --now (veja --help)"},
        {{"--config"}, "a opção --config precisa de um valor"},
        {{"--date", "2026-02-30"}, "--date espera AAAA-MM-DD, não \"2026-02-30\""},
        {{"--date", "2026-2-3"}, "--date espera AAAA-MM-DD, não \"2026-2-3\""},
        {{"--dry-run"}, "--dry-run e --output DIR vão juntas"},
        {{"--output", "/tmp/x"}, "--dry-run e --output DIR vão juntas"},
        {{"--test-email", "--dry-run", "--output", "/tmp/x"}, "--test-email não vai com --dry-run"},
        {{"--csv"}, "--from, --to, --search e --csv vão com --history"},
        {{"--history", "--keep-going"},
         "--history vai sozinha (com --from, --to, --search e --csv)"},
        {{"--oauth-login", "--test-email"},
         "--oauth-login e --oauth-logout vão sozinhas (sem --test-email nem --dry-run)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        try {
            (void)parse(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), c.reason);
        }
    }
}

}  // namespace
}  // namespace lembrix::dispatch
