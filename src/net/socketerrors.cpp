/*
 * Translates errno values and getaddrinfo result codes into the Windows Sockets numbering, and
 * turns any such code into text. Each function does a linear scan of a constant table, so the
 * first matching entry wins. errnoToSocketError also serves resolverToSocketError for EAI_SYSTEM,
 * and socketErrorCause falls back on socketErrorText. Nothing is kept between calls beyond these
 * constant tables.
 */
#include "net/socketerrors.h"

#include <netdb.h>

#include <cerrno>
#include <utility>

namespace lembrix::net {

namespace {

// One code with its fixed text. The text points at a string literal, so returning it builds a
// std::string copy and nothing is owned.
struct CodeText {
    int code;
    const char* text;
};

// English descriptions looked up by socketErrorText. A code absent here, such as one made with
// kUnmappedErrnoBase, gets the generic fallback text instead.
constexpr CodeText kErrorTexts[] = {
    {kWsaEIntr, "Interrupted system call"},
    {kWsaEBadF, "Bad file number"},
    {kWsaEAcces, "Permission denied"},
    {kWsaEFault, "Bad address"},
    {kWsaEInval, "Invalid argument"},
    {kWsaEMFile, "Too many open files"},
    {kWsaEWouldBlock, "Operation would block"},
    {kWsaEInProgress, "Operation now in progress"},
    {kWsaEAlready, "Operation already in progress"},
    {kWsaENotSock, "Socket operation on nonsocket"},
    {kWsaEDestAddrReq, "Destination address required"},
    {kWsaEMsgSize, "Message too long"},
    {kWsaEProtoType, "Protocol wrong type for Socket"},
    {kWsaENoProtoOpt, "Protocol not available"},
    {kWsaEProtoNoSupport, "Protocol not supported"},
    {kWsaESocktNoSupport, "Socket not supported"},
    {kWsaEOpNotSupp, "Operation not supported on Socket"},
    {kWsaEPfNoSupport, "Protocol family not supported"},
    {kWsaEAfNoSupport, "Address family not supported"},
    {kWsaEAddrInUse, "Address already in use"},
    {kWsaEAddrNotAvail, "Can't assign requested address"},
    {kWsaENetDown, "Network is down"},
    {kWsaENetUnreach, "Network is unreachable"},
    {kWsaENetReset, "Network dropped connection on reset"},
    {kWsaEConnAborted, "Software caused connection abort"},
    {kWsaEConnReset, "Connection reset by peer"},
    {kWsaENoBufs, "No Buffer space available"},
    {kWsaEIsConn, "Socket is already connected"},
    {kWsaENotConn, "Socket is not connected"},
    {kWsaEShutdown, "Can't send after Socket shutdown"},
    {kWsaETooManyRefs, "Too many references:can't splice"},
    {kWsaETimedOut, "Connection timed out"},
    {kWsaEConnRefused, "Connection refused"},
    {kWsaELoop, "Too many levels of symbolic links"},
    {kWsaENameTooLong, "File name is too long"},
    {kWsaEHostDown, "Host is down"},
    {kWsaEHostUnreach, "No route to host"},
    {kWsaENotEmpty, "Directory is not empty"},
    {kWsaEProcLim, "Too many processes"},
    {kWsaEUsers, "Too many users"},
    {kWsaEDQuot, "Disk quota exceeded"},
    {kWsaEStale, "Stale NFS file handle"},
    {kWsaERemote, "Too many levels of remote in path"},
    {kWsaESysNotReady, "Network subsystem is unusable"},
    {kWsaVerNotSupported, "Winsock DLL cannot support this application"},
    {kWsaNotInitialised, "Winsock not initialized"},
    {kWsaEDiscon, "Disconnect"},
    {kWsaHostNotFound, "Host not found"},
    {kWsaTryAgain, "Non authoritative - host not found"},
    {kWsaNoRecovery, "Non recoverable error"},
    {kWsaNoData, "Valid name, no data record of requested type"},
};

// errno values by meaning; EAGAIN and EWOULDBLOCK are the same value on Linux.
constexpr std::pair<int, int> kErrnoCodes[] = {
    {EINTR, kWsaEIntr},
    {EBADF, kWsaEBadF},
    {EACCES, kWsaEAcces},
    {EFAULT, kWsaEFault},
    {EINVAL, kWsaEInval},
    {EMFILE, kWsaEMFile},
    {EAGAIN, kWsaEWouldBlock},
    {EINPROGRESS, kWsaEInProgress},
    {EALREADY, kWsaEAlready},
    {ENOTSOCK, kWsaENotSock},
    {EDESTADDRREQ, kWsaEDestAddrReq},
    {EMSGSIZE, kWsaEMsgSize},
    {EPROTOTYPE, kWsaEProtoType},
    {ENOPROTOOPT, kWsaENoProtoOpt},
    {EPROTONOSUPPORT, kWsaEProtoNoSupport},
    {ESOCKTNOSUPPORT, kWsaESocktNoSupport},
    {EOPNOTSUPP, kWsaEOpNotSupp},
    {EPFNOSUPPORT, kWsaEPfNoSupport},
    {EAFNOSUPPORT, kWsaEAfNoSupport},
    {EADDRINUSE, kWsaEAddrInUse},
    {EADDRNOTAVAIL, kWsaEAddrNotAvail},
    {ENETDOWN, kWsaENetDown},
    {ENETUNREACH, kWsaENetUnreach},
    {ENETRESET, kWsaENetReset},
    {ECONNABORTED, kWsaEConnAborted},
    {ECONNRESET, kWsaEConnReset},
    {EPIPE, kWsaEConnReset},
    {ENOBUFS, kWsaENoBufs},
    {EISCONN, kWsaEIsConn},
    {ENOTCONN, kWsaENotConn},
    {ESHUTDOWN, kWsaEShutdown},
    {ETOOMANYREFS, kWsaETooManyRefs},
    {ETIMEDOUT, kWsaETimedOut},
    {ECONNREFUSED, kWsaEConnRefused},
    {ELOOP, kWsaELoop},
    {ENAMETOOLONG, kWsaENameTooLong},
    {EHOSTDOWN, kWsaEHostDown},
    {EHOSTUNREACH, kWsaEHostUnreach},
    {ENOTEMPTY, kWsaENotEmpty},
    {EUSERS, kWsaEUsers},
    {EDQUOT, kWsaEDQuot},
    {ESTALE, kWsaEStale},
    {EREMOTE, kWsaERemote},
};

// Operator-facing wording for the codes a connection usually fails with. socketErrorCause tries
// this table before falling back on the number and the English text from kErrorTexts.
constexpr CodeText kCauseTexts[] = {
    {kWsaEConnRefused, "conexão recusada (nenhum servidor atende nessa porta)"},
    {kWsaETimedOut, "tempo esgotado sem resposta do servidor"},
    {kWsaHostNotFound, "servidor não encontrado (nome desconhecido)"},
    {kWsaTryAgain, "servidor não encontrado (o serviço de nomes não respondeu)"},
    {kWsaNoRecovery, "falha no serviço de nomes"},
    {kWsaNoData, "o nome do servidor não tem endereço"},
    {kWsaENetUnreach, "rede inalcançável"},
    {kWsaENetDown, "rede fora do ar"},
    {kWsaEHostUnreach, "sem rota até o servidor"},
    {kWsaEHostDown, "servidor fora do ar"},
    {kWsaEConnReset, "conexão encerrada pelo servidor"},
    {kWsaEConnAborted, "conexão interrompida"},
    {kWsaEAddrNotAvail, "endereço indisponível"},
    {kWsaEAcces, "acesso negado pelo sistema"},
};

}  // namespace

// Example: kWsaEConnRefused (10061) returns its sentence straight from kCauseTexts.
// kWsaEWouldBlock (10035) is not listed there, so it yields "erro de rede 10035 (Operation would
// block)". A code of 0 yields "erro de rede 0 ()", because socketErrorText answers 0 with an empty
// string.
std::string socketErrorCause(int code) {
    for (const auto& entry : kCauseTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return "erro de rede " + std::to_string(code) + " (" + socketErrorText(code) + ")";
}

// Zero means no error and is answered before the scan. Any other code missing from kErrorTexts,
// including a resolver code passed through unchanged, gets the fallback with its number.
std::string socketErrorText(int code) {
    if (code == 0) {
        return {};
    }
    for (const auto& entry : kErrorTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return "Other Winsock error (" + std::to_string(code) + ")";
}

// Two errno values can share one code: EPIPE is reported as kWsaEConnReset, just like ECONNRESET.
// A value missing from kErrnoCodes is shifted by kUnmappedErrnoBase, so errno N becomes 20000 + N.
int errnoToSocketError(int errnoValue) {
    if (errnoValue == 0) {
        return 0;
    }
    for (const auto& [value, code] : kErrnoCodes) {
        if (value == errnoValue) {
            return code;
        }
    }
    return kUnmappedErrnoBase + errnoValue;
}

// EAI_NODATA and EAI_ADDRFAMILY are compiled in only where the platform defines them, and both map
// to kWsaNoData.
int resolverToSocketError(int eaiCode) {
    switch (eaiCode) {
        case 0:
            return 0;
        case EAI_NONAME:
            return kWsaHostNotFound;
        case EAI_AGAIN:
            return kWsaTryAgain;
        case EAI_FAIL:
            return kWsaNoRecovery;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return kWsaNoData;
#endif
        // The real cause is in errno, so it is converted. If errno is 0, the resolver code itself
        // is returned rather than 0, so the failure never reads as success.
        case EAI_SYSTEM: {
            const int code = errnoToSocketError(errno);
            return code != 0 ? code : eaiCode;
        }
        // Any other result code passes through unchanged, and socketErrorText then gives it the
        // generic fallback text.
        default:
            return eaiCode;
    }
}

}  // namespace lembrix::net
