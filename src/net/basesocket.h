#pragma once

// The part of a blocking client socket that is not specific to TCP: the handle, the local and
// remote addresses, the read-ahead buffer, the error state, the readiness waits and the line
// reader. No operation throws; each leaves a code in lastError() (0 = success, Windows Sockets
// numbering, see socketerrors.h) and its text in lastErrorDesc().

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/sockaddress.h"

namespace lembrix::net {

// Options that may be requested before a handle exists; they are applied, in the order they
// were requested, when the handle is created.
enum class SocketOptionType { SOT_NonBlock };

struct SocketOption {
    SocketOptionType option;
    bool enabled;
};

class BaseSocket {
  public:
    // Most bytes a close discards from a peer that keeps sending.
    static constexpr std::size_t kPurgeBudget = std::size_t{1} << 20;

    BaseSocket() = default;
    virtual ~BaseSocket();
    BaseSocket(const BaseSocket&) = delete;
    BaseSocket& operator=(const BaseSocket&) = delete;

    // --- connection ---
    // Binds the handle to a local address. On a socket without a handle, with family SF_Any,
    // ("0.0.0.0", "0") does nothing, so that connect() later picks the server's family.
    void bind(std::string_view ip, std::string_view port);
    // Resolves ip (a host name or an address literal) and port (number or service name) and
    // connects; creates the handle for the family of the resolved address when none exists.
    // Bounded by connectionTimeout(), or by fallbackTimeout() when that is 0.
    virtual void connect(std::string_view ip, std::string_view port);
    // Closes the handle (harmless without one).
    virtual void closeSocket();
    // Closes the handle at once, forgets queued options, returns family() to the chosen one.
    virtual void abortSocket();

    // --- transfer ---
    // Bytes actually sent; never raises SIGPIPE. A partial send goes on with the rest. Each
    // wait for room in the send buffer is bounded: by nonblockSendTimeout on a non-blocking
    // handle, by boundedTimeout() on a blocking one when that is above 0; beyond: 10060.
    virtual int sendBuffer(const char* data, int length);
    void sendString(std::string_view data);
    // One receive call: count received, 0 (peer closed, 10054) or negative.
    virtual int recvBuffer(char* data, int length);
    // Whatever arrives next (the line buffer first).
    [[nodiscard]] std::string recvPacket(int timeoutMs);
    // The next line ending in terminator, without it. With convertLineEnd() and a CR LF
    // terminator a line also ends at LF CR, a lone CR or a lone LF.
    [[nodiscard]] std::string recvTerminated(int timeoutMs, std::string_view terminator);
    // A CR LF line; "" whenever lastError() != 0.
    [[nodiscard]] std::string recvString(int timeoutMs);
    // Bytes readable without waiting, at most 65536.
    [[nodiscard]] virtual int waitingData();
    // Readiness waits; -1 waits without limit, 0 only looks.
    [[nodiscard]] bool canRead(int timeoutMs);
    [[nodiscard]] bool canWrite(int timeoutMs);

    // --- settings ---
    void setFamily(SocketFamily value);
    [[nodiscard]] SocketFamily family() const { return family_; }
    void setPreferIP4(bool value) { preferIP4_ = value; }
    [[nodiscard]] bool preferIP4() const { return preferIP4_; }
    [[nodiscard]] bool ip6Used() const { return ip6Used_; }
    void setNonBlockMode(bool value);
    [[nodiscard]] bool nonBlockMode() const { return nonBlockMode_; }
    // TCP_NODELAY; kept for every handle the socket creates from now on.
    void setNoDelay(bool value);
    [[nodiscard]] bool noDelay() const { return noDelay_; }
    void setConvertLineEnd(bool value) { convertLineEnd_ = value; }
    [[nodiscard]] bool convertLineEnd() const { return convertLineEnd_; }
    // Longest line the reader accepts (the bytes before the line end, or all bytes held while
    // no end has come); 0 = no limit; beyond: 10055.
    void setMaxLineLength(int value) { maxLineLength_ = value; }
    [[nodiscard]] int maxLineLength() const { return maxLineLength_; }
    // true: a read time-out bounds each single wait; false: the whole line.
    void setInterPacketTimeout(bool value) { interPacketTimeout_ = value; }
    [[nodiscard]] bool interPacketTimeout() const { return interPacketTimeout_; }
    // Above 0 bounds connect, each wait of the TLS handshake, each wait for room when sending
    // and the discarding of a close.
    void setConnectionTimeout(int ms) { connectionTimeout_ = ms; }
    [[nodiscard]] int connectionTimeout() const { return connectionTimeout_; }
    // The same bounds when connectionTimeout() is 0; 0 means unbounded.
    void setFallbackTimeout(int ms) { fallbackTimeout_ = ms; }
    [[nodiscard]] int fallbackTimeout() const { return fallbackTimeout_; }
    // The bound in force: connectionTimeout() when above 0, else fallbackTimeout(); 0 or less
    // means unbounded.
    [[nodiscard]] int boundedTimeout() const;
    void setSendMaxChunk(int value) { sendMaxChunk_ = value; }
    [[nodiscard]] int sendMaxChunk() const { return sendMaxChunk_; }
    void setNonblockSendTimeout(std::uint32_t ms) { nonblockSendTimeout_ = ms; }
    // Request to abort the next transfer (10053).
    void setStopFlag(bool value) { stopFlag_ = value; }
    // A descriptor (not owned) that another thread makes readable to interrupt this socket:
    // every wait (connect, reads, room to send, the TLS handshake's) then fails at once with
    // 10053, now and later, while it stays readable. -1 (the default): none.
    void setInterruptHandle(int fd) { interruptFd_ = fd; }
    [[nodiscard]] int interruptHandle() const { return interruptFd_; }
    [[nodiscard]] bool stopFlag() const { return stopFlag_; }

