#include "net/tlsopenssl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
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

// --- trusted certificates and contexts, built once per process --------------------------
//
// Loading the system's CA bundle costs tens of milliseconds, and building a context (its
// algorithm look-ups) more CPU than a whole message: both are built on first use and shared.
// A store is kept per CertCAFile value, a context per TLS configuration; each connection still
// gets its own connection object, server name and expected host. Connections may be made on
// several threads at once (the mail component's background mode): the caches are locked, and a
// finished context is only read.

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

// The oldest protocol version any connection accepts.
constexpr int kMinimumVersion = TLS1_2_VERSION;

// What a context is built from.
struct ContextKey {
    std::string caFile;
    std::string ciphers;
    bool verify;
    int version;  // 0: version-flexible
    auto operator<=>(const ContextKey&) const = default;
};

struct TlsCache {
    std::mutex mutex;
    std::map<std::string, StorePtr> stores;
    std::map<ContextKey, ContextPtr> contexts;  // after stores: freed first
};

TlsCache& tlsCache() {
    static TlsCache* const cache = [] {
        // Initialise the library first, so that the cache is torn down before it at exit.
        OPENSSL_init_ssl(0, nullptr);
        static TlsCache instance;
        return &instance;
    }();
    return *cache;
}

// The shared store for caFile, or none with the reason in the library's error queue. The
// caller holds the cache's lock.
X509_STORE* sharedTrustStore(TlsCache& cache, const std::string& caFile) {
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

using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);

// A new context for key, or none with the reason in the library's error queue.
ContextPtr buildContext(TlsCache& cache, const ContextKey& key, NewSessionCallback onNewSession) {
    ContextPtr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) {
        return nullptr;
    }
    // The minimum is set here, not left to the security level: at the library's levels 1 and 2
    // TLS 1.0 and 1.1 still pass with a suite that signs nothing (RSA key transport such as
    // AES128-SHA), and a cipher list may lower the level itself.
    const int lowest = key.version != 0 ? key.version : kMinimumVersion;
    if (SSL_CTX_set_min_proto_version(ctx.get(), lowest) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), key.version) != 1) {
        return nullptr;
    }
    (void)SSL_CTX_set_cipher_list(ctx.get(), key.ciphers.c_str());
    ERR_clear_error();  // an unusable cipher list is not looked at
    SSL_CTX_set_verify(ctx.get(), key.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // Sessions are handed to the callback and kept by the connection's own cache, never in
    // the shared context: only a connection knows the settings a session is valid for.
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), onNewSession);
    if (key.verify) {
        X509_STORE* const store = sharedTrustStore(cache, key.caFile);
        if (store == nullptr) {
            return nullptr;
        }
        SSL_CTX_set1_cert_store(ctx.get(), store);
    }
    return ctx;
}

// A reference of the caller's own to the shared context for key (built on first use), or
// none with the reason in the library's error queue. A context that could not be built is
// tried again by the next connect.
ContextPtr sharedContext(const ContextKey& key, NewSessionCallback onNewSession) {
    TlsCache& cache = tlsCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.contexts.find(key);
    if (found == cache.contexts.end()) {
        ContextPtr built = buildContext(cache, key, onNewSession);
        if (!built) {
            return nullptr;
        }
        found = cache.contexts.emplace(key, std::move(built)).first;
    }
    SSL_CTX* const ctx = found->second.get();
    return SSL_CTX_up_ref(ctx) == 1 ? ContextPtr(ctx) : nullptr;
}

// The exact protocol version of a pinned SSLType; 0 for the version-flexible LT_all (from
// TLS 1.2 up).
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
    connectionCache_.reset();
    sessionKey_.reset();
    pendingSession_.reset();
    offered_ = false;
    accepted_ = false;
}

bool TlsOpenSsl::prepareContext() {
    freeContext();
    resumed_ = false;
    if (!initContext()) {
        freeContext();
        return false;
    }
    return true;
}

