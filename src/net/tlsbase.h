#pragma once

// The TLS plug-in contract: every TcpSocket owns one TLS object and reaches TLS only through
// this interface. TlsNone is the stand-in when no TLS implementation has been registered.

#include <functional>
#include <memory>
#include <string>

#include "net/tlssessioncache.h"

namespace lembrix::net {

class TcpSocket;

// Protocol version choice; LT_all negotiates the highest version both sides support.
enum class SSLType {
    LT_all = 0,
    LT_SSLv2,
    LT_SSLv3,
    LT_TLSv1,
    LT_TLSv1_1,
    LT_TLSv1_2,
    LT_TLSv1_3,
    LT_SSHv2
};

class TlsBase {
  public:
    // Final acceptance test after a verified handshake.
    using VerifyHook = std::function<bool(TlsBase&)>;

    explicit TlsBase(TcpSocket& socket);
    virtual ~TlsBase();
    TlsBase(const TlsBase&) = delete;
    TlsBase& operator=(const TlsBase&) = delete;

    // --- settings (copied by assign) ---
    void setVerifyCert(bool value) { verifyCert_ = value; }
    [[nodiscard]] bool verifyCert() const { return verifyCert_; }
    // PEM file of additional trusted CA certificates.
    void setCertCAFile(std::string value) { certCAFile_ = std::move(value); }
    [[nodiscard]] const std::string& certCAFile() const { return certCAFile_; }
    // Server name sent in the handshake and expected in the certificate; when empty the host
    // the socket connected to is used (a DNS name only is sent as server name).
    void setSNIHost(std::string value) { sniHost_ = std::move(value); }
    [[nodiscard]] const std::string& sniHost() const { return sniHost_; }
    void setCiphers(std::string value) { ciphers_ = std::move(value); }
    [[nodiscard]] const std::string& ciphers() const { return ciphers_; }
    void setSSLType(SSLType value) { sslType_ = value; }
    [[nodiscard]] SSLType sslType() const { return sslType_; }
    void setOnVerifyCert(VerifyHook hook) { onVerifyCert_ = std::move(hook); }
    // Where connections offer and keep their TLS sessions (shared by the connections of one
    // run); none: every connection makes a full handshake.
    void setSessionCache(std::shared_ptr<TlsSessionCache> cache) {
        sessionCache_ = std::move(cache);
    }
    [[nodiscard]] const std::shared_ptr<TlsSessionCache>& sessionCache() const {
        return sessionCache_;
    }

    // Copies the settings of other; the TLS state and the error state stay as they are.
    void assign(const TlsBase& other);

    // --- operations; the base answers "SSL/TLS support is not compiled!" ---
    [[nodiscard]] virtual std::string libVersion() const;
    [[nodiscard]] virtual std::string libName() const;
    // Client handshake on the socket's connected handle; true sets sslEnabled().
    virtual bool connect();
    // One close notification, then the TLS state is freed and sslEnabled() cleared.
    virtual bool shutdown();
    // Two-way close.
    virtual bool biShutdown();
    // Bytes written through TLS; 0 when the peer has closed TLS; on failure lastError() != 0.
    // A write that finds no room for its bytes within the socket's bounded time-out fails
    // with lastError() 10060 (the socket's own code for a time-out, see socketerrors.h).
    virtual int sendBuffer(const char* data, int length);
    // Bytes read through TLS; 0 without an error when the peer has ended TLS. A read that has
    // to send first (a key update the peer asked for) waits for room as a write does, and
    // fails with 10060 the same way.
    virtual int recvBuffer(char* data, int length);
    // Decrypted bytes already held inside TLS.
    virtual int waitingData();
    [[nodiscard]] virtual std::string getSSLVersion() const;
    [[nodiscard]] virtual std::string getCipherName() const;
    // The library's verification result: 0 means verified.
    [[nodiscard]] virtual int getVerifyCert() const;
    // The current connection resumed a session from the session cache.
    [[nodiscard]] virtual bool resumed() const;

    [[nodiscard]] bool sslEnabled() const { return sslEnabled_; }
    [[nodiscard]] int lastError() const { return lastError_; }
    [[nodiscard]] const std::string& lastErrorDesc() const { return lastErrorDesc_; }

  protected:
    [[nodiscard]] TcpSocket& socket() const { return socket_; }
    void setSslEnabled(bool value) { sslEnabled_ = value; }
    void setLastError(int code, std::string text);
    void clearLastError() { setLastError(0, {}); }
    // The answer of the verify hook when one is installed, otherwise true.
    [[nodiscard]] bool askVerifyHook();

  private:
    void setNotCompiled();

    TcpSocket& socket_;
    VerifyHook onVerifyCert_;
    bool sslEnabled_ = false;
    int lastError_ = 0;
    std::string lastErrorDesc_;
    SSLType sslType_ = SSLType::LT_all;
    std::string ciphers_;
    std::string certCAFile_;
    bool verifyCert_ = true;
    std::string sniHost_;
    std::shared_ptr<TlsSessionCache> sessionCache_;
};

// Without TLS support: every operation fails with "SSL/TLS support is not compiled!".
class TlsNone : public TlsBase {
  public:
    using TlsBase::TlsBase;
    [[nodiscard]] std::string libVersion() const override;  // "Without SSL support"
    [[nodiscard]] std::string libName() const override;     // "tls_none"
};

// Builds the TLS object of a new socket.
using TlsFactory = std::function<std::unique_ptr<TlsBase>(TcpSocket&)>;

// The TLS class of every socket created with the default constructor. Process-wide; set once at
// program start, before any socket exists, and only read afterwards. Starts as TlsNone.
void setDefaultTlsClass(TlsFactory factory);
[[nodiscard]] const TlsFactory& defaultTlsClass();

}  // namespace lembrix::net
