#include "net/tlsopenssl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <optional>

#include "net/sockaddress.h"
#include "net/socketbio.h"
#include "net/socketerrors.h"
#include "net/tcpsocket.h"

namespace lembrix::net {

namespace {

// --- trusted certificates, loaded once per process and CA file --------------------------
//
// Loading the system's CA bundle costs tens of milliseconds; every connect builds a fresh
// context, so the store is built once and shared by reference with each context. A store is
// kept per CertCAFile value; a file is read when first used.

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

struct StoreCache {
    std::mutex mutex;
    std::map<std::string, StorePtr> stores;
};

StoreCache& storeCache() {
    static StoreCache* const cache = [] {
        // Initialise the library first, so that the cache is torn down before it at exit.
        OPENSSL_init_ssl(0, nullptr);
        static StoreCache instance;
        return &instance;
    }();
    return *cache;
}

// The shared store for caFile, or none with the reason in the library's error queue.
X509_STORE* sharedTrustStore(const std::string& caFile) {
    StoreCache& cache = storeCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    if (const auto found = cache.stores.find(caFile); found != cache.stores.end()) {
        return found->second.get();
    }
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        return nullptr;
    }
    if (!caFile.empty() && X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
        return nullptr;
    }
    X509_STORE* const result = store.get();
    cache.stores.emplace(caFile, std::move(store));
    return result;
}

// The exact protocol version of a pinned SSLType; 0 for the version-flexible LT_all.
int pinnedVersion(SSLType type) {
    switch (type) {
        case SSLType::LT_SSLv3:
            return SSL3_VERSION;
        case SSLType::LT_TLSv1:
            return TLS1_VERSION;
        case SSLType::LT_TLSv1_1:
            return TLS1_1_VERSION;
        case SSLType::LT_TLSv1_2:
            return TLS1_2_VERSION;
        case SSLType::LT_TLSv1_3:
            return TLS1_3_VERSION;
        default:
            return 0;
    }
}

}  // namespace

void TlsOpenSsl::CtxDeleter::operator()(ssl_ctx_st* ctx) const {
    SSL_CTX_free(ctx);
}

void TlsOpenSsl::SslDeleter::operator()(ssl_st* ssl) const {
    SSL_free(ssl);
}

TlsOpenSsl::TlsOpenSsl(TcpSocket& socket) : TlsBase(socket) {
    setCiphers("DEFAULT");
}

TlsOpenSsl::~TlsOpenSsl() {
    freeContext();
}

void TlsOpenSsl::registerAsDefault() {
    setDefaultTlsClass([](TcpSocket& socket) -> std::unique_ptr<TlsBase> {
        return std::make_unique<TlsOpenSsl>(socket);
    });
}

std::string TlsOpenSsl::libVersion() const {
    return OpenSSL_version(OPENSSL_VERSION);
}

std::string TlsOpenSsl::libName() const {
    return "tls_openssl";
}

bool TlsOpenSsl::takeLibraryError() {
    clearLastError();
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return true;
    }
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    setLastError(static_cast<int>(code), text);
    return false;
}

void TlsOpenSsl::freeContext() {
    ssl_.reset();
    ctx_.reset();
    setSslEnabled(false);
}

bool TlsOpenSsl::prepareContext() {
    freeContext();
    if (!initContext()) {
        freeContext();
        return false;
    }
    return true;
}

bool TlsOpenSsl::initContext() {
    clearLastError();
    ERR_clear_error();
    if (sslType() == SSLType::LT_SSHv2 || sslType() == SSLType::LT_SSLv2) {
        return false;  // not offered by the library: no context, no library error
    }
    ctx_.reset(SSL_CTX_new(TLS_method()));
    if (!ctx_) {
        (void)takeLibraryError();
        return false;
    }
    if (const int version = pinnedVersion(sslType()); version != 0) {
        if (SSL_CTX_set_min_proto_version(ctx_.get(), version) != 1 ||
            SSL_CTX_set_max_proto_version(ctx_.get(), version) != 1) {
            (void)takeLibraryError();
            return false;
        }
    }
    (void)SSL_CTX_set_cipher_list(ctx_.get(), ciphers().c_str());
    ERR_clear_error();  // an unusable cipher list is not looked at
    SSL_CTX_set_verify(ctx_.get(), verifyCert() ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (verifyCert()) {
        X509_STORE* const store = sharedTrustStore(certCAFile());
        if (store == nullptr) {
            (void)takeLibraryError();
            return false;
        }
        SSL_CTX_set1_cert_store(ctx_.get(), store);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) {
        (void)takeLibraryError();
        return false;
    }
    return true;
}

bool TlsOpenSsl::attachToSocket() {
    // Neither reads nor writes wait inside the library: every wait is one of the socket's
    // bounded waits, so a peer that stops reading cannot hold a write either.
    BIO* const bio = newSocketBio(socket().socket(), false);
    if (bio == nullptr) {
        (void)takeLibraryError();
        return false;
    }
    SSL_set_bio(ssl_.get(), bio, bio);  // the connection object owns the BIO from here
    return true;
}

bool TlsOpenSsl::setPeerName() {
    const std::string& host = sniHost().empty() ? socket().connectHost() : sniHost();
    if (host.empty()) {
        return true;
    }
    const bool addressLiteral = isIPv4Text(host) || isIPv6Text(host);
    // A server name is a DNS name; address literals are never sent as one.
    if (!addressLiteral && SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
        (void)takeLibraryError();
        return false;
    }
    if (!verifyCert()) {
        return true;
    }
    // The certificate is checked for the address the socket connected to: dotted decimal in
    // its canonical form, as the resolver was given it.
    const std::string ipv4 = ipv4CanonicalText(host);
    const std::string& literal = ipv4.empty() ? host : ipv4;
    const int accepted =
        addressLiteral ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), literal.c_str())
                       : SSL_set1_host(ssl_.get(), host.c_str());
    if (accepted != 1) {
        if (takeLibraryError()) {
            setLastError(-1, "Cannot check the server certificate for host " + host);
        }
        return false;
    }
    return true;
}

