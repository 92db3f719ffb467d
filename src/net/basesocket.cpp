#include "net/basesocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/socketerrors.h"
#include "textutil/text.h"
#include "textutil/ticks.h"

namespace lembrix::net {

namespace {

constexpr int kMaxWaitingData = 65536;

int toAddressFamily(SocketFamily family) {
    switch (family) {
        case SocketFamily::SF_IP4:
            return AF_INET;
        case SocketFamily::SF_IP6:
            return AF_INET6;
        case SocketFamily::SF_Any:
            break;
    }
    return AF_UNSPEC;
}

}  // namespace

BaseSocket::~BaseSocket() {
    BaseSocket::abortSocket();
}

// --- error state ------------------------------------------------------------------------

void BaseSocket::resetLastError() {
    lastError_ = 0;
    lastErrorDesc_.clear();
}

std::string BaseSocket::getErrorDesc(int code) {
    return socketErrorText(code);
}

std::string BaseSocket::getErrorDescEx() const {
    return getErrorDesc(lastError_);
}

int BaseSocket::sockCheck(int result) {
    resetLastError();
    if (result == -1) {
        lastError_ = errnoToSocketError(errno);
        lastErrorDesc_ = getErrorDescEx();
    }
    return lastError_;
}

void BaseSocket::exceptCheck() {
    lastErrorDesc_ = getErrorDescEx();
}

void BaseSocket::setLastErrorWithText(int code, std::string text) {
    lastError_ = code;
    lastErrorDesc_ = std::move(text);
}

bool BaseSocket::takeStopRequest() {
    if (!stopFlag_) {
        return false;
    }
    stopFlag_ = false;
    lastError_ = kWsaEConnAborted;
    return true;
}

// --- settings and options ---------------------------------------------------------------

void BaseSocket::setFamily(SocketFamily value) {
    family_ = value;
    familySave_ = value;
}

int BaseSocket::boundedTimeout() const {
    return connectionTimeout_ > 0 ? connectionTimeout_ : fallbackTimeout_;
}

void BaseSocket::setNonBlockMode(bool value) {
    queueOrApply({SocketOptionType::SOT_NonBlock, value});
}

void BaseSocket::setNoDelay(bool value) {
    noDelay_ = value;
    if (socket_ != -1) {
        applyNoDelay();
    }
}

void BaseSocket::applyNoDelay() {
    if (socketProtocol() == IPPROTO_TCP) {
        const int flag = noDelay_ ? 1 : 0;
        (void)::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);
    }
}

void BaseSocket::queueOrApply(const SocketOption& option) {
    if (socket_ == -1) {
        delayedOptions_.push_back(option);
    } else {
        applyOption(option);
    }
}

