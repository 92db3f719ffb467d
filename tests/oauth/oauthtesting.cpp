#include "oauth/oauthtesting.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <stdexcept>

#include "oauth/testbrowser.h"

namespace lembrix::oauth::test {

namespace {

std::string envValue(const char* key) {
    return serverEnv().at(key);
}

QJsonObject jsonOf(const Page& page) {
    return QJsonDocument::fromJson(page.body).object();
}

}  // namespace

const ServerEnv& serverEnv() {
    static const ServerEnv env = testbed::readServiceEnv("LEMBRIX_OAUTH_ENV");
    return env;
}

Config serverConfig(Flow flow, const std::string& clientKey) {
    Config config;
    config.provider = Provider::Other;
    config.flow = flow;
    config.clientId = serverEnv().at(clientKey);
    config.scope = flow == Flow::Application ? "smtp.send" : kScope;
    config.tokenUrl = envValue("LEMBRIX_OAUTH_TOKEN_URL");
    config.deviceUrl = envValue("LEMBRIX_OAUTH_DEVICE_URL");
    config.authorizeUrl = envValue("LEMBRIX_OAUTH_AUTHORIZE_URL");
    config.revokeUrl = envValue("LEMBRIX_OAUTH_REVOKE_URL");
    return config;
}

std::string completeDeviceSignIn(const std::string& verificationUriComplete, Decision decision) {
    TestBrowser browser;
    Page page = browser.open(QUrl(QString::fromStdString(verificationUriComplete)));
    // The code's pages, then the sign-in form; what follows that is the outcome.
    for (int step = 0;; ++step) {
        if (step > 10 || !TestBrowser::hasForm(page)) {
            throw std::runtime_error("the device sign-in does not reach its form: " +
                                     page.body.toStdString());
        }
        if (page.url.path().startsWith(QStringLiteral("/interaction/"))) {
            return browser
                .submit(page, {{"login", envValue("LEMBRIX_OAUTH_ACCOUNT")},
                               {"decision", decision == Decision::Allow ? "allow" : "deny"}})
                .body.toStdString();
        }
        page = browser.submit(page, {});
    }
}

BrowserVisit completeBrowserSignIn(const std::string& authorizeUrl, Decision decision,
                                   bool wrongState) {
    const QUrl start(QString::fromStdString(authorizeUrl));
    const std::string redirect =
        QUrlQuery(start)
            .queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)
            .toStdString();
    if (redirect.empty()) {
        throw std::runtime_error("no redirect_uri in " + authorizeUrl);
    }
    TestBrowser browser;
    Page page = browser.open(start, redirect);
    for (int step = 0; page.location.isEmpty(); ++step) {
        if (step > 10 || !TestBrowser::hasForm(page)) {
            throw std::runtime_error("the sign-in does not come back: " + page.body.toStdString());
        }
        page = browser.submit(page,
                              {{"login", envValue("LEMBRIX_OAUTH_ACCOUNT")},
                               {"decision", decision == Decision::Allow ? "allow" : "deny"}},
                              redirect);
    }
    QUrl target = page.location;
    if (wrongState) {
        QUrlQuery query(target);
        query.removeAllQueryItems(QStringLiteral("state"));
        query.addQueryItem(QStringLiteral("state"), QStringLiteral("another-sign-in"));
        target.setQuery(query);
    }
    const Page answer = browser.open(target);
    return {answer.status, answer.body.toStdString()};
}

bool isActive(const std::string& token) {
    TestBrowser browser;
    const Page page =
        browser.post(QUrl(QString::fromStdString(envValue("LEMBRIX_OAUTH_INTROSPECT_URL"))),
                     {{"client_id", envValue("LEMBRIX_OAUTH_APP_CLIENT")},
                      {"client_secret", envValue("LEMBRIX_OAUTH_APP_SECRET")},
                      {"token", token}});
    if (page.status != 200) {
        throw std::runtime_error("introspection failed: " + page.body.toStdString());
    }
    return jsonOf(page).value(QStringLiteral("active")).toBool();
}

std::string refreshRefusal(const std::string& refreshToken, const std::string& clientId) {
    TestBrowser browser;
    const Page page =
        browser.post(QUrl(QString::fromStdString(envValue("LEMBRIX_OAUTH_TOKEN_URL"))),
                     {{"grant_type", "refresh_token"},
                      {"refresh_token", refreshToken},
                      {"client_id", clientId}});
    return jsonOf(page).value(QStringLiteral("error")).toString().toStdString();
}

int slowDownsGiven(const std::string& clientId) {
    TestBrowser browser;
    const Page page = browser.open(QUrl(QString::fromStdString(
        envValue("LEMBRIX_OAUTH_ISSUER") + "/test/slow-downs?client_id=" + clientId)));
    return jsonOf(page).value(QStringLiteral("count")).toInt(-1);
}

void PersonThread::start(std::function<void()> work) {
    join();
    error_.clear();
    thread_ = std::thread([this, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            error_ = error.what();
        }
    });
}

void PersonThread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace lembrix::oauth::test
