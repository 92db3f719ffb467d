/*
 * Makes blocking HTTP form posts and timed pauses for the OAuth client by running a nested
 * QEventLoop driven by a 50 ms tick. postForm builds a form-encoded POST with a TLS configuration
 * that adds CAs from SSL_CERT_FILE and SSL_CERT_DIR. On each tick it checks the caller's
 * cancellation and the connect and exchange deadlines, and otherwise calls the caller's pump. A
 * stop reason recorded inside the loop becomes an OAuthError only after the loop has returned.
 * pause uses the same tick to let time pass while honouring cancellation and the pump; both
 * require the Qt application object and check cancellation before they start.
 */
#include "oauth/httpexchange.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include "oauth/durationtext.h"
#include "oauth/oautherror.h"

namespace lembrix::oauth::detail {

namespace {

// No answer of a token endpoint comes near this.
constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
// How often a wait looks at cancellation, deadlines and the pump.
constexpr int kTickMs = 50;

// An empty cancelled hook counts as not cancelled, so a Waiting without hooks never cancels.
bool cancelled(const Waiting& waiting) {
    return waiting.cancelled && waiting.cancelled();
}

// The system's CAs (Qt's default) plus an office CA named the way OpenSSL programs take it.
QSslConfiguration tlsConfiguration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // An unset or empty variable adds nothing; otherwise the file is read as PEM and its
    // certificates are added to the default set rather than replacing it.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        configuration.addCaCertificates(QString::fromLocal8Bit(file), QSsl::Pem);
    }
    if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
        for (const QString& dir : QString::fromLocal8Bit(dirs).split(u':', Qt::SkipEmptyParts)) {
            configuration.addCaCertificates(dir + QStringLiteral("/*"), QSsl::Pem,
                                            QSslCertificate::PatternSyntax::Wildcard);
        }
    }
    // TLS 1.0 and 1.1 are refused whatever the default configuration allows.
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}

// Turns a failed reply into the Portuguese cause for endpointFailure; common connection and proxy
// errors get a fixed phrase, with Qt's text appended for TLS and proxy errors, and anything else
// falls back to Qt's errorString.
std::string networkCause(const QNetworkReply& reply) {
    switch (reply.error()) {
        case QNetworkReply::ConnectionRefusedError:
            return "a conexão foi recusada";
        case QNetworkReply::HostNotFoundError:
            return "o servidor não foi encontrado";
        case QNetworkReply::RemoteHostClosedError:
            return "o servidor fechou a conexão sem responder";
        case QNetworkReply::SslHandshakeFailedError:
            return "a verificação TLS falhou (" + reply.errorString().toStdString() + ")";
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return "o proxy não pôde ser usado (" + reply.errorString().toStdString() + ")";
        default:
            return reply.errorString().toStdString();
    }
}

}  // namespace

void requireApplication() {
    if (QCoreApplication::instance() == nullptr) {
        throw OAuthError(OAuthError::Kind::Config,
                         "O cliente OAuth 2.0 precisa do objeto de aplicação do Qt.");
    }
}

void throwCancelled() {
    throw OAuthError(OAuthError::Kind::Cancelled, "A operação OAuth 2.0 foi cancelada.");
}

// The URL passes through urlForMessage, so its query and user info never appear in the message.
void endpointFailure(const std::string& what, const std::string& url, const std::string& cause) {
    throw OAuthError(OAuthError::Kind::Endpoint, "Não foi possível usar " + what + " (" +
                                                     urlForMessage(url) + "): " + cause + ".");
}

std::string urlForMessage(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    return parsed.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toStdString();
}

// Pairs are joined in the form's order with '&', and toPercentEncoding leaves only letters, digits
// and -._~ unescaped. So {{"a","x y"},{"b","1+2"}} gives a=x%20y&b=1%2B2, and an empty form gives
// an empty body.
QByteArray formBody(const Form& form) {
    QByteArray body;
    for (const auto& [name, value] : form) {
        if (!body.isEmpty()) {
            body += '&';
        }
        body += QByteArray(name.data(), static_cast<qsizetype>(name.size())).toPercentEncoding();
        body += '=';
        body += QByteArray(value.data(), static_cast<qsizetype>(value.size())).toPercentEncoding();
    }
    return body;
}