void BaseSocket::applyOption(const SocketOption& option) {
    switch (option.option) {
        case SocketOptionType::SOT_NonBlock: {
            nonBlockMode_ = option.enabled;
            const int flags = ::fcntl(socket_, F_GETFL);
            if (flags != -1) {
                (void)::fcntl(socket_, F_SETFL,
                              option.enabled ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
            }
            break;
        }
    }
}

// --- handle life ------------------------------------------------------------------------

void BaseSocket::prepareSin(VarSin& sin, std::string_view ip, std::string_view port) {
    resetLastError();
    int family = AF_UNSPEC;
    if (socket_ != -1 || family_ != SocketFamily::SF_Any) {
        family = toAddressFamily(family_);
    } else if (isIPv4Text(ip)) {
        family = AF_INET;
    } else if (isIPv6Text(ip)) {
        family = AF_INET6;
    }
    lastError_ = resolveSockAddr(sin, ip, port, family, socketType(), socketProtocol(), preferIP4_);
}

void BaseSocket::createSocketForSin(const VarSin& sin) {
    stopFlag_ = false;
    recvCounter_ = 0;
    sendCounter_ = 0;
    resetLastError();
    if (socket_ != -1) {
        return;
    }
    clearLineBuffer();
    ip6Used_ = sin.isIPv6();
    socket_ = ::socket(sin.family(), socketType() | SOCK_CLOEXEC, socketProtocol());
    if (socket_ == -1) {
        lastError_ = errnoToSocketError(errno);
    }
    exceptCheck();
    if (socket_ == -1) {
        return;
    }
    applyNoDelay();
    for (const auto& option : delayedOptions_) {
        applyOption(option);
    }
    delayedOptions_.clear();
}

void BaseSocket::getSins() {
    localSin_.clear();
    socklen_t length = sizeof(VarSin);
    (void)::getsockname(socket_, &localSin_.sa, &length);
    remoteSin_.clear();
    length = sizeof(VarSin);
    (void)::getpeername(socket_, &remoteSin_.sa, &length);
}

void BaseSocket::bind(std::string_view ip, std::string_view port) {
    resetLastError();
    if (socket_ == -1 && family_ == SocketFamily::SF_Any && ip == "0.0.0.0" && port == "0") {
        return;  // the handle is created by connect(), in the family of the server's address
    }
    VarSin sin;
    prepareSin(sin, ip, port);
    if (lastError_ == 0) {
        createSocketForSin(sin);
    }
    if (lastError_ == 0 && socket_ != -1) {
        sockCheck(::bind(socket_, &sin.sa, sin.length()));
        localSin_.clear();
        socklen_t length = sizeof(VarSin);
        (void)::getsockname(socket_, &localSin_.sa, &length);
        clearLineBuffer();
    }
    exceptCheck();
}

void BaseSocket::connect(std::string_view ip, std::string_view port) {
    VarSin sin;
    prepareSin(sin, ip, port);
    if (lastError_ == 0) {
        createSocketForSin(sin);
        if (lastError_ == 0) {
            const int bound = boundedTimeout();
            if (bound <= 0) {
                sockCheck(::connect(socket_, &sin.sa, sin.length()));
            } else {
                const bool savedMode = nonBlockMode_;
                setNonBlockMode(true);
                sockCheck(::connect(socket_, &sin.sa, sin.length()));
                if (lastError_ == kWsaEInProgress || lastError_ == kWsaEWouldBlock) {
                    if (!canWrite(bound)) {
                        if (lastError_ != kWsaEConnAborted) {  // an interruption stays one
                            lastError_ = kWsaETimedOut;
                        }
                    } else {
                        // Writability also signals a failed attempt: its outcome is the
                        // pending error of the handle.
                        int pending = 0;
                        socklen_t length = sizeof pending;
                        if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
                            pending = errno;
                        }
                        lastError_ = errnoToSocketError(pending);
                    }
                }
                setNonBlockMode(savedMode);
            }
            if (lastError_ == 0) {
                getSins();
            }
        }
        clearLineBuffer();
    }
    exceptCheck();
}

void BaseSocket::closeSocket() {
    abortSocket();
}

void BaseSocket::abortSocket() {
    if (socket_ != -1) {
        (void)::close(socket_);
    }
    socket_ = -1;
    delayedOptions_.clear();
    family_ = familySave_;
}

// --- readiness --------------------------------------------------------------------------

bool BaseSocket::pollReady(short events, int timeoutMs) {
    if (socket_ == -1) {
        resetLastError();
        lastError_ = kWsaENotSock;
        return false;
    }
    pollfd entries[2] = {{socket_, events, 0}, {interruptFd_, POLLIN, 0}};
    const nfds_t count = interruptFd_ >= 0 ? 2 : 1;
    const int rc = ::poll(entries, count, timeoutMs < 0 ? -1 : timeoutMs);
    sockCheck(rc);
    if (rc > 0 && count == 2 && entries[1].revents != 0) {
        lastError_ = kWsaEConnAborted;
        return false;
    }
    // Hang-up and error count as ready: the following call reports what happened.
    return rc > 0 && lastError_ == 0;
}

