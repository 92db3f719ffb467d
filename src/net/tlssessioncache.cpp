/*
 * Each operation holds the one mutex for its whole map access, so threads may share a cache. A
 * found session is a shared pointer, so it stays alive after its key is replaced or forgotten.
 */
#include "net/tlssessioncache.h"

#include <utility>

namespace lembrix::net {

TlsSessionCache::Session TlsSessionCache::find(const Key& key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(key);
    return found != sessions_.end() ? found->second : nullptr;
}

void TlsSessionCache::store(const Key& key, Session session) {
    // A null session is ignored, so a stored key never maps to nothing.
    if (!session) {
        return;
    }
    // The old session, when one is replaced, is freed after the lock is let go.
    Session previous;
    const std::lock_guard<std::mutex> lock(mutex_);
    Session& slot = sessions_[key];
    previous = std::exchange(slot, std::move(session));
}

void TlsSessionCache::forget(const Key& key) {
    // Declared before the lock, as in store, so the removed session is freed only after the mutex
    // is released.
    Session previous;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(key);
    if (found != sessions_.end()) {
        previous = std::move(found->second);
        sessions_.erase(found);
    }
}

std::size_t TlsSessionCache::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

}  // namespace lembrix::net
