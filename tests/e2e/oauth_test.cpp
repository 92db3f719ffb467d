// lembrix-dispatch with AUTENTICACAO=OAUTH2 against the real chain: the test authorization server
// (tests/support/oauth), a submission server that checks every token by introspecting it there
// (Postfix with Dovecot SASL, tests/support/services/smtp_oauth.sh) and MariaDB. The sign-in is
// completed by plain form posts, as a person at a browser would; the reminders land in the
// submission server's maildir.
//
// The submission server needs root; elsewhere its fixture says so and every case here skips.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QUrl>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "config/settings.h"
#include "e2e/runoutput.h"
#include "e2e/services.h"
#include "oauth/oautherror.h"
#include "oauth/oauthtesting.h"
#include "oauth/testbrowser.h"
#include "oauth/tokenstore.h"
#include "support/files.h"
#include "support/serviceenv.h"
#include "testing/qtapp.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::e2e {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
namespace oauthtest = oauth::test;

constexpr const char* kDomain = "cliente.test";

std::string server(const char* key) {
    return oauthtest::serverEnv().at(key);
}

// Whether text carries secret as it is or inside any base64 word (an AUTH payload, a header).
bool carries(const std::string& text, const std::string& secret) {
    if (text.find(secret) != std::string::npos) {
        return true;
    }
    static const std::regex word("[A-Za-z0-9+/_=-]{16,}");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
         it != std::sregex_iterator(); ++it) {
        const QByteArray encoded = QByteArray::fromStdString(it->str());
        for (const auto options : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
            if (QByteArray::fromBase64(encoded, options).contains(secret.c_str())) {
                return true;
            }
        }
    }
    return false;
}

// Types the code at the device page, signs in and consents, with plain form posts; the last
// page's text.
std::string typeDeviceCode(const std::string& verificationUri, const std::string& code) {
    oauthtest::TestBrowser browser;
    oauthtest::Page page = browser.open(QUrl(QString::fromStdString(verificationUri)));
    page = browser.submit(page, {{"user_code", code}});
    for (int step = 0; !page.url.path().startsWith(QStringLiteral("/interaction/")); ++step) {
        if (step > 10 || !oauthtest::TestBrowser::hasForm(page)) {
            throw std::runtime_error("the code does not lead to the sign-in: " +
                                     page.body.toStdString());
        }
        page = browser.submit(page, {});
    }
    return browser.submit(page, {{"login", server("LEMBRIX_OAUTH_ACCOUNT")}, {"decision", "allow"}})
        .body.toStdString();
}

// A token request or revocation straight to the server, as another party would make it.
oauthtest::Page postToServer(const char* urlKey, const std::map<std::string, std::string>& fields) {
    oauthtest::TestBrowser browser;
    return browser.post(QUrl(QString::fromStdString(server(urlKey))), fields);
}

struct SignIn {
    int status = -1;
    std::string output;  // stdout and stderr together, as the operator's terminal shows them
};

// The flows whose sign-in a person completes: how the test plays that person.
struct FlowCase {
    const char* name;
    const char* fluxo;
    const char* clientKey;
};

void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.name;
}

// The helpers are public: the tables of cases below call them.
class OAuthDispatchTest : public ::testing::Test {
  public:
    void SetUp() override {
        smtp_ = testsupport::readServiceEnv("LEMBRIX_SMTP_OAUTH_ENV");
        if (const auto skip = smtp_.find("LEMBRIX_SMTP_OAUTH_SKIP"); skip != smtp_.end()) {
            GTEST_SKIP() << "no token-checking submission server here: " << skip->second;
        }
        tag_ = std::to_string(getpid());
        useServer(smtp_);
        settings_.host = db_.host();
        settings_.porta = db_.port();
        settings_.banco = db_.name();
        settings_.usuarioBanco = db_.user();
        // The mailbox of the signed-in account: the server takes a token only for its "sub".
        settings_.usuarioEmail = server("LEMBRIX_OAUTH_ACCOUNT");
        settings_.ssl = false;
        settings_.tls = false;
        settings_.assunto = "Aviso de vencimento";
        settings_.titulo = "AVISO";
        settings_.rodape = "Financeiro";
        settings_.autenticacao = "OAUTH2";
        useFlow("DISPOSITIVO", "LEMBRIX_OAUTH_DEVICE_CLIENT");
        writeSecret(dbPassword(), db_.password() + "\n");
    }