bool BaseSocket::canWait(short events, int timeoutMs) {
    bool ready = pollReady(events, timeoutMs);
    if (!ready) {
        if (stopFlag_) {
            stopFlag_ = false;
        } else {
            ready = pollReady(events, 0);
        }
    }
    exceptCheck();
    return ready;
}

bool BaseSocket::canRead(int timeoutMs) {
    return canWait(POLLIN, timeoutMs);
}

bool BaseSocket::canWrite(int timeoutMs) {
    return canWait(POLLOUT, timeoutMs);
}

// --- transfer ---------------------------------------------------------------------------

int BaseSocket::sendBuffer(const char* data, int length) {
    if (takeStopRequest()) {
        exceptCheck();
        return 0;
    }
    resetLastError();
    // A blocking handle with a bounded time-out sends without waiting inside the system, and
    // waits for room itself: a peer that stops reading must not hold the writer forever.
    const int bound = boundedTimeout();
    const bool waitsItself = nonBlockMode_ || bound > 0;
    const int roomWait = nonBlockMode_ ? static_cast<int>(nonblockSendTimeout_) : bound;
    // MSG_NOSIGNAL: a peer that has closed gives EPIPE (10054) instead of SIGPIPE.
    const int flags = MSG_NOSIGNAL | (waitsItself ? MSG_DONTWAIT : 0);
    int sent = 0;
    while (sent < length) {
        const int piece = std::min(sendMaxChunk_, length - sent);
        if (piece <= 0) {
            break;
        }
        auto count = ::send(socket_, data + sent, static_cast<std::size_t>(piece), flags);
        sockCheck(count < 0 ? -1 : 0);
        if (lastError_ == kWsaEWouldBlock && waitsItself) {
            if (canWrite(roomWait)) {
                count = ::send(socket_, data + sent, static_cast<std::size_t>(piece), flags);
                sockCheck(count < 0 ? -1 : 0);
            } else if (lastError_ == 0) {
                lastError_ = kWsaETimedOut;
            }
        }
        if (lastError_ != 0) {
            break;
        }
        sent += static_cast<int>(count);
        sendCounter_ += static_cast<std::int32_t>(count);
    }
    exceptCheck();
    return sent;
}

void BaseSocket::sendString(std::string_view data) {
    (void)sendBuffer(data.data(), static_cast<int>(data.size()));
}

int BaseSocket::recvBuffer(char* data, int length) {
    if (takeStopRequest()) {
        exceptCheck();
        return 0;
    }
    const auto count = ::recv(socket_, data, static_cast<std::size_t>(std::max(length, 0)), 0);
    if (count == 0) {
        resetLastError();
        lastError_ = kWsaEConnReset;
    } else {
        sockCheck(count < 0 ? -1 : 0);
    }
    exceptCheck();
    if (count > 0) {
        recvCounter_ += static_cast<std::int32_t>(count);
    }
    return static_cast<int>(count);
}

int BaseSocket::waitingData() {
    int count = 0;
    if (socket_ == -1 || ::ioctl(socket_, FIONREAD, &count) != 0) {
        return 0;
    }
    return std::clamp(count, 0, kMaxWaitingData);
}

