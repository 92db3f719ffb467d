#pragma once

// The blocking TCP client connection with a pluggable TLS layer. After sslDoConnect() succeeds
// every read and write goes through the TLS object.

#include <memory>
#include <string>
#include <string_view>

#include "net/basesocket.h"
#include "net/sockaddress.h"
#include "net/socketerrors.h"
#include "net/tlsbase.h"

namespace lembrix::net {

class TcpSocket : public BaseSocket {
  public:
    // TLS object from the process-wide default class (defaultTlsClass()). TCP_NODELAY is on
    // (setNoDelay(false) turns it off).
    TcpSocket();
    explicit TcpSocket(const TlsFactory& tls);
    ~TcpSocket() override;

    // Remembers ip as connectHost() (the name the TLS layer expects) and port as connectPort(),
    // then connects.
    void connect(std::string_view ip, std::string_view port) override;
    // Starts TLS on the connected handle; fails with 10091. Refuses (10091) while the line buffer
    // still holds bytes received in plaintext, and drops them: nothing read before the handshake
    // is ever handed out as if it had come through TLS.
    void sslDoConnect();
    // Ends TLS in both directions.
    void sslDoShutdown();
    // Ends TLS (one close notification), half-closes, discards what is still arriving (a
    // bounded amount, see purge()) and closes. Harmless without a handle; then lastError()
    // keeps its value.
    void closeSocket() override;

    // With TLS: a piece that finds no room within the bounded time-out fails with 10060 (as
    // without TLS), any other failure of TLS with 10091.
    int sendBuffer(const char* data, int length) override;
    // With TLS: the same for a read that has to send first (the answer to a key update).
    int recvBuffer(char* data, int length) override;
    // With TLS: decrypted bytes held by TLS, or when none the bytes waiting on the handle.
    [[nodiscard]] int waitingData() override;

    [[nodiscard]] TlsBase& ssl() { return *ssl_; }
    [[nodiscard]] const TlsBase& ssl() const { return *ssl_; }
    // The host text of the last connect(), "" before the first.
    [[nodiscard]] const std::string& connectHost() const { return connectHost_; }
    // The port text of the last connect(), "" before the first.
    [[nodiscard]] const std::string& connectPort() const { return connectPort_; }

  protected:
    [[nodiscard]] int socketType() const override;      // stream
    [[nodiscard]] int socketProtocol() const override;  // TCP
    // For 10091 the TLS object's text when it has an error code of its own.
    [[nodiscard]] std::string getErrorDescEx() const override;

  private:
    std::unique_ptr<TlsBase> ssl_;
    std::string connectHost_;
    std::string connectPort_;
};

}  // namespace lembrix::net
