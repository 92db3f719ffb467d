#include "oauth/loopbackredirect.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <exception>

#include "oauth/durationtext.h"
#include "oauth/oautherror.h"

namespace lembrix::oauth::detail {

namespace {

// A browser's request head is far shorter; anything longer is not one.
constexpr qsizetype kMaxRequestHead = 16 * 1024;
// Names the socket property that holds the part of the request head read so far, since a head may
// arrive over several readyRead signals.
constexpr const char* kBufferProperty = "lembrixRequest";

// Escapes the characters that could change the page's markup, so error text taken from the query
// is shown as text.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string printable(const QString& text, qsizetype limit) {
    std::string out;
    for (const QChar c : text.left(limit)) {
        const char16_t u = c.unicode();
        out += (u >= 0x20 && u < 0x7f) ? static_cast<char>(u) : '?';
    }
    return out;
}

// Only the statuses respond is called with have their own phrase.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        default:
            return "Error";
    }
}

}  // namespace

LoopbackRedirect::LoopbackRedirect(std::string path, std::string expectedState)
    : server_(std::make_unique<QTcpServer>()),
      path_(std::move(path)),
      state_(std::move(expectedState)) {
    requireApplication();
    // Port 0 lets the system choose a free port, which redirectUri reads back.
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        throw OAuthError(OAuthError::Kind::Endpoint,
                         "Não foi possível escutar em 127.0.0.1 para receber a resposta do "
                         "navegador: " +
                             server_->errorString().toStdString() + ".");
    }
    // The connection's context is the server, so it ends when the server is destroyed with this
    // object.
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(),
                     [this] { accept(); });
}

LoopbackRedirect::~LoopbackRedirect() = default;

std::string LoopbackRedirect::redirectUri() const {
    return "http://127.0.0.1:" + std::to_string(server_->serverPort()) + path_;
}

void LoopbackRedirect::accept() {
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // Owned by the server, closed with it; a browser may open connections it never uses.
        socket->setParent(server_.get());
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [this, socket] { readFrom(socket); });
        // A socket is freed when the peer disconnects or when respond's disconnectFromHost
        // completes; unused sockets live until the server goes.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LoopbackRedirect::readFrom(QTcpSocket* socket) {
    // Appends the new bytes to what earlier reads left, so a head split across packets is joined
    // before it is parsed.
    QByteArray head = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    // A blank line ends the head; CRLF is looked for first, and a bare LF pair is accepted.
    const qsizetype end =
        head.indexOf("\r\n\r\n") >= 0 ? head.indexOf("\r\n\r\n") : head.indexOf("\n\n");
    if (end < 0) {
        // Without a blank line the head is kept for the next read, up to 16 KiB; past that the
        // request is refused with 400.
        if (head.size() > kMaxRequestHead) {
            respond(socket, 400, "Pedido grande demais.");
        } else {
            socket->setProperty(kBufferProperty, head);
        }
        return;
    }
    socket->setProperty(kBufferProperty, QByteArray());
    // The request line must be method, target and version separated by single blanks, with a
    // target starting with '/', e.g. GET /?code=a&state=b HTTP/1.1.
    const QList<QByteArray> requestLine = head.left(head.indexOf('\n')).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[1].startsWith('/')) {
        respond(socket, 400, "Pedido inválido.");
        return;
    }
    if (requestLine[0] != "GET") {
        respond(socket, 405, "Só GET é aceito aqui.");
        return;
    }
    const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(requestLine[1]));
    // Only the first visit to the exact path counts. Once visit_ is set, or for any other path
    // (the query is not part of it), the answer is 404 and nothing is stored; with path "/", a
    // request for /favicon.ico gets 404.
    if (visit_ || url.path().toStdString() != path_) {
        respond(socket, 404, "Não encontrado.");
        return;
    }
    RedirectVisit visit = judge(requestLine[1]);
    switch (visit.outcome) {
        case RedirectVisit::Outcome::Code:
            respond(socket, 200,
                    "Autorização recebida. Pode fechar esta janela e voltar ao Lembrix.");
            break;
        case RedirectVisit::Outcome::Refused:
            respond(socket, 200,
                    "A entrada foi recusada (" + visit.error +
                        "). O Lembrix não recebeu autorização; pode fechar esta janela.");
            break;
        case RedirectVisit::Outcome::WrongState:
            respond(socket, 400,
                    "Esta resposta não corresponde ao pedido de entrada do Lembrix e foi "
                    "recusada. Pode fechar esta janela e entrar de novo.");
            break;
        case RedirectVisit::Outcome::NoCode:
            respond(socket, 400,
                    "A resposta não trouxe um código de autorização. Pode fechar esta janela e "
                    "entrar de novo.");
            break;
    }
    // Every judged outcome is stored, WrongState and NoCode included, so await ends on those too.
    visit_ = std::move(visit);
}

