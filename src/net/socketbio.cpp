/*
 * Gives OpenSSL a BIO that does its I/O with plain send and recv on a socket handle, which stays
 * owned by the caller. newSocketBio takes the method table from socketBioMethod, built once on
 * first use, and attaches a heap SocketBioState; bioDestroy deletes that state when the BIO is
 * freed. The waits flag chooses between blocking calls and MSG_DONTWAIT. When a call would block
 * or is interrupted, the read and write functions set the retry flags, so the library treats it as
 * a retry rather than a failure.
 */
#include "net/socketbio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace lembrix::net {

namespace {

// What a BIO of this kind keeps in its data pointer.
struct SocketBioState {
    int handle;
    // false adds MSG_DONTWAIT to each call, so calls do not block even on a blocking handle.
    bool waits;
};

const SocketBioState& stateOf(BIO* bio) {
    return *static_cast<const SocketBioState*>(BIO_get_data(bio));
}

bool isRetryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

int bioWrite(BIO* bio, const char* data, int length) {
    // Clearing first keeps a retry state left by an earlier call from applying to this one.
    BIO_clear_retry_flags(bio);
    const SocketBioState& state = stateOf(bio);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the library gets -1 with errno set
    // instead.
    const auto count = ::send(state.handle, data, static_cast<std::size_t>(length),
                              MSG_NOSIGNAL | (state.waits ? 0 : MSG_DONTWAIT));
    if (count < 0 && isRetryable(errno)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(count);
}

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const SocketBioState& state = stateOf(bio);
    const auto count = ::recv(state.handle, data, static_cast<std::size_t>(length),
                              state.waits ? 0 : MSG_DONTWAIT);
    if (count < 0 && isRetryable(errno)) {
        BIO_set_retry_read(bio);
    } else if (count == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // lets the library tell an unexpected end
    }
    return static_cast<int>(count);
}

long bioCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            // Writes go straight to send, so there is nothing to flush and success is reported.
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    // The BIO stays uninitialised here; newSocketBio sets its data and marks it initialised.
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int bioDestroy(BIO* bio) {
    // The handle belongs to the caller; only the state is ours.
    delete static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

struct BioMethodDeleter {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

const BIO_METHOD* socketBioMethod() {
    // Built once, on first use, through a function-local static. If BIO_meth_new fails, the
    // pointer stays null for good and newSocketBio returns null.
    static const std::unique_ptr<BIO_METHOD, BioMethodDeleter> method = [] {
        std::unique_ptr<BIO_METHOD, BioMethodDeleter> made(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lembrix socket"));
        if (made) {
            BIO_meth_set_write(made.get(), bioWrite);
            BIO_meth_set_read(made.get(), bioRead);
            BIO_meth_set_ctrl(made.get(), bioCtrl);
            BIO_meth_set_create(made.get(), bioCreate);
            BIO_meth_set_destroy(made.get(), bioDestroy);
        }
        return made;
    }();
    return method.get();
}

}  // namespace

BIO* newSocketBio(int handle, bool waits) {
    const BIO_METHOD* const method = socketBioMethod();
    BIO* const bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) {
        // The state is owned by the BIO from here on, and bioDestroy frees it.
        BIO_set_data(bio, new SocketBioState{handle, waits});
        BIO_set_init(bio, 1);
    }
    return bio;
}

}  // namespace lembrix::net
