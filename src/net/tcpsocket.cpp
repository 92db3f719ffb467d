#include "net/tcpsocket.h"

#include <sys/socket.h>

#include <algorithm>

namespace lembrix::net {

namespace {

const char* const kPlaintextBeforeTls =
    "Refusing to start TLS: data arrived in plaintext before the handshake";

}  // namespace

TcpSocket::TcpSocket() : TcpSocket(defaultTlsClass()) {}

TcpSocket::TcpSocket(const TlsFactory& tls) {
    // Every write is a whole command or a piece of the message body, and the end of the body
    // goes in a write of its own: with Nagle's rule that last small write would wait for the
    // server's acknowledgement of the one before, which a server that delays acknowledgements
    // holds back for tens of milliseconds per message.
    setNoDelay(true);
    if (tls) {
        ssl_ = tls(*this);
    }
    if (!ssl_) {
        ssl_ = std::make_unique<TlsNone>(*this);
    }
}

TcpSocket::~TcpSocket() {
    TcpSocket::closeSocket();
}

int TcpSocket::socketType() const {
    return SOCK_STREAM;
}

int TcpSocket::socketProtocol() const {
    return IPPROTO_TCP;
}

std::string TcpSocket::getErrorDescEx() const {
    if (lastError() == kWsaESysNotReady && ssl_->lastError() != 0) {
        return ssl_->lastErrorDesc();
    }
    return BaseSocket::getErrorDescEx();
}

void TcpSocket::connect(std::string_view ip, std::string_view port) {
    connectHost_ = std::string(ip);
    connectPort_ = std::string(port);
    BaseSocket::connect(ip, port);
}

void TcpSocket::sslDoConnect() {
    resetLastError();
    if (!lineBuffer().empty()) {
        // Whatever came before the handshake was not protected by it (a peer or a man in the
        // middle may have queued it behind the go-ahead); drop it instead of reading it later
        // as if it had come through TLS.
        clearLineBuffer();
        setLastErrorWithText(kWsaESysNotReady, kPlaintextBeforeTls);
        return;
    }
    clearLineBuffer();
    if (!ssl_->connect()) {
        setLastError(kWsaESysNotReady);
    }
    exceptCheck();
}

void TcpSocket::sslDoShutdown() {
    resetLastError();
    (void)ssl_->biShutdown();
}

void TcpSocket::closeSocket() {
    if (ssl_->sslEnabled()) {
        (void)ssl_->shutdown();
    }
    if (socket() != -1 && lastError() == 0) {
        (void)::shutdown(socket(), SHUT_WR);
        purge();
    }
    abortSocket();
}

int TcpSocket::sendBuffer(const char* data, int length) {
    if (!ssl_->sslEnabled()) {
        return BaseSocket::sendBuffer(data, length);
    }
    if (takeStopRequest()) {
        exceptCheck();
        return 0;
    }
    resetLastError();
    int sent = 0;
    while (sent < length) {
        const int piece = std::min(sendMaxChunk(), length - sent);
        if (piece <= 0) {
            break;
        }
        const int written = ssl_->sendBuffer(data + sent, piece);
        if (ssl_->lastError() != 0) {
            // A peer that stopped reading is a time-out, as without TLS; anything else is a
            // failure of TLS, whose own text then describes it.
            setLastError(ssl_->lastError() == kWsaETimedOut ? kWsaETimedOut : kWsaESysNotReady);
            break;
        }
        if (written == 0) {
            setLastError(kWsaEConnReset);  // the peer has closed TLS
            break;
        }
        sent += written;
        addSendCount(written);
    }
    exceptCheck();
    return sent;
}

int TcpSocket::recvBuffer(char* data, int length) {
    if (!ssl_->sslEnabled()) {
        return BaseSocket::recvBuffer(data, length);
    }
    if (takeStopRequest()) {
        exceptCheck();
        return 0;
    }
    resetLastError();
    const int received = ssl_->recvBuffer(data, length);
    if (ssl_->lastError() != 0) {
        // A read that found no room for what it had to send is a time-out, as a send is.
        setLastError(ssl_->lastError() == kWsaETimedOut ? kWsaETimedOut : kWsaESysNotReady);
    }
    exceptCheck();
    if (received > 0) {
        addRecvCount(received);
    }
    return received;
}

int TcpSocket::waitingData() {
    if (ssl_->sslEnabled() && socket() != -1) {
        const int held = ssl_->waitingData();
        if (held > 0) {
            return std::min(held, 65536);
        }
    }
    return BaseSocket::waitingData();
}

}  // namespace lembrix::net
