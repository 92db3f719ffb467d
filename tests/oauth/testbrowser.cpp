/*
 * Drives the sign-in pages as a browser would, over one QNetworkAccessManager with automatic
 * redirects turned off. request makes one GET or form POST, blocks in a local event loop until the
 * reply finishes, and records status, body and, for a 3xx answer, the resolved Location. follow
 * keeps issuing GETs to that location until no redirect is left or the next target begins with
 * stopAt. open and submit both go through request and then follow, while post stops after one
 * request. submit scrapes the first form's action and hidden inputs with regexes, unescapes their
 * entities, lays the caller's fields over them and posts the result form-encoded.
 */
#include "oauth/testbrowser.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <regex>
#include <stdexcept>

namespace lembrix::oauth::test {

namespace {

// &amp; is replaced last, so "&amp;lt;" becomes the literal "&lt;" and not "<". Each search
// resumes one character past the last replacement.
std::string htmlUnescaped(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#34;", "\""}, {"&#39;", "'"}, {"&lt;", "<"},
        {"&gt;", ">"},    {"&#47;", "/"},  {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        for (std::size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1)) {
            text.replace(at, std::char_traits<char>::length(entity), character);
        }
    }
    return text;
}

// Fields are joined in the map's key order, with names and values percent-encoded. For example,
// {"a": "x y", "b": "1"} gives "a=x%20y&b=1".
QByteArray encoded(const std::map<std::string, std::string>& fields) {
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty()) {
            body += '&';
        }
        body += QByteArray::fromStdString(name).toPercentEncoding() + '=' +
                QByteArray::fromStdString(value).toPercentEncoding();
    }
    return body;
}

}  // namespace

TestBrowser::TestBrowser() : manager_(std::make_unique<QNetworkAccessManager>()) {
    // Redirects come back as pages, so follow can stop before a target such as the app's loopback
    // redirect.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

TestBrowser::~TestBrowser() = default;

Page TestBrowser::request(const QUrl& url, const QByteArray* form) {
    QNetworkRequest request(url);
    QNetworkReply* reply;
    if (form != nullptr) {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = manager_->post(request, *form);
    } else {
        reply = manager_->get(request);
    }
    // Owning the reply deletes it whether request returns or throws.
    const std::unique_ptr<QNetworkReply> owned(reply);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A safety bound only: a page that never comes fails the test instead of hanging it.
    QTimer::singleShot(20000, &loop, [reply] { reply->abort(); });
    // A reply that has already finished won't emit finished again, so the loop runs only when
    // there is still something to wait for.
    if (!reply->isFinished()) {
        loop.exec();
    }
    Page page;
    page.url = url;
    page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    page.body = reply->readAll();
    // Status 0 means no HTTP answer came at all. An HTTP error such as 400 is still returned as a
    // page.
    if (page.status == 0) {
        throw std::runtime_error("no answer from " + url.toString().toStdString() + ": " +
                                 reply->errorString().toStdString());
    }
    const QByteArray location = reply->rawHeader("Location");
    if (page.status >= 300 && page.status < 400 && !location.isEmpty()) {
        page.location = url.resolved(QUrl::fromEncoded(location));
    }
    return page;
}

Page TestBrowser::follow(Page page, const std::string& stopAt) {
    // hops reaches 21 only after 21 redirects have been followed, and a further redirect at that
    // point throws.
    for (int hops = 0; page.location.isValid() && !page.location.isEmpty(); ++hops) {
        if (hops > 20) {
            throw std::runtime_error("too many redirects");
        }
        if (!stopAt.empty() &&
            page.location.toString(QUrl::FullyEncoded).toStdString().rfind(stopAt, 0) == 0) {
            return page;
        }
        page = request(page.location, nullptr);
    }
    return page;
}

Page TestBrowser::open(const QUrl& url, const std::string& stopAt) {
    return follow(request(url, nullptr), stopAt);
}

Page TestBrowser::post(const QUrl& url, const std::map<std::string, std::string>& fields) {
    const QByteArray form = encoded(fields);
    return request(url, &form);
}

bool TestBrowser::hasForm(const Page& page) {
    return page.body.contains("<form");
}

Page TestBrowser::submit(const Page& page, const std::map<std::string, std::string>& fields,
                         const std::string& stopAt) {
    const std::string html = page.body.toStdString();
    // regex_search takes the first form, matching lazily up to its first closing tag. A hidden
    // input is matched only when its attributes come in the order type, name, value.
    static const std::regex formPattern(R"re(<form[^>]*action="([^"]*)"[^>]*>([\s\S]*?)</form>)re");
    static const std::regex hiddenPattern(
        R"re(<input type="hidden" name="([^"]*)" value="([^"]*)")re");
    std::smatch form;
    if (!std::regex_search(html, form, formPattern)) {
        throw std::runtime_error("no form on " + page.url.toString().toStdString() + ": " + html);
    }
    std::map<std::string, std::string> values;
    const std::string inner = form[2].str();
    for (auto it = std::sregex_iterator(inner.begin(), inner.end(), hiddenPattern);
         it != std::sregex_iterator(); ++it) {
        values[(*it)[1].str()] = htmlUnescaped((*it)[2].str());
    }
    // A caller's field replaces a hidden field of the same name.
    for (const auto& [name, value] : fields) {
        values[name] = value;
    }
    // The action's entities are unescaped before it is resolved against the page URL.
    const QUrl action =
        page.url.resolved(QUrl(QString::fromStdString(htmlUnescaped(form[1].str()))));
    const QByteArray body = encoded(values);
    return follow(request(action, &body), stopAt);
}

}  // namespace lembrix::oauth::test