bool TlsOpenSsl::handshake() {
    ERR_clear_error();
    TcpSocket& tcp = socket();
    // Bounded by ConnectionTimeout, else by the caller's fallback; without either each wait is
    // unbounded, as a blocking handshake would be.
    const int bound = tcp.boundedTimeout();
    const bool savedMode = tcp.nonBlockMode();
    if (bound > 0) {
        tcp.setNonBlockMode(true);
    }
    int code = SSL_ERROR_NONE;
    for (;;) {
        code = SSL_get_error(ssl_.get(), SSL_connect(ssl_.get()));
        if (code == SSL_ERROR_WANT_READ) {
            if (!tcp.canRead(waitLimit())) {
                break;
            }
        } else if (code == SSL_ERROR_WANT_WRITE) {
            if (!tcp.canWrite(waitLimit())) {
                break;
            }
        } else {
            break;
        }
    }
    if (bound > 0) {
        tcp.setNonBlockMode(savedMode);
    }
    if (code != SSL_ERROR_NONE) {
        (void)takeLibraryError();
        return false;
    }
    return true;
}

bool TlsOpenSsl::connect() {
    if (socket().socket() == -1) {
        return false;
    }
    if (!prepareContext() || !attachToSocket() || !setPeerName() || !handshake()) {
        return false;
    }
    const bool accepted = !verifyCert() || (getVerifyCert() == 0 && askVerifyHook());
    setSslEnabled(accepted);
    return accepted;
}

bool TlsOpenSsl::shutdown() {
    if (ssl_) {
        (void)SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    freeContext();
    return true;
}

bool TlsOpenSsl::biShutdown() {
    if (ssl_ && SSL_shutdown(ssl_.get()) == 0) {
        (void)::shutdown(socket().socket(), SHUT_WR);
        (void)SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
    freeContext();
    return true;
}

template <typename Io, typename OnWant>
int TlsOpenSsl::runIo(Io io, OnWant onWant) {
    clearLastError();
    if (!ssl_) {
        setLastError(SSL_ERROR_SSL, {});
        return -1;
    }
    ERR_clear_error();
    for (;;) {
        const int result = io(ssl_.get());
        const int code = SSL_get_error(ssl_.get(), result);
        switch (code) {
            case SSL_ERROR_NONE:
                return result;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                if (const std::optional<int> done = onWant(code, result)) {
                    return *done;
                }
                continue;
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            default:
                ERR_clear_error();
                setLastError(code, {});
                return result;
        }
    }
}

int TlsOpenSsl::sendBuffer(const char* data, int length) {
    return runIo([data, length](ssl_st* ssl) { return SSL_write(ssl, data, length); },
                 [this](int code, int result) -> std::optional<int> {
                     if (code == SSL_ERROR_WANT_READ) {
                         // The library must read first (reads never wait): wait for the peer.
                         if (!socket().canRead(waitLimit())) {
                             setLastError(code, {});
                             return result;
                         }
                         return std::nullopt;
                     }
                     // No room in the send buffer: wait for it, then repeat the same write.
                     if (!socket().canWrite(waitLimit())) {
                         if (socket().lastError() == 0) {
                             setLastError(kWsaETimedOut, socketErrorText(kWsaETimedOut));
                         } else {
                             setLastError(code, {});
                         }
                         return result;
                     }
                     return std::nullopt;
                 });
}

int TlsOpenSsl::recvBuffer(char* data, int length) {
    return runIo([data, length](ssl_st* ssl) { return SSL_read(ssl, data, length); },
                 [](int code, int) -> std::optional<int> {
                     if (code == SSL_ERROR_WANT_READ) {
                         // No complete record yet (or only handshake messages such as session
                         // tickets): nothing to hand out. The socket's reader waits for more
                         // with its time-out.
                         return 0;
                     }
                     return std::nullopt;
                 });
}

int TlsOpenSsl::waitLimit() const {
    const int bound = socket().boundedTimeout();
    return bound > 0 ? bound : -1;
}

int TlsOpenSsl::waitingData() {
    return ssl_ ? SSL_pending(ssl_.get()) : 0;
}

std::string TlsOpenSsl::getSSLVersion() const {
    return ssl_ ? SSL_get_version(ssl_.get()) : "";
}

std::string TlsOpenSsl::getCipherName() const {
    if (!ssl_) {
        return {};
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

int TlsOpenSsl::getVerifyCert() const {
    return ssl_ ? static_cast<int>(SSL_get_verify_result(ssl_.get())) : 1;
}

}  // namespace lembrix::net
