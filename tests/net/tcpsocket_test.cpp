#include "net/tcpsocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/scriptedserver.h"
#include "textutil/ticks.h"

namespace lembrix::net {
namespace {

using testsupport::Loopback;
using testsupport::ScriptedServer;

// Long enough never to expire on a loaded machine where an answer is on its way; the cases
// that must time out use kShortWait.
constexpr int kLongWait = 10000;
constexpr int kShortWait = 200;

// A loopback port where nobody listens: bound once to learn a free number, then released.
int unusedPort(int family) {
    const int handle = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    EXPECT_EQ(::bind(handle, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    ::close(handle);
    return port;
}

// --- line reading -----------------------------------------------------------------------

// The server sends each packet; where the client has lines to read from it, the client reads
// them and answers "ack", which the server waits for before its next packet, so that the
// packets reach the client separately.
struct Packet {
    std::string bytes;
    std::vector<std::string> lines;  // what the client reads after this packet
};

struct LineCase {
    const char* name;
    bool convertLineEnd;
    std::vector<Packet> packets;
};

TEST(TcpSocketLines, LineEndsAndPacketBoundaries) {
    const LineCase cases[] = {
        {"CR LF", true, {{"250 OK\r\n", {"250 OK"}}}},
        {"LF alone", true, {{"250 OK\n", {"250 OK"}}}},
        {"LF CR", true, {{"250 OK\n\r220 x\r\n", {"250 OK", "220 x"}}}},
        {"lone CR inside a packet", true, {{"250 OK\r220 x\r\n", {"250 OK", "220 x"}}}},
        {"lone CR ends the packet, next line follows",
         true,
         {{"250 OK\r", {"250 OK"}}, {"220 x\r\n", {"220 x"}}}},
        {"CR ends one packet, LF opens the next",
         true,
         {{"250 OK\r", {"250 OK"}}, {"\n220 x\r\n", {"220 x"}}}},
        {"LF ends one packet, CR opens the next",
         true,
         {{"250 OK\n", {"250 OK"}}, {"\r220 x\r\n", {"220 x"}}}},
        {"two lines in one packet", true, {{"250-a\r\n250 b\r\n", {"250-a", "250 b"}}}},
        {"empty line", true, {{"\r\n250 b\r\n", {"", "250 b"}}}},
        {"a line split over packets", true, {{"25", {}}, {"0 O", {}}, {"K\r\n", {"250 OK"}}}},
        {"CR LF split between packets",
         true,
         {{"250 OK\r", {"250 OK"}}, {"\n", {}}, {"220 x\r\n", {"220 x"}}}},
        {"strict: LF alone does not end a line",
         false,
         {{"250 a\n", {}}, {"250 b\r\n", {"250 a\n250 b"}}}},
        {"strict: lone CR does not end a line", false, {{"250 a\r250 b\r\n", {"250 a\r250 b"}}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedServer server;
        for (const auto& packet : testCase.packets) {
            server.send(packet.bytes);
            if (packet.lines.empty()) {
                server.pause(20);
            } else {
                server.expectLine();
            }
        }
        server.waitForClose();
        server.start();

        TcpSocket socket;
        socket.setConvertLineEnd(testCase.convertLineEnd);
        socket.connect(server.host(), server.portText());
        ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        for (const auto& packet : testCase.packets) {
            if (packet.lines.empty()) {
                continue;
            }
            for (const auto& expected : packet.lines) {
                EXPECT_EQ(socket.recvString(kLongWait), expected);
                EXPECT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
            }
            socket.sendString("ack\r\n");
        }
        socket.closeSocket();
        server.waitFinished();
        EXPECT_TRUE(server.failures().empty());
    }
}

TEST(TcpSocketLines, SecondLineOfAPacketComesFromTheBufferWithoutWaiting) {
    ScriptedServer server;
    server.send("250-a\r\n250 b\r\n").waitForClose();
    server.start();
    TcpSocket socket;
    socket.setConvertLineEnd(true);
    socket.connect(server.host(), server.portText());
    EXPECT_EQ(socket.recvString(kLongWait), "250-a");
    EXPECT_EQ(socket.lineBuffer(), "250 b\r\n");
    // A time-out of 0 would fail at once if the socket were asked.
    EXPECT_EQ(socket.recvString(0), "250 b");
    EXPECT_EQ(socket.lastError(), 0);
    EXPECT_EQ(socket.lineBuffer(), "");
}

TEST(TcpSocketLines, SilenceTimesOutAndKeepsThePartialLine) {
    ScriptedServer server;
    server.send("250 par").waitForClose();
    server.start();
    TcpSocket socket;
    socket.setConvertLineEnd(true);
    socket.connect(server.host(), server.portText());
    EXPECT_EQ(socket.recvString(kShortWait), "");
    EXPECT_EQ(socket.lastError(), kWsaETimedOut);
    EXPECT_EQ(socket.lastErrorDesc(), "Connection timed out");
    EXPECT_EQ(socket.lineBuffer(), "250 par");
}

TEST(TcpSocketLines, WholeLineTimeOutWithoutInterPacketTimeout) {
    ScriptedServer server;
    server.send("250 par").waitForClose();
    server.start();
    TcpSocket socket;
    socket.setInterPacketTimeout(false);
    socket.connect(server.host(), server.portText());
    EXPECT_EQ(socket.recvString(kShortWait), "");
    EXPECT_EQ(socket.lastError(), kWsaETimedOut);
    EXPECT_EQ(socket.lineBuffer(), "250 par");
}

TEST(TcpSocketLines, PeerCloseEndsTheReadWithConnectionReset) {
    ScriptedServer server;
    server.send("221 bye\r\n").close();
    server.start();
    TcpSocket socket;
    socket.setConvertLineEnd(true);
    socket.connect(server.host(), server.portText());
    EXPECT_EQ(socket.recvString(kLongWait), "221 bye");
    EXPECT_EQ(socket.recvString(kLongWait), "");
    EXPECT_EQ(socket.lastError(), kWsaEConnReset);
    EXPECT_EQ(socket.lastErrorDesc(), "Connection reset by peer");
}

TEST(TcpSocketLines, MaxLineLengthCapsTheLineBeingRead) {
    struct Case {
        const char* bytes;
        int maxLineLength;
        int expectedError;
    };
    const Case cases[] = {
        {"12345678901", 10, kWsaENoBufs},        // 11 bytes without a line end
        {"12345678901\r\n", 10, kWsaENoBufs},    // a complete line of 11 bytes
        {"1234567890\r\n", 10, 0},               // exactly 10
        {"12345\r\n67890\r\nabcde\r\n", 10, 0},  // short lines, together above the cap
        {"123456789012345\r\n", 0, 0},           // 0: no limit
    };
    for (const auto& [bytes, maxLineLength, expectedError] : cases) {
        SCOPED_TRACE(bytes);
        ScriptedServer server;
        server.send(bytes).waitForClose();
        server.start();
        TcpSocket socket;
        socket.setConvertLineEnd(true);
        socket.setMaxLineLength(maxLineLength);
        socket.connect(server.host(), server.portText());
        const std::string line = socket.recvString(kLongWait);
        EXPECT_EQ(socket.lastError(), expectedError);
        if (expectedError != 0) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(socket.lastErrorDesc(), "No Buffer space available");
        }
    }
}

TEST(TcpSocketLines, EmptyTerminatorReturnsAtOnce) {
    ScriptedServer server;
    server.send("250 OK\r\n").expectLine();
    server.start();
    TcpSocket socket;
    socket.connect(server.host(), server.portText());
    EXPECT_EQ(socket.recvString(kLongWait), "250 OK");
    EXPECT_EQ(socket.recvTerminated(kLongWait, ""), "");
    EXPECT_EQ(socket.lastError(), 0);
    socket.sendString("done\r\n");
}

TEST(TcpSocketLines, ClientBytesReachTheServerExactly) {
    // Several MiB: more than one send chunk, and more than the system takes in one call, so
    // that partial sends have to go on with the rest in every mode.
    struct Mode {
        const char* name;
        int fallbackTimeout;
        bool nonBlock;
    };
    const Mode modes[] = {
        {"blocking", 0, false},
        {"blocking with a bounded time-out", kLongWait, false},
        {"non-blocking handle", 0, true},
    };
    const std::string big(4 << 20, 'x');
    for (const auto& [name, fallbackTimeout, nonBlock] : modes) {
        SCOPED_TRACE(name);
        ScriptedServer server;
        server.send("220 hi\r\n").expectLine().expectLine().send("250 OK\r\n").waitForClose();
        server.start();
        TcpSocket socket;
        socket.setConvertLineEnd(true);
        socket.setNoDelay(true);
        socket.setFallbackTimeout(fallbackTimeout);
        socket.connect(server.host(), server.portText());
        socket.setNonBlockMode(nonBlock);
        EXPECT_EQ(socket.recvString(kLongWait), "220 hi");
        socket.sendString("EHLO client\r\n" + big + "\r\n");
        EXPECT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        EXPECT_EQ(socket.sendCounter(), static_cast<int>(13 + big.size() + 2));
        EXPECT_EQ(socket.recvString(kLongWait), "250 OK");
        socket.closeSocket();
        server.waitFinished();
        EXPECT_EQ(server.lines(), (std::vector<std::string>{"EHLO client", big}));
        EXPECT_EQ(server.received(), "EHLO client\r\n" + big + "\r\n");
    }
}

// --- closing --------------------------------------------------------------------------------

// Asks for a receive buffer far larger than what a close may discard; false when the system
// grants less.
bool enlargeReceiveBuffer(int handle) {
    const int wanted = 4 << 20;
    (void)::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t length = sizeof granted;
    return ::getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted >= wanted;
}

// All bytes queued on the handle (the socket's own count stops at one packet).
int queuedBytes(int handle) {
    int count = 0;
    return ::ioctl(handle, FIONREAD, &count) == 0 ? count : 0;
}

TEST(TcpSocketClose, DiscardsWhatIsLeftButNoMoreThanItsBudget) {
    enum class After { Nothing, Tail, Flood };
    struct Case {
        const char* name;
        const char* greeting;  // the client reads its first line
        After afterQuit;
        int fallbackTimeout;
        std::int32_t leastReceived;  // counted by the close, with the greeting
        std::int32_t mostReceived;
    };
    constexpr auto kMostAfterFlood =
        static_cast<std::int32_t>(8 + BaseSocket::kPurgeBudget + 65536);  // one packet over
    const Case cases[] = {
        {"unread line in the line buffer", "220 hi\r\n250 tail\r\n", After::Nothing, 0, 18, 18},
        {"unread line on the handle", "220 hi\r\n", After::Tail, 0, 18, 18},
        {"a server that never stops sending", "220 hi\r\n", After::Flood, 0, 9, kMostAfterFlood},
        {"the same with a bounded time-out", "220 hi\r\n", After::Flood, kLongWait, 9,
         kMostAfterFlood},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedServer server;
        server.send(testCase.greeting).expectLine();
        if (testCase.afterQuit == After::Flood) {
            server.flood();
        } else {
            if (testCase.afterQuit == After::Tail) {
                server.send("250 tail\r\n");
            }
            server.waitForClose();
        }
        server.start();

        TcpSocket socket;
        socket.setConvertLineEnd(true);
        socket.setFallbackTimeout(testCase.fallbackTimeout);
        socket.bind("127.0.0.1", "0");
        // Where the system allows it, more than the budget is queued before the close, so that
        // a close without a budget would certainly take more; otherwise that depends on speed.
        const bool preload =
            testCase.afterQuit == After::Flood && enlargeReceiveBuffer(socket.socket());
        socket.connect(server.host(), server.portText());
        EXPECT_EQ(socket.recvString(kLongWait), "220 hi");
        socket.sendString("QUIT\r\n");
        if (testCase.afterQuit != After::Nothing) {
            ASSERT_TRUE(socket.canRead(kLongWait));  // the rest is there before the close
        }
        while (preload && queuedBytes(socket.socket()) <= testCase.mostReceived) {
            textutil::pauseMs(1);
        }
        ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        socket.closeSocket();
        EXPECT_EQ(socket.socket(), -1);
        EXPECT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        EXPECT_EQ(socket.lineBuffer(), "");
        EXPECT_GE(socket.recvCounter(), testCase.leastReceived);
        EXPECT_LE(socket.recvCounter(), testCase.mostReceived);
        server.waitFinished();
        EXPECT_EQ(server.lines(), (std::vector<std::string>{"QUIT"}));
    }
}

// --- connecting -------------------------------------------------------------------------

TEST(TcpSocketConnect, ListeningAndRefusedPortsInEveryConnectMode) {
    struct Mode {
        const char* name;
        int connectionTimeout;
        int fallbackTimeout;
    };
    const Mode modes[] = {
        {"blocking", 0, 0},
        {"bounded by ConnectionTimeout", kLongWait, 0},
        {"bounded by the fallback time-out", 0, kLongWait},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        ScriptedServer server;
        server.send("220 hi\r\n").waitForClose();
        server.start();
        TcpSocket socket;
        socket.setConnectionTimeout(mode.connectionTimeout);
        socket.setFallbackTimeout(mode.fallbackTimeout);
        socket.connect(server.host(), server.portText());
        ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        EXPECT_FALSE(socket.nonBlockMode());
        EXPECT_EQ(socket.getRemoteSinIP(), "127.0.0.1");
        EXPECT_EQ(socket.getRemoteSinPort(), server.port());
        EXPECT_EQ(socket.getLocalSinIP(), "127.0.0.1");
        EXPECT_EQ(socket.recvString(kLongWait), "220 hi");
        socket.closeSocket();

        // A bounded connect learns the refusal from the handle's pending error.
        socket.connect("127.0.0.1", std::to_string(unusedPort(AF_INET)));
        EXPECT_EQ(socket.lastError(), kWsaEConnRefused);
        EXPECT_EQ(socket.lastErrorDesc(), "Connection refused");
        EXPECT_NE(socket.socket(), -1);  // a failed connect leaves the handle to the caller
        socket.closeSocket();
        EXPECT_EQ(socket.socket(), -1);
    }
}

TEST(TcpSocketConnect, UnknownHostCreatesNoHandle) {
    TcpSocket socket;
    socket.connect("no-such-host.invalid", "25");
    EXPECT_EQ(socket.lastError(), kWsaHostNotFound);
    EXPECT_EQ(socket.lastErrorDesc(), "Host not found");
    EXPECT_EQ(socket.socket(), -1);
    // Closing without a handle changes nothing, not even the error.
    socket.closeSocket();
    EXPECT_EQ(socket.lastError(), kWsaHostNotFound);
}

TEST(TcpSocketConnect, WildcardBindLeavesTheFamilyToTheServer) {
    ScriptedServer server(Loopback::IPv6);
    server.send("220 six\r\n").waitForClose();
    server.start();
    TcpSocket socket;
    socket.bind("0.0.0.0", "0");
    EXPECT_EQ(socket.lastError(), 0);
    EXPECT_EQ(socket.socket(), -1);
    socket.connect("::1", server.portText());
    ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
    EXPECT_TRUE(socket.ip6Used());
    EXPECT_EQ(socket.getRemoteSinIP(), "::1");
    EXPECT_EQ(socket.recvString(kLongWait), "220 six");
}

TEST(TcpSocketConnect, RealBindPicksTheLocalAddress) {
    ScriptedServer server;
    server.send("220 hi\r\n").waitForClose();
    server.start();
    TcpSocket socket;
    socket.bind("127.0.0.1", "0");
    ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
    EXPECT_NE(socket.socket(), -1);
    EXPECT_EQ(socket.getLocalSinIP(), "127.0.0.1");
    EXPECT_NE(socket.getLocalSinPort(), 0);
    socket.connect(server.host(), server.portText());
    EXPECT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
    EXPECT_EQ(socket.recvString(kLongWait), "220 hi");
}

// A command written after the body must not wait for the acknowledgement of the body: the
// handle has TCP_NODELAY unless the caller turns it off, whichever way the handle was made.
TEST(TcpSocketConnect, HandlesSendSmallWritesAtOnce) {
    struct Case {
        const char* name;
        bool bindFirst;
        bool turnedOff;
        int expected;
    };
    const Case cases[] = {
        {"connect", false, false, 1},
        {"bind, then connect", true, false, 1},
        {"turned off before connecting", false, true, 0},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedServer server;
        server.send("220 hi\r\n").waitForClose();
        server.start();
        TcpSocket socket;
        if (testCase.turnedOff) {
            socket.setNoDelay(false);
        }
        if (testCase.bindFirst) {
            socket.bind("127.0.0.1", "0");
        }
        socket.connect(server.host(), server.portText());
        ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        EXPECT_EQ(socket.connectPort(), server.portText());
        int flag = -1;
        socklen_t length = sizeof flag;
        ASSERT_EQ(::getsockopt(socket.socket(), IPPROTO_TCP, TCP_NODELAY, &flag, &length), 0);
        EXPECT_EQ(flag != 0 ? 1 : 0, testCase.expected);
    }
}

TEST(TcpSocketConnect, AnIPv4LiteralNeverYieldsIPv6) {
    // The server listens on ::1 only; a client that preferred IPv6 for the literal would
    // reach it.
    ScriptedServer server(Loopback::IPv6);
    server.waitForClose();
    server.start();
    TcpSocket socket;
    socket.setPreferIP4(false);
    socket.connect("127.0.0.1", server.portText());
    EXPECT_FALSE(socket.ip6Used());
    // Refused, unless another program happens to listen on the same IPv4 port.
    if (socket.lastError() == 0) {
        EXPECT_EQ(socket.getRemoteSinIP(), "127.0.0.1");
    } else {
        EXPECT_EQ(socket.lastError(), kWsaEConnRefused);
    }
}

// A host name that resolves to the loopback address of family and to nothing else, when the
// machine's hosts file has one; "" otherwise.
std::string loopbackOnlyName(int family) {
    const auto names =
        family == AF_INET6
            ? std::vector<std::string>{"ip6-localhost", "ip6-loopback", "localhost6",
                                       "localhost6.localdomain6"}
            : std::vector<std::string>{"localhost", "localhost4", "localhost.localdomain"};
    for (const auto& name : names) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* answer = nullptr;
        if (::getaddrinfo(name.c_str(), "25", &hints, &answer) != 0) {
            continue;
        }
        bool onlyLoopback = answer != nullptr;
        for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
                onlyLoopback =
                    onlyLoopback && family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
            } else {
                const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                onlyLoopback = onlyLoopback && family == AF_INET &&
                               in4->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
            }
        }
        ::freeaddrinfo(answer);
        if (onlyLoopback) {
            return name;
        }
    }
    return {};
}

TEST(TcpSocketConnect, NameOfTheOtherFamilyIsFoundByTheSecondTry) {
    struct Case {
        Loopback server;
        bool preferIP4;  // the first try asks for the family the name does not have
    };
    const Case cases[] = {{Loopback::IPv6, true}, {Loopback::IPv4, false}};
    int ran = 0;
    for (const auto& [loopback, preferIP4] : cases) {
        const bool ipv6 = loopback == Loopback::IPv6;
        const std::string name = loopbackOnlyName(ipv6 ? AF_INET6 : AF_INET);
        if (name.empty()) {
            continue;
        }
        SCOPED_TRACE(name);
        ++ran;
        ScriptedServer server(loopback);
        server.send("220 found\r\n").waitForClose();
        server.start();
        TcpSocket socket;
        socket.setPreferIP4(preferIP4);
        socket.connect(name, server.portText());
        ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        EXPECT_EQ(socket.ip6Used(), ipv6);
        EXPECT_EQ(socket.recvString(kLongWait), "220 found");
    }
    if (ran == 0) {
        GTEST_SKIP() << "no host name on this machine resolves to one loopback family alone";
    }
}

// --- sending to a peer that has gone ------------------------------------------------------

TEST(TcpSocketSend, WritingToAClosedPeerFailsWithoutEndingTheProcess) {
    ScriptedServer server;
    server.send("220 bye\r\n").close();
    server.start();
    TcpSocket socket;
    socket.setConvertLineEnd(true);
    socket.connect(server.host(), server.portText());
    EXPECT_EQ(socket.recvString(kLongWait), "220 bye");
    EXPECT_EQ(socket.recvString(kLongWait), "");  // the close has arrived
    // The first write may still be taken by the system; a later one meets the reset.
    for (int i = 0; i < 100 && socket.lastError() != kWsaEConnReset; ++i) {
        socket.sendString("NOOP\r\n");
    }
    EXPECT_EQ(socket.lastError(), kWsaEConnReset);
}

TEST(TcpSocketSend, APeerThatStopsReadingCannotHoldTheWriter) {
    // Far more than the system buffers on both ends take, so that the writer has to wait.
    const std::string tooMuch(16 << 20, 'x');
    struct Mode {
        const char* name;
        int connectionTimeout;
        int fallbackTimeout;
        bool nonBlock;
    };
    const Mode modes[] = {
        {"ConnectionTimeout", 300, 0, false},
        {"fallback time-out", 0, 300, false},
        {"non-blocking handle", 0, 0, true},
    };
    for (const auto& [name, connectionTimeout, fallbackTimeout, nonBlock] : modes) {
        SCOPED_TRACE(name);
        ScriptedServer server;
        server.stall();
        server.start();
        TcpSocket socket;
        socket.setConnectionTimeout(connectionTimeout);
        socket.setFallbackTimeout(fallbackTimeout);
        socket.setNonblockSendTimeout(300);
        socket.connect(server.host(), server.portText());
        ASSERT_EQ(socket.lastError(), 0) << socket.lastErrorDesc();
        socket.setNonBlockMode(nonBlock);
        const int sent = socket.sendBuffer(tooMuch.data(), static_cast<int>(tooMuch.size()));
        EXPECT_EQ(socket.lastError(), kWsaETimedOut);
        EXPECT_EQ(socket.lastErrorDesc(), "Connection timed out");
        EXPECT_GT(sent, 0);
        EXPECT_LT(sent, static_cast<int>(tooMuch.size()));
        EXPECT_EQ(socket.sendCounter(), sent);
    }
}

TEST(TcpSocketSend, StopFlagAbortsTheNextTransfer) {
    ScriptedServer server;
    server.waitForClose();
    server.start();
    TcpSocket socket;
    socket.connect(server.host(), server.portText());
    socket.setStopFlag(true);
    EXPECT_EQ(socket.sendBuffer("x", 1), 0);
    EXPECT_EQ(socket.lastError(), kWsaEConnAborted);
    EXPECT_FALSE(socket.stopFlag());
}

// Another thread makes the interrupt handle readable: a read waiting for a server that says
// nothing ends with 10053 long before its time-out, and so does every later wait while the
// handle stays readable.
TEST(TcpSocketInterrupt, ReadableHandleEndsTheWaitInProgressAndEveryLaterOne) {
    ScriptedServer server;
    server.waitForClose();
    server.start();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    TcpSocket socket;
    socket.setInterruptHandle(fds[0]);
    socket.connect(server.host(), server.portText());
    ASSERT_EQ(socket.lastError(), 0);

    std::thread interrupter([&] {
        // Lets the read begin its wait first; the outcome is the same either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(::write(fds[1], "x", 1), 1);
    });
    const std::string line = socket.recvString(6 * kLongWait);
    interrupter.join();
    EXPECT_EQ(line, "");
    EXPECT_EQ(socket.lastError(), kWsaEConnAborted);

    EXPECT_FALSE(socket.canRead(6 * kLongWait));
    EXPECT_EQ(socket.lastError(), kWsaEConnAborted);
    EXPECT_FALSE(socket.canWrite(6 * kLongWait));
    EXPECT_EQ(socket.lastError(), kWsaEConnAborted);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace lembrix::net