std::string BaseSocket::recvPacket(int timeoutMs) {
    resetLastError();
    std::string result;
    if (!buffer_.empty()) {
        result.swap(buffer_);
    } else {
        // No yield before looking: when nothing is there yet, the readiness wait below is what
        // lets the data arrive, and a yield on a busy machine gives the processor away for a
        // whole time slice on every reply.
        int count = waitingData();
        if (count <= 0) {
            if (canRead(timeoutMs)) {
                count = waitingData();
                if (count <= 0) {
                    lastError_ = kWsaEConnReset;  // readable with nothing to read: closed
                }
            } else if (lastError_ != kWsaEConnAborted) {  // an interruption stays one
                lastError_ = kWsaETimedOut;
            }
        }
        if (count > 0) {
            result.resize(static_cast<std::size_t>(count));
            const int received = recvBuffer(result.data(), count);
            result.resize(static_cast<std::size_t>(std::max(received, 0)));
        }
    }
    if (convertLineEnd_ && !result.empty()) {
        // The line before ended in a lone CR (LF) that was the last byte received: its LF (CR)
        // partner opens this packet and belongs to that line end.
        if ((lastCR_ && result.front() == '\n') || (lastLF_ && result.front() == '\r')) {
            result.erase(0, 1);
        }
        lastCR_ = false;
        lastLF_ = false;
    }
    exceptCheck();
    return result;
}

std::string BaseSocket::recvTerminated(int timeoutMs, std::string_view terminator) {
    resetLastError();
    std::string result;
    if (terminator.empty()) {
        return result;
    }
    const bool tolerant = convertLineEnd_ && terminator == "\r\n";
    std::string accumulated;
    std::string found;
    std::size_t end = std::string::npos;
    int timeLeft = timeoutMs;
    for (;;) {
        const std::uint32_t start = textutil::readTickMs();
        accumulated += recvPacket(interPacketTimeout_ ? timeoutMs : timeLeft);
        if (lastError_ != 0) {
            break;
        }
        if (!accumulated.empty()) {
            if (tolerant) {
                end = textutil::findLineBreak(accumulated, found);
                lastCR_ = found == "\r";
                lastLF_ = found == "\n";
            } else {
                end = accumulated.find(terminator);
                found = terminator;
            }
        }
        // The cap applies to the line being read: the bytes before its end, or all bytes held
        // while no end has come. Complete lines that follow it in the same packet do not count,
        // so a long reply of short lines is never taken for one long line.
        const std::size_t lineLength = end != std::string::npos ? end : accumulated.size();
        if (maxLineLength_ != 0 && lineLength > static_cast<std::size_t>(maxLineLength_)) {
            lastError_ = kWsaENoBufs;
            break;
        }
        if (end != std::string::npos) {
            break;
        }
        if (!interPacketTimeout_) {
            timeLeft -= static_cast<int>(textutil::tickSpan(start, textutil::readTickMs()));
            if (timeLeft <= 0) {
                lastError_ = kWsaETimedOut;
                break;
            }
        }
    }
    if (end != std::string::npos) {
        result = accumulated.substr(0, end);
        accumulated.erase(0, end + found.size());
    }
    buffer_ = std::move(accumulated);
    exceptCheck();
    return result;
}

std::string BaseSocket::recvString(int timeoutMs) {
    std::string line = recvTerminated(timeoutMs, "\r\n");
    return lastError_ == 0 ? line : std::string();
}

void BaseSocket::clearLineBuffer() {
    buffer_.clear();
    lastCR_ = false;
    lastLF_ = false;
}

void BaseSocket::purge() {
    // Give the peer's last bytes or its end up to 1 ms to arrive, and no longer than that: a
    // peer that has already answered or closed costs no wait at all.
    if (buffer_.empty() && waitingData() == 0) {
        (void)canRead(1);
    }
    // A peer that keeps sending after the goodbye must not hold the close: stop after
    // kPurgeBudget bytes or, with a bounded time-out, once that much time has passed.
    const int bound = boundedTimeout();
    const std::uint32_t start = textutil::readTickMs();
    std::size_t discarded = 0;
    while ((!buffer_.empty() || waitingData() > 0) && discarded < kPurgeBudget) {
        discarded += recvPacket(0).size();
        if (lastError_ != 0) {
            break;
        }
        if (bound > 0 && textutil::tickSpan(start, textutil::readTickMs()) >=
                             static_cast<std::uint32_t>(bound)) {
            break;
        }
    }
    resetLastError();
}

}  // namespace lembrix::net
