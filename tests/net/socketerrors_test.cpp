/*
 * Checks how socket error numbers become text, and how operating-system and resolver codes become
 * those numbers. TcpSocket::getErrorDesc and socketErrorText turn a code into text: a fixed table
 * for known codes, and "Other Winsock error (n)" for the rest. errnoToSocketError and
 * resolverToSocketError map errno and getaddrinfo codes by meaning. An unmapped errno must still
 * give a nonzero code that the text table does not know.
 */
#include "net/socketerrors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "net/tcpsocket.h"

namespace lembrix::net {
namespace {

// One row of the text table: a code and the exact text expected for it, filled in that order.
struct CodeText {
    int code;
    const char* text;
};

// Code 0 gives empty text. Codes outside the table fall back to "Other Winsock error (n)" with the
// number in decimal. The fallback rows include the neighbours 10000, 10072 and 11005 and a
// negative code, so ranges near the table are not read as part of it.
TEST(SocketErrors, EveryCodeOfTheTableHasItsText) {
    const CodeText cases[] = {
        {0, ""},
        {10004, "Interrupted system call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10014, "Bad address"},
        {10022, "Invalid argument"},
        {10024, "Too many open files"},
        {10035, "Operation would block"},
        {10036, "Operation now in progress"},
        {10037, "Operation already in progress"},
        {10038, "Socket operation on nonsocket"},
        {10039, "Destination address required"},
        {10040, "Message too long"},
        {10041, "Protocol wrong type for Socket"},
        {10042, "Protocol not available"},
        {10043, "Protocol not supported"},
        {10044, "Socket not supported"},
        {10045, "Operation not supported on Socket"},
        {10046, "Protocol family not supported"},
        {10047, "Address family not supported"},
        {10048, "Address already in use"},
        {10049, "Can't assign requested address"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10052, "Network dropped connection on reset"},
        {10053, "Software caused connection abort"},
        {10054, "Connection reset by peer"},
        {10055, "No Buffer space available"},
        {10056, "Socket is already connected"},
        {10057, "Socket is not connected"},
        {10058, "Can't send after Socket shutdown"},
        {10059, "Too many references:can't splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10062, "Too many levels of symbolic links"},
        {10063, "File name is too long"},
        {10064, "Host is down"},
        {10065, "No route to host"},
        {10066, "Directory is not empty"},
        {10067, "Too many processes"},
        {10068, "Too many users"},
        {10069, "Disk quota exceeded"},
        {10070, "Stale NFS file handle"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network subsystem is unusable"},
        {10092, "Winsock DLL cannot support this application"},
        {10093, "Winsock not initialized"},
        {10101, "Disconnect"},
        {11001, "Host not found"},
        {11002, "Non authoritative - host not found"},
        {11003, "Non recoverable error"},
        {11004, "Valid name, no data record of requested type"},
        // Codes outside the table, also neighbours of table codes.
        {12345, "Other Winsock error (12345)"},
        {10000, "Other Winsock error (10000)"},
        {10072, "Other Winsock error (10072)"},
        {11005, "Other Winsock error (11005)"},
        {-8, "Other Winsock error (-8)"},
    };
    // The code goes into the failure message because every row fails at this one line, and only
    // the message tells which row it was.
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(TcpSocket::getErrorDesc(code), text) << "code " << code;
    }
}

// Several errno values share one code. EAGAIN and EWOULDBLOCK both give kWsaEWouldBlock, and EPIPE
// is reported as a reset, like ECONNRESET. Zero maps to zero, meaning no error.
TEST(SocketErrors, OperatingSystemCodesMapByMeaning) {
    const std::pair<int, int> cases[] = {
        {0, 0},
        {EINTR, kWsaEIntr},
        {EINVAL, kWsaEInval},
        {EMFILE, kWsaEMFile},
        {EAGAIN, kWsaEWouldBlock},
        {EWOULDBLOCK, kWsaEWouldBlock},
        {EINPROGRESS, kWsaEInProgress},
        {EALREADY, kWsaEAlready},
        {EAFNOSUPPORT, kWsaEAfNoSupport},
        {EADDRINUSE, kWsaEAddrInUse},
        {EADDRNOTAVAIL, kWsaEAddrNotAvail},
        {ENETDOWN, kWsaENetDown},
        {ENETUNREACH, kWsaENetUnreach},
        {ECONNABORTED, kWsaEConnAborted},
        {ECONNRESET, kWsaEConnReset},
        {EPIPE, kWsaEConnReset},
        {ENOBUFS, kWsaENoBufs},
        {ENOTCONN, kWsaENotConn},
        {ESHUTDOWN, kWsaEShutdown},
        {ETIMEDOUT, kWsaETimedOut},
        {ECONNREFUSED, kWsaEConnRefused},
        {EHOSTDOWN, kWsaEHostDown},
        {EHOSTUNREACH, kWsaEHostUnreach},
    };
    for (const auto& [errnoValue, code] : cases) {
        EXPECT_EQ(errnoToSocketError(errnoValue), code) << "errno " << errnoValue;
    }
}

TEST(SocketErrors, UnlistedOperatingSystemCodesStayNonZeroAndOutsideTheTable) {
    // ENOMEM and EDEADLK have no socket meaning; EDEADLK is 35 on Linux, so a plain
    // 10000 + errno would read as "Operation would block".
    for (const int errnoValue : {ENOMEM, EDEADLK, ENOSYS, EIO}) {
        // The exact number is not fixed here. Any nonzero value passes as long as its text is the
        // fallback, so no unlisted errno can read as a known socket error.
        const int code = errnoToSocketError(errnoValue);
        EXPECT_NE(code, 0);
        EXPECT_EQ(socketErrorText(code), "Other Winsock error (" + std::to_string(code) + ")");
    }
}

// EAI_NODATA and EAI_ADDRFAMILY both become kWsaNoData. Zero stays zero. A code without a
// counterpart, such as EAI_SERVICE, is passed through unchanged.
TEST(SocketErrors, ResolverCodesMapByMeaning) {
    const std::pair<int, int> cases[] = {
        {0, 0},
        {EAI_NONAME, kWsaHostNotFound},
        {EAI_AGAIN, kWsaTryAgain},
        {EAI_FAIL, kWsaNoRecovery},
        {EAI_NODATA, kWsaNoData},
        {EAI_ADDRFAMILY, kWsaNoData},
        {EAI_SERVICE, EAI_SERVICE},  // no counterpart: keeps its own number
    };
    // Each pair is unpacked as the resolver code and the socket code expected for it, and the
    // resolver code is streamed so a failing row names itself.
    for (const auto& [eai, code] : cases) {
        EXPECT_EQ(resolverToSocketError(eai), code) << "resolver code " << eai;
    }
}

}  // namespace
}  // namespace lembrix::net