    void useServer(const testsupport::ServiceEnv& smtp) {
        settings_.hostEmail = smtp.at("LEMBRIX_SMTP_OAUTH_HOST");
        settings_.portaEmail = smtp.at("LEMBRIX_SMTP_OAUTH_PORT");
        maildir_ = smtp.at("LEMBRIX_SMTP_OAUTH_MAILDIR");
    }

    // Provider OUTRO: the test server's endpoints.
    void useFlow(const std::string& fluxo, const char* clientKey) {
        config::OAuth2Settings& o = settings_.oauth2;
        o.provedor = "OUTRO";
        o.fluxo = fluxo;
        o.cliente = server(clientKey);
        o.escopo = fluxo == "APLICATIVO" ? "smtp.send" : oauthtest::kScope;
        o.urlToken = server("LEMBRIX_OAUTH_TOKEN_URL");
        o.urlDispositivo = server("LEMBRIX_OAUTH_DEVICE_URL");
        o.urlAutorizacao = server("LEMBRIX_OAUTH_AUTHORIZE_URL");
        o.urlRevogacao = server("LEMBRIX_OAUTH_REVOKE_URL");
    }

    [[nodiscard]] fs::path config(const std::string& name = "ERP.INI") const {
        return dir_.path() / name;
    }
    [[nodiscard]] fs::path dbPassword() const { return dir_.path() / "db.pw"; }
    [[nodiscard]] fs::path tokenFile() const { return dir_.path() / "oauth2.json"; }

