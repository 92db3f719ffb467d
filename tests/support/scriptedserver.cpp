/*
 * Runs the scripted server: start builds the optional TLS context and a loopback listening socket,
 * then one thread in serve accepts clients one at a time and plays the whole step list against
 * each through a Connection. mutex_ guards what that thread shares with the test thread: recorded
 * bytes and lines, failures, the count of finished connections, the stopping flag and the handle
 * in progress. The destructor sets stopping_ and shuts both sockets down so a blocked accept, read
 * or poll returns and the thread can be joined. The thread reads steps_ without a lock, so steps
 * are added only before start.
 */
#include "support/scriptedserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "net/socketbio.h"

namespace lembrix::testsupport {

namespace {

// Takes the oldest error from OpenSSL's per-thread queue and clears the rest, so a stale error
// never shows up in a later message.
std::string takeTlsError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no library error";
    }
    // ERR_error_string_n always terminates the text within the 256 bytes, cutting long messages
    // short.
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

void ScriptedServer::ContextDeleter::operator()(ssl_ctx_st* context) const {
    SSL_CTX_free(context);
}

// One accepted connection, plain or (after startTls) through TLS. Writes never raise SIGPIPE.
class ScriptedServer::Connection {
  public:
    // The handle is closed by serve after runScript returns; the destructor frees only the SSL
    // object, which also frees the BIO attached by startTls.
    explicit Connection(int handle) : handle_(handle) {}
    ~Connection() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool startTls(SSL_CTX* context, std::string& error) {
        ssl_ = SSL_new(context);
        // The BIO is made only when SSL_new succeeded, so either failure ends in the same error
        // branch.
        BIO* const bio = ssl_ != nullptr ? net::newSocketBio(handle_, true) : nullptr;
        if (bio == nullptr) {
            error = takeTlsError();
            return false;
        }
        SSL_set_bio(ssl_, bio, bio);
        // On a failed handshake ssl_ stays set and is freed by the destructor.
        if (SSL_accept(ssl_) != 1) {
            error = takeTlsError();
            return false;
        }
        return true;
    }

