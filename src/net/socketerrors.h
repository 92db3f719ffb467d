#pragma once

// Error codes of the transport. They follow the Windows Sockets numbering (10000 plus the number
// of the same condition in the 4.3BSD error list, 11001-11004 for the resolver), whatever the
// platform reports natively, so that callers see the same codes and texts everywhere.

#include <string>

namespace lembrix::net {

inline constexpr int kWsaEIntr = 10004;
inline constexpr int kWsaEBadF = 10009;
inline constexpr int kWsaEAcces = 10013;
inline constexpr int kWsaEFault = 10014;
inline constexpr int kWsaEInval = 10022;
inline constexpr int kWsaEMFile = 10024;
inline constexpr int kWsaEWouldBlock = 10035;
inline constexpr int kWsaEInProgress = 10036;
inline constexpr int kWsaEAlready = 10037;
inline constexpr int kWsaENotSock = 10038;
inline constexpr int kWsaEDestAddrReq = 10039;
inline constexpr int kWsaEMsgSize = 10040;
inline constexpr int kWsaEProtoType = 10041;
inline constexpr int kWsaENoProtoOpt = 10042;
inline constexpr int kWsaEProtoNoSupport = 10043;
inline constexpr int kWsaESocktNoSupport = 10044;
inline constexpr int kWsaEOpNotSupp = 10045;
inline constexpr int kWsaEPfNoSupport = 10046;
inline constexpr int kWsaEAfNoSupport = 10047;
inline constexpr int kWsaEAddrInUse = 10048;
inline constexpr int kWsaEAddrNotAvail = 10049;
inline constexpr int kWsaENetDown = 10050;
inline constexpr int kWsaENetUnreach = 10051;
inline constexpr int kWsaENetReset = 10052;
inline constexpr int kWsaEConnAborted = 10053;
inline constexpr int kWsaEConnReset = 10054;
inline constexpr int kWsaENoBufs = 10055;
inline constexpr int kWsaEIsConn = 10056;
inline constexpr int kWsaENotConn = 10057;
inline constexpr int kWsaEShutdown = 10058;
inline constexpr int kWsaETooManyRefs = 10059;
inline constexpr int kWsaETimedOut = 10060;
inline constexpr int kWsaEConnRefused = 10061;
inline constexpr int kWsaELoop = 10062;
inline constexpr int kWsaENameTooLong = 10063;
inline constexpr int kWsaEHostDown = 10064;
inline constexpr int kWsaEHostUnreach = 10065;
inline constexpr int kWsaENotEmpty = 10066;
inline constexpr int kWsaEProcLim = 10067;
inline constexpr int kWsaEUsers = 10068;
inline constexpr int kWsaEDQuot = 10069;
inline constexpr int kWsaEStale = 10070;
inline constexpr int kWsaERemote = 10071;
inline constexpr int kWsaESysNotReady = 10091;
inline constexpr int kWsaVerNotSupported = 10092;
inline constexpr int kWsaNotInitialised = 10093;
inline constexpr int kWsaEDiscon = 10101;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// Offset added to an errno value that has no counterpart in the table, so that it stays
// non-zero and never collides with a code of the table (its text is then the fallback text).
inline constexpr int kUnmappedErrnoBase = 20000;

// The text of a code: "" for 0, the fixed text of the 51 known codes, otherwise
// "Other Winsock error (N)".
[[nodiscard]] std::string socketErrorText(int code);

// The cause of a failed connection in the operator's words (Portuguese), for the codes a
// connection commonly fails with ("conexão recusada"); otherwise the code and its table text.
[[nodiscard]] std::string socketErrorCause(int code);

// An errno value (as left by a failed socket call) in the numbering above; 0 stays 0.
[[nodiscard]] int errnoToSocketError(int errnoValue);

// A getaddrinfo()/getnameinfo() result code in the numbering above; 0 stays 0. EAI_SYSTEM is
// read through errno; a code without a counterpart keeps its own (negative) number.
[[nodiscard]] int resolverToSocketError(int eaiCode);

}  // namespace lembrix::net
