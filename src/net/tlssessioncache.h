#pragma once

// TLS sessions kept in memory for later connections of one run, so that they resume instead of
// making a full handshake each. Never written anywhere: the cache dies with its owner, and a new
// cache starts empty. A session is found only under exactly the settings it was made and
// verified with (host, port, expected server name, trust and verification, protocol and
// ciphers), so that a session verified for one name is never offered for another.
//
// The sessions are the TLS implementation's own objects, held here without knowing their type:
// each comes with the deleter that frees it. Safe to use from several threads at once.

#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lembrix::net {

class TlsSessionCache {
  public:
    // The settings a session is valid for.
    struct Key {
        std::string host;          // as connected to
        std::string port;
        std::string expectedName;  // server name sent and checked in the certificate
        std::string caFile;
        bool verify = true;
        int version = 0;  // the implementation's pinned version, 0 for flexible
        std::string ciphers;
        auto operator<=>(const Key&) const = default;
    };
    // One session of the implementation; the pointer's deleter frees it.
    using Session = std::shared_ptr<void>;

    TlsSessionCache() = default;
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    // The session to offer for key, or none.
    [[nodiscard]] Session find(const Key& key) const;
    // Keeps session for key, in place of any earlier one (the newest ticket is the one to use).
    void store(const Key& key, Session session);
    // Drops the session of key (one the server no longer accepts).
    void forget(const Key& key);
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<Key, Session> sessions_;
};

}  // namespace lembrix::net