HttpAnswer postForm(const std::string& url, const Form& form, const Waiting& waiting,
                    const std::string& what) {
    requireApplication();
    if (cancelled(waiting)) {
        throwCancelled();
    }
    const auto fail = [&](const std::string& cause) { endpointFailure(what, url, cause); };

    QNetworkAccessManager manager;
    // With manual redirects a 3xx comes back as an ordinary answer carrying its status instead of
    // being followed.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    // Caching is turned off in both directions, so a token answer is neither served from nor
    // written to a cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setSslConfiguration(tlsConfiguration());
    // One small request: HTTP/1.1 is all it needs, and its progress signals are the known ones.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    // Why the wait ended; only the tick and downloadProgress handlers set it, and both check for
    // None first, so the first reason set wins. None means the reply finished by itself.
    enum class Stop { None, Cancelled, Connect, Exchange, TooLarge, Hook };
    Stop stop = Stop::None;
    std::exception_ptr hookError;
    bool reached = false;
    QEventLoop loop;
    QNetworkReply* reply = manager.post(request, formBody(form));
    // Deleted with this frame, whatever ends the wait.
    const std::unique_ptr<QNetworkReply> owned(reply);

    // Connected once the request went out (or, over TLS, once the handshake is done).
    const auto markReached = [&reached] { reached = true; };
    // Any of these signals marks the endpoint as reached, which switches off the connect deadline;
    // requestSent also covers plain http, where encrypted never comes.
    QObject::connect(reply, &QNetworkReply::encrypted, &loop, markReached);
    QObject::connect(reply, &QNetworkReply::requestSent, &loop, markReached);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, markReached);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Aborts as soon as more than 1 MiB (1,048,576 bytes) has arrived, whatever the answer's
    // headers claim.
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (received > kMaxAnswerBytes && stop == Stop::None) {
            stop = Stop::TooLarge;
            reply->abort();
        }
    });

    // Both deadlines count from this single start. With the defaults of 10 s and 30 s, the whole
    // answer must arrive within 30 s of posting, not 30 s after connecting.
    const auto started = std::chrono::steady_clock::now();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        // Once a stop is chosen or the reply is done, the tick does nothing, so abort is called at
        // most once from here.
        if (stop != Stop::None || reply->isFinished()) {
            return;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // The caller's hooks must not throw through Qt's event loop: what they throw is
        // rethrown once the loop is left.
        try {
            if (cancelled(waiting)) {
                stop = Stop::Cancelled;
            } else if (!reached && elapsed >= waiting.connect) {
                stop = Stop::Connect;
            } else if (elapsed >= waiting.exchange) {
                stop = Stop::Exchange;
            } else {
                if (waiting.pump) {
                    waiting.pump();
                }
                return;
            }
        } catch (...) {
            hookError = std::current_exception();
            stop = Stop::Hook;
        }
        // Aborting finishes the reply, and its finished signal then quits the loop.
        reply->abort();
    });
    tick.start();
    // If the reply has already finished, finished was emitted earlier and would never quit the
    // loop, so exec is skipped.
    if (!reply->isFinished()) {
        loop.exec();
    }
    tick.stop();

    // Every case except None throws: throwCancelled and endpointFailure are noreturn and
    // rethrow_exception always throws, so no case falls into the next.
    switch (stop) {
        case Stop::Cancelled:
            throwCancelled();
        case Stop::Connect:
            endpointFailure(what, url, "não houve conexão em " + durationText(waiting.connect));
        case Stop::Exchange:
            endpointFailure(what, url,
                            "não houve resposta completa em " + durationText(waiting.exchange));
        case Stop::TooLarge:
            endpointFailure(what, url, "a resposta passou de 1 MiB");
        case Stop::Hook:
            std::rethrow_exception(hookError);
        case Stop::None:
            break;
    }

    // No HTTP status means no HTTP answer came, and the network cause is reported instead. Any
    // status, including 4xx and 5xx, is returned to the caller as it is.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        fail(networkCause(*reply));
    }
    HttpAnswer answer;
    answer.status = status.toInt();
    answer.body = reply->readAll();
    answer.contentType = reply->rawHeader("Content-Type");
    return answer;
}

// Waits until a deadline computed from duration, waking at most every 50 ms to check cancellation
// and call the pump. A zero or negative duration still runs the loop once and returns at the first
// tick.
void pause(std::chrono::milliseconds duration, const Waiting& waiting) {
    requireApplication();
    if (cancelled(waiting)) {
        throwCancelled();
    }
    const auto deadline = std::chrono::steady_clock::now() + duration;
    const auto untilDeadline = [&deadline] {
        // Rounds the remainder up to whole milliseconds, so 0.4 ms left reads as 1 and the loop
        // never stops short of the deadline.
        return std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                            std::chrono::steady_clock::now())
            .count();
    };
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setSingleShot(true);
    bool wasCancelled = false;
    std::exception_ptr hookError;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        try {
            if (cancelled(waiting)) {
                wasCancelled = true;
                loop.quit();
                return;
            }
            if (untilDeadline() <= 0) {
                loop.quit();
                return;
            }
            if (waiting.pump) {
                waiting.pump();
            }
        } catch (...) {
            hookError = std::current_exception();
            loop.quit();
            return;
        }
        // Never wake before the deadline: a poll that comes early is answered slow_down.
        tick.start(static_cast<int>(std::clamp<std::int64_t>(untilDeadline(), 0, kTickMs)));
    });
    tick.start(static_cast<int>(std::clamp<std::int64_t>(duration.count(), 0, kTickMs)));
    loop.exec();
    // A hook's exception takes precedence over cancellation, and both are thrown only after the
    // loop has been left.
    if (hookError) {
        std::rethrow_exception(hookError);
    }
    if (wasCancelled) {
        throwCancelled();
    }
}

}  // namespace lembrix::oauth::detail
