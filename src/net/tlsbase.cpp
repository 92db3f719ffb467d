/*
 * Base behaviour of the TLS plug-in. Every operation records error -1 with a fixed text and
 * reports failure, and the queries answer empty, unresumed or unverified. The default factory
 * lives in a function-local static; it starts out building TlsNone, and setDefaultTlsClass
 * overwrites it.
 */
#include "net/tlsbase.h"

#include <utility>

namespace lembrix::net {

namespace {

const char* const kNotCompiled = "SSL/TLS support is not compiled!";

TlsFactory& defaultFactory() {
    // A function-local static is built on the first call, so the factory exists whenever a socket
    // first asks for it, regardless of static initialisation order.
    static TlsFactory factory = [](TcpSocket& socket) -> std::unique_ptr<TlsBase> {
        return std::make_unique<TlsNone>(socket);
    };
    return factory;
}

}  // namespace

TlsBase::TlsBase(TcpSocket& socket) : socket_(socket) {}

TlsBase::~TlsBase() = default;

// The verify hook and the socket reference are not among the copied fields.
void TlsBase::assign(const TlsBase& other) {
    verifyCert_ = other.verifyCert_;
    sslType_ = other.sslType_;
    ciphers_ = other.ciphers_;
    certCAFile_ = other.certCAFile_;
    sniHost_ = other.sniHost_;
    sessionCache_ = other.sessionCache_;
}

void TlsBase::setLastError(int code, std::string text) {
    lastError_ = code;
    lastErrorDesc_ = std::move(text);
}

void TlsBase::setNotCompiled() {
    setLastError(-1, kNotCompiled);
}

bool TlsBase::askVerifyHook() {
    return onVerifyCert_ ? onVerifyCert_(*this) : true;
}

std::string TlsBase::libVersion() const {
    return {};
}

std::string TlsBase::libName() const {
    return {};
}

bool TlsBase::connect() {
    setNotCompiled();
    return false;
}

bool TlsBase::shutdown() {
    setNotCompiled();
    return false;
}

bool TlsBase::biShutdown() {
    setNotCompiled();
    return false;
}

int TlsBase::sendBuffer(const char* /*data*/, int /*length*/) {
    setNotCompiled();
    return -1;
}

int TlsBase::recvBuffer(char* /*data*/, int /*length*/) {
    setNotCompiled();
    return -1;
}

int TlsBase::waitingData() {
    setNotCompiled();
    return 0;
}

std::string TlsBase::getSSLVersion() const {
    return {};
}

std::string TlsBase::getCipherName() const {
    return {};
}

// Any non-zero value means not verified, so the base never reports a certificate as verified.
int TlsBase::getVerifyCert() const {
    return 1;
}

bool TlsBase::resumed() const {
    return false;
}

std::string TlsNone::libVersion() const {
    return "Without SSL support";
}

std::string TlsNone::libName() const {
    return "tls_none";
}

void setDefaultTlsClass(TlsFactory factory) {
    // defaultTlsClass returns a reference to this same object, so a reference taken earlier sees
    // the new factory from here on.
    defaultFactory() = std::move(factory);
}

const TlsFactory& defaultTlsClass() {
    return defaultFactory();
}

}  // namespace lembrix::net