RedirectVisit LoopbackRedirect::judge(const QByteArray& target) const {
    const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(target));
    const QUrlQuery query(url);
    const auto item = [&](const char* name) {
        return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    RedirectVisit visit;
    // A missing state and a different one are treated alike, and the state is checked before
    // anything else, so an error from another request is not taken as this sign-in's answer.
    if (!query.hasQueryItem(QStringLiteral("state")) || item("state").toStdString() != state_) {
        visit.outcome = RedirectVisit::Outcome::WrongState;
        return visit;
    }
    if (query.hasQueryItem(QStringLiteral("error"))) {
        visit.outcome = RedirectVisit::Outcome::Refused;
        visit.error = printable(item("error"), 100);
        // Form encoding writes blanks as '+'.
        visit.description = printable(item("error_description").replace(u'+', u' '), 300);
        return visit;
    }
    // A missing code and an empty one both give NoCode.
    visit.code = item("code").toStdString();
    visit.outcome =
        visit.code.empty() ? RedirectVisit::Outcome::NoCode : RedirectVisit::Outcome::Code;
    return visit;
}

void LoopbackRedirect::respond(QTcpSocket* socket, int status, const std::string& text) {
    const std::string body =
        "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Lembrix</title>"
        "</head><body><p>" +
        htmlEscaped(text) + "</p></body></html>\n";
    // Content-Length is the byte length of the UTF-8 body, and Connection: close together with
    // disconnectFromHost ends the exchange after this one answer.
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                             "Connection: close\r\n\r\n";
    socket->write(QByteArray::fromStdString(head + body));
    socket->flush();
    socket->disconnectFromHost();
}

// The deadline starts when await is called; if visit_ is already set, the loop is skipped
// entirely.
RedirectVisit LoopbackRedirect::await(std::chrono::milliseconds wait, const Waiting& waiting) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool wasCancelled = false;
    std::exception_ptr hookError;
    if (!visit_) {
        QEventLoop loop;
        QTimer tick;
        tick.setInterval(50);
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            // The loop ends at the first tick after a visit, the deadline, a cancel or a hook
            // exception, so a visit is noticed up to 50 ms after it arrives.
            if (visit_ || std::chrono::steady_clock::now() >= deadline) {
                loop.quit();
                return;
            }
            // What the caller's hooks throw is rethrown once Qt's event loop is left.
            try {
                if (waiting.cancelled && waiting.cancelled()) {
                    wasCancelled = true;
                    loop.quit();
                } else if (waiting.pump) {
                    waiting.pump();
                }
            } catch (...) {
                hookError = std::current_exception();
                loop.quit();
            }
        });
        tick.start();
        loop.exec();
    }
    // A hook's exception is rethrown before cancellation is reported, and a timeout is reported
    // only when neither happened and no visit came.
    if (hookError) {
        std::rethrow_exception(hookError);
    }
    if (wasCancelled) {
        throwCancelled();
    }
    if (!visit_) {
        throw OAuthError(OAuthError::Kind::TimedOut, "Ninguém concluiu a entrada no navegador em " +
                                                         durationText(wait) + ": entre de novo.");
    }
    // Let the page reach the browser before the listener closes with this object.
    for (QTcpSocket* socket : server_->findChildren<QTcpSocket*>()) {
        // Waits at most one second per socket that still holds unsent bytes, blocking outside the
        // event loop.
        if (socket->bytesToWrite() > 0) {
            socket->waitForBytesWritten(1000);
        }
    }
    return *visit_;
}

}  // namespace lembrix::oauth::detail
