#pragma once

// A person at a browser, for the sign-in tests: opens pages, submits their first form and
// follows redirects, keeping cookies, over its own QNetworkAccessManager. Each call waits in a
// local event loop, so a TestBrowser lives and works in one thread (the tests run it in a
// thread of its own, as a real browser is a process of its own).

#include <QByteArray>
#include <QUrl>

#include <map>
#include <memory>
#include <string>

class QNetworkAccessManager;

namespace lembrix::oauth::test {

struct Page {
    int status = 0;
    QUrl url;
    QByteArray body;
    QUrl location;  // set when the page is a redirect that was not followed
};

class TestBrowser {
  public:
    TestBrowser();
    ~TestBrowser();
    TestBrowser(const TestBrowser&) = delete;
    TestBrowser& operator=(const TestBrowser&) = delete;

    // Follows redirects, but not into a URL that begins with stopAt (when not empty): that
    // redirect comes back as the page, its target in location.
    Page open(const QUrl& url, const std::string& stopAt = {});
    // Posts the page's first form: its hidden fields, with `fields` added or replacing them.
    Page submit(const Page& page, const std::map<std::string, std::string>& fields,
                const std::string& stopAt = {});
    // One POST of a form, no redirect followed.
    Page post(const QUrl& url, const std::map<std::string, std::string>& fields);

    [[nodiscard]] static bool hasForm(const Page& page);

  private:
    Page request(const QUrl& url, const QByteArray* form);
    Page follow(Page page, const std::string& stopAt);

    std::unique_ptr<QNetworkAccessManager> manager_;
};

}  // namespace lembrix::oauth::test