    static void writeSecret(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    void writeConfig(const std::string& name = "ERP.INI") {
        config::SettingsFile(config(name)).save(settings_, config::PlainSmtpPassword::Keep);
    }

    // The options of an unattended run on the token file.
    [[nodiscard]] std::vector<std::string> runArgs(const std::string& name = "ERP.INI",
                                                   const ErpTestDatabase* db = nullptr) const {
        const ErpTestDatabase& on = db != nullptr ? *db : db_;
        return {"--config",
                config(name).string(),
                "--db-password-file",
                dbPassword().string(),
                "--oauth-token-file",
                tokenFile().string(),
                "--date",
                on.referenceDate().toString(Qt::ISODate).toStdString()};
    }

    // The program with Brazilian regional settings, no display to open a browser on and no
    // credential store: everything it needs comes from its options.
    [[nodiscard]] static std::vector<std::string> program(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "-u",
                                         "DISPLAY",
                                         "-u",
                                         "WAYLAND_DISPLAY",
                                         "LC_ALL=",
                                         "LANG=pt_BR.UTF-8",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                         LEMBRIX_DISPATCH_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The program with stdout and stderr each in a file of its own (read by collect()).
    [[nodiscard]] std::vector<std::string> command(const std::vector<std::string>& args,
                                                   const std::string& tag) const {
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
                                         "sh",
                                         (dir_.path() / (tag + ".out")).string(),
                                         (dir_.path() / (tag + ".err")).string()};
        const std::vector<std::string> rest = program(args);
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    }

    [[nodiscard]] Outcome collect(int status, const std::string& tag) const {
        return {status, testsupport::readFileBytes(dir_.path() / (tag + ".out")),
                testsupport::readFileBytes(dir_.path() / (tag + ".err"))};
    }

    Outcome dispatch(const std::vector<std::string>& args) {
        const std::string tag = "run" + std::to_string(++runs_);
        return collect(testsupport::ChildProcess::run(command(args, tag)), tag);
    }

    // Reads the process's output until pattern matches in it, the process ends or 20 s pass
    // (a safety bound only); the output read so far.
    static std::string waitForMatch(testsupport::ChildProcess& process, const std::regex& pattern) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string output = process.output();
            if (std::regex_search(output, pattern) || std::chrono::steady_clock::now() > deadline) {
                return output;
            }
            // Some more output (the text waited for never comes), or the end of it.
            if (!process.waitForOutput("\x01never\x01", 200) && output == process.output()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    // `lembrix-dispatch --oauth-login` on the token file, the person's part played as the
    // program asks for it: the code typed at the device page, or the address followed.
    SignIn signIn(const std::string& configName = "ERP.INI") {
        std::vector<std::string> args = runArgs(configName);
        args.push_back("--oauth-login");
        testsupport::ChildProcess login(program(args));
        std::smatch match;
        if (settings_.oauth2.fluxo == "NAVEGADOR") {
            static const std::regex address(R"(Abra no navegador:\n(\S+)\n)");
            const std::string shown = waitForMatch(login, address);
            if (std::regex_search(shown, match, address)) {
                const oauthtest::BrowserVisit visit =
                    oauthtest::completeBrowserSignIn(match[1].str(), oauthtest::Decision::Allow);
                EXPECT_EQ(visit.status, 200) << visit.page;
            } else {
                ADD_FAILURE() << "no address to open: " << shown;
            }
        } else {
            static const std::regex prompt(R"(Abra (\S+)\ne digite o código (\S+)\n)");
            const std::string shown = waitForMatch(login, prompt);
            if (std::regex_search(shown, match, prompt)) {
                EXPECT_THAT(typeDeviceCode(match[1].str(), match[2].str()),
                            HasSubstr("Dispositivo autorizado"));
            } else {
                ADD_FAILURE() << "no code to type: " << shown;
            }
        }
        const int status = login.wait();
        return {status, login.output()};
    }

    void signInOrFail() {
        const SignIn done = signIn();
        ASSERT_EQ(done.status, 0) << done.output;
    }

    [[nodiscard]] oauth::Grant storedGrant() const {
        const std::optional<oauth::Grant> grant = oauth::FileTokenStore(tokenFile()).load();
        if (!grant) {
            throw std::runtime_error("no grant in " + tokenFile().string());
        }
        return *grant;
    }

    // The stored access token made due for a refresh, as after a night between two runs.
    void expireStoredAccessToken() {
        oauth::Grant grant = storedGrant();
        grant.accessExpiresAt = std::time(nullptr) - 1;
        oauth::FileTokenStore(tokenFile()).save(grant);
    }

    [[nodiscard]] std::string address(const std::string& who) const {
        return who + "-" + tag_ + "@" + kDomain;
    }

    // Three customers with mailboxes of this test's own, each with a receivable due (codes
    // 101 to 103); their addresses.
    std::vector<std::string> threeReceivables(ErpTestDatabase& db, const std::string& prefix = "") {
        db.parametros("Distribuidora Ação", 7);
        std::vector<std::string> to;
        int codigo = 1;
        for (const auto& [name, local] :
             {std::pair{"Ana Souza", "ana"}, std::pair{"Bruno Lima", "bruno"},
              std::pair{"Carla Dias", "carla"}}) {
            to.push_back(address(prefix + local));
            db.customer(codigo, name, to.back());
            db.receivable(100 + codigo, codigo, codigo - 1, 10.0 * codigo);
            ++codigo;
        }
        return to;
    }

    [[nodiscard]] fs::path mailbox(const std::string& to) const {
        const std::string local = to.substr(0, to.find('@'));
        return fs::path(maildir_) / kDomain / local / "new";
    }

    [[nodiscard]] int messagesFor(const std::string& to) const {
        std::error_code error;
        int n = 0;
        for (auto it = fs::directory_iterator(mailbox(to), error); !error && it != fs::end(it);
             it.increment(error)) {
            ++n;
        }
        return n;
    }

    // Whether every address got `count` messages. Delivery into the maildir follows the
    // server's acceptance a moment later: the wait is a safety bound only.
    [[nodiscard]] bool eachGot(const std::vector<std::string>& to, int count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const bool all = std::all_of(to.begin(), to.end(),
                                         [&](const auto& a) { return messagesFor(a) >= count; });
            if (all || std::chrono::steady_clock::now() > deadline) {
                return std::all_of(to.begin(), to.end(),
                                   [&](const auto& a) { return messagesFor(a) == count; });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    [[nodiscard]] std::string firstMessage(const std::string& to) const {
        for (const auto& entry : fs::directory_iterator(mailbox(to))) {
            return testsupport::readFileBytes(entry.path());
        }
        return {};
    }

    // A whole run that sends the three reminders and marks them.
    void expectDelivered(const Outcome& run, ErpTestDatabase& db,
                         const std::vector<std::string>& to) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.err, IsEmpty());
        const auto out = lines(run.out);
        ASSERT_FALSE(out.empty());
        for (const std::string& a : to) {
            EXPECT_THAT(out, Contains(MatchesRegex(std::string(kStampPattern) +
                                                   " - Enviado: .* \\[" + a + "\\]")));
        }
        EXPECT_THAT(out.back(), MatchesRegex(summary(3, 0, 0)));
        EXPECT_TRUE(eachGot(to, 1));
        for (int codigo : {101, 102, 103}) {
            EXPECT_EQ(db.remindedOn(codigo), db.today()) << codigo;
        }
    }

    // A run stopped at the login with `message`: nothing went out, nothing was marked, and the
    // status says the mail server could not be used. The failure is the first reminder's when
    // a login was tried for it (the stored access token seemed good), else the run's own.
    void expectStoppedAtLogin(const Outcome& run, const std::vector<std::string>& to,
                              const std::string& message, bool loginTried) {
        EXPECT_EQ(run.status, 69) << run.out << run.err;
        const auto out = lines(run.out);
        ASSERT_EQ(out.size(), 3u) << run.out;
        EXPECT_THAT(out[1], MatchesRegex(std::string(kStampPattern) + " - ERRO: .*"));
        EXPECT_EQ(
            out[1].substr(out[1].find(" - ERRO: ")),
            " - ERRO: " + (loginTried ? "Ana Souza [" + to[0] + "] " : std::string()) + message);
        EXPECT_THAT(out.back(), MatchesRegex(loginTried ? summary(0, 1, 2) : summary(0, 0, 3)));
        EXPECT_THAT(run.err, HasSubstr(message));
        EXPECT_THAT(run.out, Not(HasSubstr(" - Enviado")));
        for (const std::string& a : to) {
            EXPECT_EQ(messagesFor(a), 0) << a;
        }
        for (int codigo : {101, 102, 103}) {
            EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
        }
    }

  protected:
    testsupport::ServiceEnv smtp_;
    std::string maildir_;
    std::string tag_;
    ErpTestDatabase db_;
    testbed::TempDir dir_;
    config::Settings settings_;
    int runs_ = 0;
};

// --- the sign-in, then the run ------------------------------------------------------------------

class OAuthFlowTest : public OAuthDispatchTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(OAuthFlowTest, SignInKeepsTheGrantInAPrivateFileAndTheRunDeliversEveryReminder) {
    useFlow(GetParam().fluxo, GetParam().clientKey);
    writeConfig();
    const std::vector<std::string> to = threeReceivables(db_);

    const SignIn login = signIn();

    ASSERT_EQ(login.status, 0) << login.output;
    EXPECT_THAT(lines(login.output).back(), "Conectado como " + server("LEMBRIX_OAUTH_ACCOUNT") +
                                                " — autorização guardada em o arquivo " +
                                                tokenFile().string() + ".");
    ASSERT_TRUE(fs::exists(tokenFile()));
    EXPECT_EQ(fs::status(tokenFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const oauth::Grant grant = storedGrant();
    EXPECT_FALSE(grant.refreshToken.empty());
    EXPECT_EQ(grant.account, server("LEMBRIX_OAUTH_ACCOUNT"));
    EXPECT_TRUE(oauthtest::isActive(grant.accessToken));

    const Outcome run = dispatch(runArgs());

    expectDelivered(run, db_, to);
    const std::string message = firstMessage(to[0]);
    EXPECT_THAT(message, HasSubstr("Subject: Aviso de vencimento"));
    EXPECT_THAT(message, HasSubstr("<" + server("LEMBRIX_OAUTH_ACCOUNT") + ">"));
    // The access token was good for the run: the stored grant is as the sign-in left it.
    EXPECT_EQ(storedGrant().refreshToken, grant.refreshToken);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, OAuthFlowTest,
    ::testing::Values(FlowCase{"Device", "DISPOSITIVO", "LEMBRIX_OAUTH_DEVICE_CLIENT"},
                      FlowCase{"Browser", "NAVEGADOR", "LEMBRIX_OAUTH_BROWSER_CLIENT"}),
    [](const auto& info) { return std::string(info.param.name); });

// The application flow: no person, no sign-in, nothing kept; the client secret from its file.
// A client-credentials token names no account ("sub"), so the server of this case takes the
// token's client_id as the mailbox: the SMTP user is the client.
TEST_F(OAuthDispatchTest, ApplicationFlowDeliversWithTheClientSecretAlone) {
    useServer(testsupport::readServiceEnv("LEMBRIX_SMTP_OAUTH_APP_ENV"));
    useFlow("APLICATIVO", "LEMBRIX_OAUTH_APP_CLIENT");
    settings_.usuarioEmail = server("LEMBRIX_OAUTH_APP_CLIENT");
    writeConfig();
    const std::vector<std::string> to = threeReceivables(db_);
    const fs::path secret = dir_.path() / "client.secret";
    writeSecret(secret, server("LEMBRIX_OAUTH_APP_SECRET") + "\n");
    // No token file: nothing is kept between runs of this flow.
    const std::vector<std::string> args = {"--config",
                                           config().string(),
                                           "--db-password-file",
                                           dbPassword().string(),
                                           "--oauth-client-secret-file",
                                           secret.string(),
                                           "--date",
                                           db_.referenceDate().toString(Qt::ISODate).toStdString()};

    const Outcome run = dispatch(args);

    expectDelivered(run, db_, to);
    EXPECT_THAT(run.out, Not(HasSubstr("Cofre de senhas")));
    EXPECT_THAT(run.out, Not(HasSubstr(server("LEMBRIX_OAUTH_APP_SECRET"))));

    // A wrong secret is a failed login: nothing more goes out.
    const std::vector<std::string> later = {address("dora")};
    db_.customer(4, "dora", later[0]);
    db_.receivable(104, 4, 0, 40.0);
    writeSecret(secret, "not-the-secret\n");
    const Outcome refused = dispatch(args);
    EXPECT_EQ(refused.status, 69) << refused.out << refused.err;
    EXPECT_EQ(messagesFor(later[0]), 0);
    EXPECT_EQ(db_.remindedOn(104), std::nullopt);
}

// --- the grant between runs ---------------------------------------------------------------------

struct RefreshCase {
    const char* name;
    // What happened to the stored access token since the sign-in.
    std::function<void(OAuthDispatchTest&, const oauth::Grant&)> meanwhile;
};

void PrintTo(const RefreshCase& c, std::ostream* os) {
    *os << c.name;
}

class OAuthRefreshTest : public OAuthDispatchTest,
                         public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(OAuthRefreshTest, TheRunRefreshesDeliversAndKeepsTheRotatedRefreshToken) {
    writeConfig();
    const std::vector<std::string> to = threeReceivables(db_);
    signInOrFail();
    const oauth::Grant before = storedGrant();
    GetParam().meanwhile(*this, before);

    const Outcome run = dispatch(runArgs());

    expectDelivered(run, db_, to);
    const oauth::Grant after = storedGrant();
    EXPECT_NE(after.accessToken, before.accessToken);
    EXPECT_NE(after.refreshToken, before.refreshToken);
    EXPECT_GT(after.accessExpiresAt, std::time(nullptr) + 60);
    EXPECT_TRUE(oauthtest::isActive(after.accessToken));
    EXPECT_TRUE(oauthtest::isActive(after.refreshToken));
    EXPECT_EQ(fs::status(tokenFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The spent refresh token is dead: asked about, and used (which the server takes for a
    // stolen token).
    EXPECT_FALSE(oauthtest::isActive(before.refreshToken));
    EXPECT_EQ(oauthtest::refreshRefusal(before.refreshToken, settings_.oauth2.cliente),
              "invalid_grant");
}

INSTANTIATE_TEST_SUITE_P(
    Expiries, OAuthRefreshTest,
    ::testing::Values(
        // The token file says the access token has run out: refreshed before the login.
        RefreshCase{"ExpiredByItsTime",
                    [](OAuthDispatchTest& t, const oauth::Grant&) { t.expireStoredAccessToken(); }},
        // The file says it lasts, but the server no longer takes it: the login is refused, the
        // run refreshes once and logs in again.
        RefreshCase{"RefusedByTheServer",
                    [](OAuthDispatchTest&, const oauth::Grant& grant) {
                        const oauthtest::Page revoked =
                            postToServer("LEMBRIX_OAUTH_REVOKE_URL",
                                         {{"token", grant.accessToken},
                                          {"token_type_hint", "access_token"},
                                          {"client_id", server("LEMBRIX_OAUTH_DEVICE_CLIENT")}});
                        ASSERT_EQ(revoked.status, 200) << revoked.body.toStdString();
                        ASSERT_FALSE(oauthtest::isActive(grant.accessToken));
                        ASSERT_TRUE(oauthtest::isActive(grant.refreshToken));
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

struct RevokedCase {
    const char* name;
    std::function<void(OAuthDispatchTest&)> revoke;
    std::string message;  // the reason of the failed login, as logged
    bool loginTried;      // with the stored access token, which the server then refused
};

void PrintTo(const RevokedCase& c, std::ostream* os) {
    *os << c.name;
}

class OAuthRevokedTest : public OAuthDispatchTest,
                         public ::testing::WithParamInterface<RevokedCase> {};

TEST_P(OAuthRevokedTest, TheRunSendsAndMarksNothingAndExitsAsAFailedLogin) {
    writeConfig();
    const std::vector<std::string> to = threeReceivables(db_);
    signInOrFail();
    const oauth::Grant grant = storedGrant();
    GetParam().revoke(*this);
    EXPECT_FALSE(oauthtest::isActive(grant.refreshToken));
    EXPECT_FALSE(oauthtest::isActive(grant.accessToken));

    const Outcome run = dispatch(runArgs());

    std::string message = GetParam().message;
    if (const auto at = message.find("FILE"); at != std::string::npos) {
        message.replace(at, 4, tokenFile().string());
    }
    expectStoppedAtLogin(run, to, message, GetParam().loginTried);
}

// The refresh token revoked at the provider, which ends the whole grant.
void revokeAtTheServer(const std::string& refreshToken) {
    const oauthtest::Page revoked = postToServer(
        "LEMBRIX_OAUTH_REVOKE_URL", {{"token", refreshToken},
                                     {"token_type_hint", "refresh_token"},
                                     {"client_id", server("LEMBRIX_OAUTH_DEVICE_CLIENT")}});
    ASSERT_EQ(revoked.status, 200) << revoked.body.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Revocations, OAuthRevokedTest,
    ::testing::Values(
        RevokedCase{"RevokedAtTheProvider",
                    [](OAuthDispatchTest& t) { revokeAtTheServer(t.storedGrant().refreshToken); },
                    oauth::kInvalidGrantMessage, true},
        // Revoked, and the stored access token run out: the refresh before any login fails.
        RevokedCase{"RevokedAtTheProviderAndExpired",
                    [](OAuthDispatchTest& t) {
                        revokeAtTheServer(t.storedGrant().refreshToken);
                        t.expireStoredAccessToken();
                    },
                    oauth::kInvalidGrantMessage, false},
        // Another holder of the same grant signed out (a copy of the file): revoked at the
        // provider, still in this file.
        RevokedCase{"SignedOutElsewhere",
                    [](OAuthDispatchTest& t) {
                        const fs::path copy = t.tokenFile().string() + ".copia";
                        fs::copy_file(t.tokenFile(), copy);
                        std::vector<std::string> args = t.runArgs();
                        ASSERT_EQ(args[4], "--oauth-token-file");
                        args[5] = copy.string();
                        args.push_back("--oauth-logout");
                        const Outcome out = t.dispatch(args);
                        ASSERT_EQ(out.status, 0) << out.out << out.err;
                        EXPECT_THAT(lines(out.out).back(),
                                    "Autorização revogada no provedor; autorização apagada de "
                                    "o arquivo " +
                                        copy.string() + ".");
                    },
                    oauth::kInvalidGrantMessage, true},
        // Signed out here: the grant is revoked and forgotten, and the run asks for a sign-in.
        RevokedCase{"SignedOutHere",
                    [](OAuthDispatchTest& t) {
                        std::vector<std::string> args = t.runArgs();
                        args.push_back("--oauth-logout");
                        const Outcome out = t.dispatch(args);
                        ASSERT_EQ(out.status, 0) << out.out << out.err;
                        EXPECT_THAT(out.out, HasSubstr("Autorização revogada no provedor"));
                    },
                    "Não há autorização OAuth 2.0 guardada em o arquivo FILE: entre "
                    "(Configurações → Entrar ou `lembrix-dispatch --oauth-login`).",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two scheduled runs (two offices' databases) on one token file, both finding the access token
// run out: one refreshes, the other takes what it stored. Neither spends a refresh token the
// other already spent, so the grant lives on.
TEST_F(OAuthDispatchTest, TwoRunsRefreshingOneTokenFileAtOnceBothDeliver) {
    ErpTestDatabase other;
    writeConfig();
    const std::vector<std::string> to = threeReceivables(db_);
    settings_.banco = other.name();
    writeConfig("OUTRA.INI");
    const std::vector<std::string> otherTo = threeReceivables(other, "outra-");
    signInOrFail();
    const oauth::Grant before = storedGrant();
    expireStoredAccessToken();

    testsupport::ChildProcess first(command(runArgs(), "first"));
    testsupport::ChildProcess second(command(runArgs("OUTRA.INI", &other), "second"));
    const Outcome a = collect(first.wait(), "first");
    const Outcome b = collect(second.wait(), "second");

    expectDelivered(a, db_, to);
    expectDelivered(b, other, otherTo);
    const oauth::Grant after = storedGrant();
    EXPECT_NE(after.refreshToken, before.refreshToken);
    EXPECT_TRUE(oauthtest::isActive(after.refreshToken)) << "the grant was lost";
    EXPECT_TRUE(oauthtest::isActive(after.accessToken));

    // Still signed in: the next refresh works and its token logs in.
    expireStoredAccessToken();
    auto args = runArgs();
    args.insert(args.end(), {"--test-email", address("teste")});
    const Outcome test = dispatch(args);
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    EXPECT_TRUE(eachGot({address("teste")}, 1));
}

// --- secrets ------------------------------------------------------------------------------------

// No token, of the sign-in or of any refresh, in what the operator or another user of the
// machine can see: the sign-in's output, the test e-mail's dialogue, a run's log and errors,
// and the command line of a running dispatch.
TEST_F(OAuthDispatchTest, NoTokenInTheOutputTheDialogueOrTheCommandLine) {
    settings_.maxPorMinuto = 2;  // 30 s between reminders: the run is there to be looked at
    writeConfig();
    const std::vector<std::string> to = threeReceivables(db_);
    const SignIn login = signIn();
    ASSERT_EQ(login.status, 0) << login.output;
    std::vector<std::string> tokens;
    const auto remember = [&] {
        const oauth::Grant grant = storedGrant();
        tokens.insert(tokens.end(), {grant.accessToken, grant.refreshToken});
    };
    remember();

    // The test e-mail, after a refresh: its dialogue shows the login.
    expireStoredAccessToken();
    auto args = runArgs();
    args.insert(args.end(), {"--test-email", address("teste")});
    const Outcome test = dispatch(args);
    ASSERT_EQ(test.status, 0) << test.out << test.err;
    remember();
    EXPECT_THAT(test.out, AllOf(HasSubstr("C: AUTH OAUTHBEARER"), HasSubstr("S: 235"))) << test.out;

    // A run, after another refresh, looked at while it waits between reminders.
    expireStoredAccessToken();
    testsupport::ChildProcess running(command(runArgs(), "running"));
    ASSERT_TRUE(eachGot({to[0]}, 1));
    remember();
    const std::string commandLine =
        testsupport::readFileBytes("/proc/" + std::to_string(running.pid()) + "/cmdline");
    EXPECT_THAT(commandLine, HasSubstr("--oauth-token-file"));
    ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
    const Outcome run = collect(running.wait(), "running");
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;

    ASSERT_EQ(tokens.size(), 6u);
    for (const std::string& token : tokens) {
        ASSERT_FALSE(token.empty());
        for (const auto& [where, text] :
             std::vector<std::pair<std::string, std::string>>{{"sign-in", login.output},
                                                              {"test stdout", test.out},
                                                              {"test stderr", test.err},
                                                              {"run stdout", run.out},
                                                              {"run stderr", run.err},
                                                              {"cmdline", commandLine}}) {
            EXPECT_FALSE(carries(text, token)) << where << " carries a token:\n" << text;
        }
    }
    // And the checker finds one where there is one.
    EXPECT_TRUE(carries(QByteArray::fromStdString("user=x\x01"
                                                  "auth=Bearer " +
                                                  tokens[0])
                            .toBase64()
                            .toStdString(),
                        tokens[0]));
}

}  // namespace
}  // namespace lembrix::e2e