    // --- state ---
    [[nodiscard]] int socket() const { return socket_; }  // -1 when none
    [[nodiscard]] const std::string& lineBuffer() const { return buffer_; }
    [[nodiscard]] const VarSin& localSin() const { return localSin_; }
    [[nodiscard]] const VarSin& remoteSin() const { return remoteSin_; }
    [[nodiscard]] std::string getLocalSinIP() const { return sinToIPText(localSin_); }
    [[nodiscard]] std::string getRemoteSinIP() const { return sinToIPText(remoteSin_); }
    [[nodiscard]] int getLocalSinPort() const { return sinToPort(localSin_); }
    [[nodiscard]] int getRemoteSinPort() const { return sinToPort(remoteSin_); }
    [[nodiscard]] std::int32_t recvCounter() const { return recvCounter_; }
    [[nodiscard]] std::int32_t sendCounter() const { return sendCounter_; }

    [[nodiscard]] int lastError() const { return lastError_; }
    [[nodiscard]] const std::string& lastErrorDesc() const { return lastErrorDesc_; }
    void resetLastError();
    // The text of a code in the error table.
    [[nodiscard]] static std::string getErrorDesc(int code);

  protected:
    [[nodiscard]] virtual int socketType() const { return 0; }
    [[nodiscard]] virtual int socketProtocol() const { return 0; }
    // The text for the current lastError().
    [[nodiscard]] virtual std::string getErrorDescEx() const;

    // -1 (a failed system call): lastError() becomes the mapped errno; anything else: success.
    int sockCheck(int result);
    // Makes lastErrorDesc() the text of lastError().
    void exceptCheck();
    void setLastError(int code) { lastError_ = code; }
    // Sets a code with a text of its own (used where the table text would mislead).
    void setLastErrorWithText(int code, std::string text);
    // The StopFlag step of every transfer: true (and 10053) when a stop was requested.
    bool takeStopRequest();
    void addRecvCount(int count) { recvCounter_ += count; }
    void addSendCount(int count) { sendCounter_ += count; }
    // Empties the line buffer and forgets how the last line ended.
    void clearLineBuffer();
    // Discards what is already there, or arrives within a readiness wait of at most 1 ms, and
    // then what keeps arriving without waiting for more: at most kPurgeBudget bytes and, when
    // boundedTimeout() is above 0, for at most that long; never leaves an error behind.
    void purge();

  private:
    void prepareSin(VarSin& sin, std::string_view ip, std::string_view port);
    void createSocketForSin(const VarSin& sin);
    void applyOption(const SocketOption& option);
    void queueOrApply(const SocketOption& option);
    void applyNoDelay();
    void getSins();
    // One wait with poll(); true when ready and lastError() is 0.
    bool pollReady(short events, int timeoutMs);
    bool canWait(short events, int timeoutMs);

    VarSin localSin_;
    VarSin remoteSin_;
    std::string buffer_;
    bool nonBlockMode_ = false;
    int maxLineLength_ = 0;
    bool convertLineEnd_ = false;
    bool lastCR_ = false;
    bool lastLF_ = false;
    SocketFamily family_ = SocketFamily::SF_Any;
    SocketFamily familySave_ = SocketFamily::SF_Any;
    bool ip6Used_ = false;
    bool preferIP4_ = true;
    bool noDelay_ = false;
    std::vector<SocketOption> delayedOptions_;
    bool interPacketTimeout_ = true;
    std::int32_t recvCounter_ = 0;
    std::int32_t sendCounter_ = 0;
    int sendMaxChunk_ = 65536;
    bool stopFlag_ = false;
    std::uint32_t nonblockSendTimeout_ = 15000;
    int connectionTimeout_ = 0;
    int fallbackTimeout_ = 0;
    int socket_ = -1;
    int interruptFd_ = -1;
    int lastError_ = 0;
    std::string lastErrorDesc_;
};

}  // namespace lembrix::net
