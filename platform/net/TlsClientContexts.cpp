/*
 * Hands out one shared OpenSSL client context per trust store and lets later connections resume
 * earlier TLS sessions. ForCurrentTrustStore turns the environment and the certificate file's
 * identity into a key, then finds or builds the context for it under one process-wide lock. Each
 * context owns a SessionCache in its ex data, and a connection carries its server name the same
 * way. OfferSession must run before the handshake, because OnNewSession files a session under that
 * name.
 */
#include "platform/net/TlsClientContexts.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <openssl/x509.h>

namespace platform {
namespace {

struct SessionDeleter {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionDeleter>;

// The sessions of one context, by server; the least recently kept one goes first when full.
struct SessionCache {
    struct Kept {
        SessionPtr session;
        uint64_t stamp = 0;
    };
    std::mutex mutex;
    std::map<std::string, Kept> byServer;
    uint64_t nextStamp = 0;

    // Takes over the caller's reference to `session`. Assigning to an existing entry frees the
    // session it held, so of two tickets sent on one connection the second stays. The new entry
    // has the highest stamp, so the loop picks another: with 64 servers kept, a 65th pushes out
    // the one with the lowest stamp.
    void Keep(const std::string& server, SSL_SESSION* session) {
        std::lock_guard<std::mutex> lock(mutex);
        byServer[server] = Kept{SessionPtr(session), ++nextStamp};
        while (byServer.size() > TlsClientContexts::kMaxSessionsPerContext) {
            auto oldest = byServer.begin();
            for (auto it = byServer.begin(); it != byServer.end(); ++it) {
                if (it->second.stamp < oldest->second.stamp)
                    oldest = it;
            }
            byServer.erase(oldest);
        }
    }

    // Leaves the stamp alone, so being offered does not save an entry from eviction. The lock is
    // held until SSL_set_session has taken its own reference, since a Keep on another thread could
    // otherwise free the session first.
    void Offer(SSL* ssl, const std::string& server) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = byServer.find(server);
        if (found != byServer.end() && SSL_SESSION_is_resumable(found->second.session.get()))
            SSL_set_session(ssl, found->second.session.get());
    }

    void Forget(const std::string& server) {
        std::lock_guard<std::mutex> lock(mutex);
        byServer.erase(server);
    }
};

// The cache lives with its context (freed with it) and the server name with its connection.
void FreeCache(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<SessionCache*>(data);
}

void FreeServerName(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::string*>(data);
}

int CacheIndex() {
    // Registered once, on first use; a second registration would give another slot, in which
    // CacheOf would find nothing.
    static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, FreeCache);
    return index;
}

int ServerIndex() {
    static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, FreeServerName);
    return index;
}

SessionCache* CacheOf(SSL* ssl) {
    return static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CacheIndex()));
}

const std::string* ServerOf(SSL* ssl) {
    return static_cast<const std::string*>(SSL_get_ex_data(ssl, ServerIndex()));
}

// OpenSSL hands over every new session of a connection (with TLS 1.3 after the handshake, as the
// server's tickets arrive). Returning 1 keeps the reference.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    SessionCache* cache = CacheOf(ssl);
    const std::string* server = ServerOf(ssl);
    if (cache == nullptr || server == nullptr || SSL_get_verify_result(ssl) != X509_V_OK)
        return 0;
    cache->Keep(*server, session);
    return 1;
}

// What identifies the trust store in force: the variables and the identity of the file they name.
std::string TrustStoreKey() {
    const char* fileVariable = std::getenv(X509_get_default_cert_file_env());
    const char* dirVariable = std::getenv(X509_get_default_cert_dir_env());
    const std::string file = fileVariable ? fileVariable : X509_get_default_cert_file();
    std::string key = file + '\n' + (dirVariable ? dirVariable : X509_get_default_cert_dir());
    struct stat info {};
    // A file with device 5, inode 77, 1200 bytes and time 1000.25 adds "5:77:1200:1000.25".
    // Rewriting it changes the size or time, so the next call gets another key and loads the store
    // afresh. When stat fails, the key is the two paths alone.
    if (::stat(file.c_str(), &info) == 0) {
        key += '\n' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
               std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
               std::to_string(info.st_mtim.tv_nsec);
    }
    return key;
}

std::shared_ptr<SSL_CTX> MakeContext() {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx)
        return nullptr;
    SSL_CTX* raw = ctx.get();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(raw); // honours SSL_CERT_FILE and SSL_CERT_DIR
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // A peer that closes without a close_notify alert then reads as an ordinary end of stream
    // instead of an error.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // SSL_write may return after part of the data, and a repeated write may pass the same bytes
    // from another address.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are kept by server name in the context's own cache, not in OpenSSL's.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(raw, CacheIndex(), new SessionCache);
    SSL_CTX_sess_set_new_cb(raw, OnNewSession);
    return ctx;
}

struct Contexts {
    struct Entry {
        std::shared_ptr<SSL_CTX> ctx;
        uint64_t stamp = 0;
    };
    std::mutex mutex;
    std::map<std::string, Entry> byTrustStore;
    uint64_t nextStamp = 0;
};

Contexts& TheContexts() {
    static Contexts* contexts = new Contexts; // lives until exit, for connections closed late
    return *contexts;
}

} // namespace

std::shared_ptr<SSL_CTX> TlsClientContexts::ForCurrentTrustStore() {
    const std::string key = TrustStoreKey();
    Contexts& contexts = TheContexts();
    // Held while MakeContext loads the store, so a caller arriving during PrepareInBackground
    // waits and then finds that context instead of loading a second one.
    std::lock_guard<std::mutex> lock(contexts.mutex);
    auto found = contexts.byTrustStore.find(key);
    if (found != contexts.byTrustStore.end()) {
        found->second.stamp = ++contexts.nextStamp;
        return found->second.ctx;
    }
    std::shared_ptr<SSL_CTX> ctx = MakeContext();
    if (!ctx)
        return nullptr;
    // Connections still open keep their own reference to a context dropped here.
    if (contexts.byTrustStore.size() >= kMaxContexts) {
        // Room is made before the insert, so the map holds at most four contexts. A hit renews the
        // stamp, so the one dropped is the least recently requested.
        auto oldest = contexts.byTrustStore.begin();
        for (auto it = contexts.byTrustStore.begin(); it != contexts.byTrustStore.end(); ++it) {
            if (it->second.stamp < oldest->second.stamp)
                oldest = it;
        }
        contexts.byTrustStore.erase(oldest);
    }
    contexts.byTrustStore[key] = Contexts::Entry{ctx, ++contexts.nextStamp};
    return ctx;
}

std::jthread TlsClientContexts::PrepareInBackground() {
    return std::jthread([] { ForCurrentTrustStore(); });
}

void TlsClientContexts::OfferSession(SSL* ssl, const std::string& server) {
    // Set even when there is no session to offer, since OnNewSession needs the name to keep the
    // first one. FreeServerName deletes it with the connection.
    SSL_set_ex_data(ssl, ServerIndex(), new std::string(server));
    if (SessionCache* cache = CacheOf(ssl))
        cache->Offer(ssl, server);
}

void TlsClientContexts::ForgetSession(SSL* ssl) {
    SessionCache* cache = CacheOf(ssl);
    const std::string* server = ServerOf(ssl);
    if (cache != nullptr && server != nullptr)
        cache->Forget(*server);
}

} // namespace platform