    // raw goes past TLS straight to the socket, which is how sendRaw puts bytes into an encrypted
    // stream.
    bool write(const std::string& bytes, bool raw = false) {
        if (bytes.empty()) {
            return true;
        }
        if (ssl_ != nullptr && !raw) {
            return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE;
            // partial sends continue from where they stopped.
            const auto count =
                ::send(handle_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Some bytes; empty at the end of the connection (or of TLS).
    std::string read() {
        char chunk[16384];
        const int count = ssl_ != nullptr
                              ? SSL_read(ssl_, chunk, sizeof chunk)
                              : static_cast<int>(::recv(handle_, chunk, sizeof chunk, 0));
        // Errors and a clean close look the same to steps; clearing the queue keeps a failed
        // SSL_read's error out of a later takeTlsError.
        if (count <= 0) {
            ERR_clear_error();
            return {};
        }
        return std::string(chunk, static_cast<std::size_t>(count));
    }

    // Sends key updates, each asking for the peer's, until one cannot be sent (false at once
    // without TLS 1.3).
    bool floodKeyUpdates() {
        if (ssl_ == nullptr || SSL_version(ssl_) != TLS1_3_VERSION) {
            return false;
        }
        // Each key update is flushed by SSL_do_handshake; the loop stops when a write fails, for
        // instance because the peer's unread answers filled the buffers.
        while (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1) {
        }
        ERR_clear_error();
        return true;
    }

    void sendCloseNotify() {
        if (ssl_ != nullptr) {
            (void)SSL_shutdown(ssl_);
            ERR_clear_error();
        }
    }

  private:
    int handle_;
    SSL* ssl_ = nullptr;
};

ScriptedServer::ScriptedServer(Loopback loopback) : loopback_(loopback) {}

ScriptedServer::~ScriptedServer() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the lock that serve also takes after accept, so serve either sees
        // it or has already published activeFd_ for the shutdown below.
        stopping_ = true;
        if (activeFd_ != -1) {
            (void)::shutdown(activeFd_, SHUT_RDWR);
        }
    }
    if (listenFd_ != -1) {
        (void)::shutdown(listenFd_, SHUT_RDWR);  // wakes the pending accept
    }
    if (thread_.joinable()) {
        // Joining before closing listenFd_ keeps the thread from polling or accepting on a
        // descriptor number that could already be reused.
        thread_.join();
    }
    if (listenFd_ != -1) {
        ::close(listenFd_);
    }
}

// Steps run in the order added; bytes holds the data of Send and SendRaw and the milliseconds of
// Pause as text.
ScriptedServer& ScriptedServer::add(StepKind kind, std::string bytes) {
    steps_.push_back({kind, std::move(bytes)});
    return *this;
}

ScriptedServer& ScriptedServer::send(std::string bytes) {
    return add(StepKind::Send, std::move(bytes));
}

ScriptedServer& ScriptedServer::sendRaw(std::string bytes) {
    return add(StepKind::SendRaw, std::move(bytes));
}

ScriptedServer& ScriptedServer::expectLine() {
    return add(StepKind::ExpectLine);
}

ScriptedServer& ScriptedServer::pause(int ms) {
    return add(StepKind::Pause, std::to_string(ms));
}

ScriptedServer& ScriptedServer::waitForClose() {
    return add(StepKind::WaitForClose);
}

ScriptedServer& ScriptedServer::flood() {
    return add(StepKind::Flood);
}

ScriptedServer& ScriptedServer::stall() {
    return add(StepKind::Stall);
}

ScriptedServer& ScriptedServer::floodKeyUpdates() {
    return add(StepKind::FloodKeyUpdates);
}

ScriptedServer& ScriptedServer::startTls() {
    return add(StepKind::StartTls);
}

ScriptedServer& ScriptedServer::sendCloseNotify() {
    return add(StepKind::CloseNotify);
}

ScriptedServer& ScriptedServer::close() {
    return add(StepKind::Close);
}

void ScriptedServer::useTls(const TlsIdentity& identity, bool implicit) {
    identity_ = identity;
    tls_ = true;
    implicitTls_ = implicit;
}

std::string ScriptedServer::host() const {
    return loopback_ == Loopback::IPv6 ? "::1" : "127.0.0.1";
}

void ScriptedServer::start() {
    if (tls_) {
        // Certificate chain and key are loaded once; each connection's SSL object is made from
        // this context.
        tlsContext_.reset(SSL_CTX_new(TLS_server_method()));
        if (!tlsContext_ ||
            SSL_CTX_use_certificate_chain_file(tlsContext_.get(), identity_.certFile.c_str()) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(tlsContext_.get(), identity_.keyFile.c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("ScriptedServer: cannot load " + identity_.certFile + ": " +
                                     takeTlsError());
        }
    }
    const bool ipv6 = loopback_ == Loopback::IPv6;
    listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ == -1) {
        throw std::runtime_error("ScriptedServer: socket failed");
    }
    if (std::any_of(steps_.begin(), steps_.end(),
                    [](const Step& step) { return step.kind == StepKind::FloodKeyUpdates; })) {
        // Small buffers from the start (the window offered in the handshake included), so that
        // the client's answers fill them after a few messages instead of being dropped and
        // sent again while the kernel makes room.
        const int small = 4096;
        (void)::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        (void)::setsockopt(listenFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    int rc = -1;
    if (ipv6) {
        const int only = 1;
        (void)::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        // Port 0 in the zeroed address lets the system pick a free port, read back with
        // getsockname below.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // With a backlog of 16, further clients can connect while one script runs; serve accepts them
    // in turn.
    if (rc != 0 || ::listen(listenFd_, 16) != 0) {
        throw std::runtime_error("ScriptedServer: cannot listen on " + host());
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    (void)::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // The thread starts only after port_ and tlsContext_ are set, so serve reads them without a
    // lock.
    thread_ = std::thread([this] { serve(); });
}

void ScriptedServer::serve() {
    for (;;) {
        // Waits before accepting: a blocking accept reserves the lowest free handle number
        // while it waits, which a test may want to reuse (a number its client just closed).
        pollfd entry{listenFd_, POLLIN, 0};
        // Other poll errors, and the wake-up from the destructor's shutdown, fall through to
        // accept, whose result is then checked under the lock.
        if (::poll(&entry, 1, -1) == -1 && errno == EINTR) {
            continue;
        }
        const int handle = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // A failed accept is retried unless the server is stopping; a connection accepted
            // during shutdown is closed without running the script.
            if (stopping_ || handle == -1) {
                if (handle != -1) {
                    ::close(handle);
                }
                if (stopping_) {
                    return;
                }
                continue;
            }
            // Published so the destructor can shut this connection down and so end a blocked read
            // or a stall.
            activeFd_ = handle;
        }
        runScript(handle);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Cleared and closed under the lock so the destructor never shuts down a handle number
            // that was closed and reused.
            activeFd_ = -1;
            ::close(handle);
            // Every path out of runScript reaches this, so waitFinished counts failed scripts too;
            // the notify below runs after the lock is released.
            ++finished_;
        }
        finishedChanged_.notify_all();
    }
}

void ScriptedServer::runScript(int handle) {
    Connection connection(handle);
    std::string error;
    // With implicit TLS the handshake comes before every step; on failure it is recorded and the
    // connection closed without running the script.
    if (implicitTls_ && !connection.startTls(tlsContext_.get(), error)) {
        fail("implicit TLS handshake: " + error);
        return;
    }
    // Bytes after the last LF wait here for the next ExpectLine: reading "A\r\nB" yields line "A"
    // and leaves "B".
    std::string pending;  // read but not yet taken by a step
    for (const Step& step : steps_) {
        switch (step.kind) {
            case StepKind::Send:
                if (!connection.write(step.bytes)) {
                    fail("send: the connection is gone");
                    return;
                }
                break;
            case StepKind::SendRaw:
                if (!connection.write(step.bytes, true)) {
                    fail("sendRaw: the connection is gone");
                    return;
                }
                break;
            case StepKind::ExpectLine: {
                std::size_t end = pending.find('\n');
                while (end == std::string::npos) {
                    const std::string more = connection.read();
                    if (more.empty()) {
                        fail("expectLine: the connection ended");
                        return;
                    }
                    // Raw bytes are recorded as they arrive, so received() also holds data after
                    // the last complete line.
                    record(more, nullptr);
                    // Only the new bytes are searched for LF: a 1 MB line read in 16 KB chunks is
                    // scanned once instead of once per chunk.
                    const std::size_t searched = pending.size();  // long lines stay linear
                    pending += more;
                    end = pending.find('\n', searched);
                }
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // One trailing CR is dropped, so a line ending in bare LF and one ending in CR LF
                // record the same.
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                record({}, &line);
                break;
            }
            case StepKind::Pause:
                // stoi reads back the number pause stored as text.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.bytes)));
                break;
            case StepKind::WaitForClose:
                for (std::string more = connection.read(); !more.empty();
                     more = connection.read()) {
                    record(more, nullptr);
                }
                break;
            case StepKind::Flood: {
                const std::string filler(65536, 'f');
                while (connection.write(filler)) {
                }
                // Ends the script without a failure: a write error is how the flood is meant to
                // stop.
                return;
            }
            case StepKind::Stall: {
                // No events asked: poll wakes only on hang-up (the destructor shuts the
                // connection down) or on an error such as a reset.
                pollfd entry{handle, 0, 0};
                while (::poll(&entry, 1, -1) == -1 && errno == EINTR) {
                }
                return;
            }
            case StepKind::FloodKeyUpdates:
                if (!connection.floodKeyUpdates()) {
                    fail("floodKeyUpdates: no TLS 1.3 connection");
                }
                // Ends the script either way; only a connection without TLS 1.3 counts as a
                // failure.
                return;
            case StepKind::StartTls:
                if (!tlsContext_) {
                    fail("startTls: no certificate given (useTls)");
                    return;
                }
                // Bytes sent after the client's STARTTLS line were read as plaintext outside the
                // handshake, so the step stops here.
                if (!pending.empty()) {
                    fail("startTls: the client sent more before the handshake");
                    return;
                }
                if (!connection.startTls(tlsContext_.get(), error)) {
                    fail("TLS handshake: " + error);
                    return;
                }
                break;
            case StepKind::CloseNotify:
                connection.sendCloseNotify();
                break;
            case StepKind::Close:
                // Returning ends the script; serve then closes the handle.
                return;
        }
    }
}

// bytes go to received_ and, when line is given, the stripped line to lines_, both under mutex_
// because the test thread reads them.
void ScriptedServer::record(const std::string& bytes, const std::string* line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    received_ += bytes;
    if (line != nullptr) {
        lines_.push_back(*line);
    }
}

void ScriptedServer::fail(const std::string& what) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(what);
}

void ScriptedServer::waitFinished(int connections) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks without a timeout until finished_ reaches connections, so a client that never
    // connects keeps it waiting.
    finishedChanged_.wait(lock, [&] { return finished_ >= connections; });
}

// Returns a copy, so the caller holds no reference into data the server thread still changes.
std::string ScriptedServer::received() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedServer::lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> ScriptedServer::failures() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

}  // namespace lembrix::testsupport