bool TlsOpenSsl::initContext() {
    clearLastError();
    ERR_clear_error();
    const int version = pinnedVersion(sslType());
    if (sslType() == SSLType::LT_SSHv2 || sslType() == SSLType::LT_SSLv2 ||
        (version != 0 && version < kMinimumVersion)) {
        return false;  // not offered: no context, no library error
    }
    ctx_.reset(sharedContext({certCAFile(), ciphers(), verifyCert(), version}, &onNewSession)
                   .release());
    if (!ctx_) {
        (void)takeLibraryError();
        return false;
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

const std::string& TlsOpenSsl::expectedName() const {
    return sniHost().empty() ? socket().connectHost() : sniHost();
}

bool TlsOpenSsl::setPeerName() {
    const std::string& host = expectedName();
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

void TlsOpenSsl::offerSession() {
    if (!sessionCache()) {
        return;
    }
    connectionCache_ = sessionCache();
    sessionKey_ = TlsSessionCache::Key{socket().connectHost(), socket().connectPort(),
                                       expectedName(), certCAFile(), verifyCert(),
                                       pinnedVersion(sslType()), ciphers()};
    SSL_set_app_data(ssl_.get(), this);
    const TlsSessionCache::Session kept = connectionCache_->find(*sessionKey_);
    if (kept && SSL_set_session(ssl_.get(), static_cast<SSL_SESSION*>(kept.get())) == 1) {
        offered_ = true;  // the connection holds its own reference from here
    }
    ERR_clear_error();
}

int TlsOpenSsl::onNewSession(ssl_st* ssl, ssl_session_st* session) {
    auto* const self = static_cast<TlsOpenSsl*>(SSL_get_app_data(ssl));
    if (self == nullptr || !self->connectionCache_ || !self->sessionKey_ ||
        SSL_SESSION_is_resumable(session) != 1) {
        return 0;  // the library frees it
    }
    try {
        // From here the session is ours: the pointer frees it, also when it cannot be built.
        TlsSessionCache::Session held(session, [](SSL_SESSION* s) { SSL_SESSION_free(s); });
        if (self->accepted_) {
            self->connectionCache_->store(*self->sessionKey_, std::move(held));
        } else {
            self->pendingSession_ = std::move(held);
        }
    } catch (...) {
        // Out of memory: the session is freed already and not kept.
    }
    return 1;
}

bool TlsOpenSsl::resumedPeerMatches() const {
    if (SSL_session_reused(ssl_.get()) != 1) {
        return true;
    }
    X509* const cert = SSL_get0_peer_certificate(ssl_.get());
    if (cert == nullptr) {
        return false;
    }
    const std::string& host = expectedName();
    if (host.empty()) {
        return true;  // nothing to check against, as in the full handshake
    }
    if (isIPv4Text(host) || isIPv6Text(host)) {
        const std::string ipv4 = ipv4CanonicalText(host);
        return X509_check_ip_asc(cert, (ipv4.empty() ? host : ipv4).c_str(), 0) == 1;
    }
    return X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
}

void TlsOpenSsl::settleSessions(bool accepted) {
    accepted_ = accepted;
    if (!connectionCache_ || !sessionKey_) {
        return;
    }
    if (accepted) {
        if (pendingSession_) {
            connectionCache_->store(*sessionKey_, std::move(pendingSession_));
        }
    } else if (offered_) {
        connectionCache_->forget(*sessionKey_);
    }
    pendingSession_.reset();
}

bool TlsOpenSsl::connect() {
    if (socket().socket() == -1) {
        return false;
    }
    if (!prepareContext() || !attachToSocket() || !setPeerName()) {
        return false;
    }
    offerSession();
    if (!handshake()) {
        settleSessions(false);
        return false;
    }
    resumed_ = SSL_session_reused(ssl_.get()) == 1;
    const bool accepted =
        !verifyCert() || (getVerifyCert() == 0 && resumedPeerMatches() && askVerifyHook());
    settleSessions(accepted);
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

std::optional<int> TlsOpenSsl::waitForRoom(int code, int result) {
    if (socket().canWrite(waitLimit())) {
        return std::nullopt;
    }
    if (socket().lastError() == 0) {
        setLastError(kWsaETimedOut, socketErrorText(kWsaETimedOut));
    } else {
        setLastError(code, {});
    }
    return result;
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
                     return waitForRoom(code, result);
                 });
}

int TlsOpenSsl::recvBuffer(char* data, int length) {
    return runIo([data, length](ssl_st* ssl) { return SSL_read(ssl, data, length); },
                 [this](int code, int result) -> std::optional<int> {
                     if (code == SSL_ERROR_WANT_READ) {
                         // No complete record yet (or only handshake messages such as session
                         // tickets): nothing to hand out. The socket's reader waits for more
                         // with its time-out.
                         return 0;
                     }
                     // The read has a message of its own to send first (the answer to a key
                     // update that asks for one) and the send buffer is full: a peer that
                     // keeps asking and never reads must not hold the reader.
                     return waitForRoom(code, result);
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
