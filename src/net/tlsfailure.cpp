#include "net/tlsfailure.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace lembrix::net {

namespace {

// The reason part of the library's error code that TlsOpenSsl keeps as its lastError().
int libraryReason(const TlsBase& tls, int library) {
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(tls.lastError()));
    if (tls.lastError() <= 0 || ERR_GET_LIB(code) != library) {
        return 0;
    }
    return ERR_GET_REASON(code);
}

std::string certificateVerdict(long result, const std::string& host) {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return "o certificado do servidor expirou";
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
            return "o certificado do servidor ainda não é válido (confira a data e a hora deste "
                   "computador)";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "o certificado do servidor é autoassinado ou de uma autoridade desconhecida";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "o certificado do servidor não vale para o nome \"" + host + "\"";
        case X509_V_ERR_CERT_REVOKED:
            return "o certificado do servidor foi revogado";
        default:
            return std::string("o certificado do servidor foi recusado (") +
                   X509_verify_cert_error_string(result) + ")";
    }
}

}  // namespace

bool tlsPeerAnsweredInPlaintext(const TcpSocket& socket) {
    return socket.lastError() != 0 &&
           libraryReason(socket.ssl(), ERR_LIB_SSL) == SSL_R_WRONG_VERSION_NUMBER;
}

std::string tlsFailureCause(const TcpSocket& socket) {
    if (socket.lastError() == 0) {
        return {};
    }
    const TlsBase& tls = socket.ssl();
    if (tls.lastError() == 0 && socket.lastErrorDesc() != socketErrorText(socket.lastError())) {
        // The socket refused to start TLS with a text of its own: plaintext was waiting.
        return "o servidor enviou texto simples antes do início do TLS";
    }
    const std::string& host = tls.sniHost().empty() ? socket.connectHost() : tls.sniHost();
    const int reason = libraryReason(tls, ERR_LIB_SSL);
    const long verdict = tls.getVerifyCert();
    // A verify hook may refuse a chain the library accepted; "unspecified" is also what a
    // connection without TLS state answers, so it alone is no verdict.
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED ||
        (tls.lastError() == 0 && tls.verifyCert() && verdict != X509_V_OK &&
         verdict != X509_V_ERR_UNSPECIFIED)) {
        return certificateVerdict(verdict, host);
    }
    if (tlsPeerAnsweredInPlaintext(socket)) {
        return "o servidor respondeu em texto simples, não em TLS";
    }
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
        return "o servidor não oferece TLS 1.2 ou posterior, a versão mínima aceita";
    }
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return "o servidor encerrou a conexão durante o início do TLS";
    }
    if (tls.lastError() == 0) {
        // No word from the library: the handshake's waits ran out.
        return "o servidor não respondeu ao início do TLS";
    }
    return "falha ao iniciar o TLS (" + tls.lastErrorDesc() + ")";
}

}  // namespace lembrix::net
