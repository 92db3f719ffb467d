#pragma once

// A TCP server on loopback for tests that plays a fixed script against each client: send bytes,
// read and record client lines, switch to TLS, close. It listens on a free port chosen by the
// system and records everything the client sent, so tests compare exact client bytes.
//
//   ScriptedServer server;                       // 127.0.0.1; ScriptedServer(Loopback::IPv6)
//   server.send("220 ready\r\n").expectLine().send("250 ok\r\n").waitForClose();
//   server.start();                              // script fixed from here on
//   ... client connects to server.host(), server.port() ...
//   server.waitFinished();  EXPECT_EQ(server.lines(), ...);
//
// Each accepted connection runs the whole script; the server stops (and its thread ends) in
// the destructor, also when a client is still connected.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testca.h"

struct ssl_ctx_st;

namespace lembrix::testsupport {

enum class Loopback { IPv4, IPv6 };

class ScriptedServer {
  public:
    explicit ScriptedServer(Loopback loopback = Loopback::IPv4);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // --- the script (before start) ---
    // Writes bytes in one send call (a separate packet when the client reads in between).
    ScriptedServer& send(std::string bytes);
    // Writes bytes straight to the TCP connection, past TLS when it is active (to play a
    // broken or hostile peer).
    ScriptedServer& sendRaw(std::string bytes);
    // Reads one client line up to LF and records it without CR LF in lines().
    ScriptedServer& expectLine();
    // Waits ms milliseconds (to let the client read what came before; never needed for
    // correctness of a result, only to make separate packets likely).
    ScriptedServer& pause(int ms);
    // Reads everything until the client closes (or resets) the connection.
    ScriptedServer& waitForClose();
    // Sends filler bytes without end, until the connection fails (a peer that keeps talking
    // after the client's last line); the client going away ends it, and is not a failure.
    ScriptedServer& flood();
    // Neither reads nor writes any more, until the connection breaks or the server is
    // destroyed (a peer that stops reading: the client's writes fill the TCP window).
    ScriptedServer& stall();
    // Asks for TLS 1.3 key updates without end, each asking for one back, and never reads:
    // the client's answers fill the connection (a script with this step listens with small
    // buffers) until it breaks or the server is destroyed.
    ScriptedServer& floodKeyUpdates();
    // Server side of the TLS handshake now (after plaintext steps: STARTTLS); needs
    // useTls(). From here on send/expectLine go through TLS.
    ScriptedServer& startTls();
    // Sends the TLS close notification (the TCP connection stays open).
    ScriptedServer& sendCloseNotify();
    // Closes the connection now (the script ends here).
    ScriptedServer& close();

    // The certificate and key the server presents; with implicit set the handshake runs right
    // after accepting, before the first step.
    void useTls(const TlsIdentity& identity, bool implicit);

    // Listens on a free port and starts serving. Throws std::runtime_error on failure.
    void start();

    [[nodiscard]] int port() const { return port_; }
    // "127.0.0.1" or "::1".
    [[nodiscard]] std::string host() const;
    [[nodiscard]] std::string portText() const { return std::to_string(port_); }

    // Waits until `connections` connections have run their script to the end (or failed).
    void waitFinished(int connections = 1);
    // Everything the clients sent (after TLS: the decrypted bytes), in order.
    [[nodiscard]] std::string received() const;
    // The lines read by expectLine steps.
    [[nodiscard]] std::vector<std::string> lines() const;
    // Descriptions of steps that failed, such as a refused TLS handshake; empty when none did.
    [[nodiscard]] std::vector<std::string> failures() const;

  private:
    enum class StepKind {
        Send,
        SendRaw,
        ExpectLine,
        Pause,
        WaitForClose,
        Flood,
        Stall,
        FloodKeyUpdates,
        StartTls,
        CloseNotify,
        Close
    };
    struct Step {
        StepKind kind;
        std::string bytes;
    };
    class Connection;
    struct ContextDeleter {
        void operator()(ssl_ctx_st* context) const;
    };

    void serve();
    void runScript(int handle);
    void record(const std::string& bytes, const std::string* line);
    void fail(const std::string& what);
    ScriptedServer& add(StepKind kind, std::string bytes = {});

    Loopback loopback_;
    std::vector<Step> steps_;
    TlsIdentity identity_;
    bool tls_ = false;
    bool implicitTls_ = false;
    std::unique_ptr<ssl_ctx_st, ContextDeleter> tlsContext_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable finishedChanged_;
    int finished_ = 0;
    bool stopping_ = false;
    int activeFd_ = -1;
    std::string received_;
    std::vector<std::string> lines_;
    std::vector<std::string> failures_;
};

}  // namespace lembrix::testsupport
