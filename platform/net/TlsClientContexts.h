// The TLS client contexts of the process. Every secured connection of a process shares one context
// per trust store (the SSL_CERT_FILE / SSL_CERT_DIR in force and the file they name), so the trust
// store is loaded once and not for every connection. Each context keeps the last session of every
// server it verified (a bounded number of them), and the next connection to that server offers it:
// the server may then resume the session instead of running a full handshake.
//
// A session is kept only after the server's certificate passed the chain and host-name checks, and
// is offered only to a connection for the same server name and address through the same trust
// store, so a resumption never stands in for a check the connection would have made.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class TlsClientContexts {
public:
    static constexpr size_t kMaxContexts = 4;
    static constexpr size_t kMaxSessionsPerContext = 64;

    // The shared context for the trust store in force now, made on first use; null when OpenSSL
    // cannot make one.
    static std::shared_ptr<SSL_CTX> ForCurrentTrustStore();

    // Makes that context on a thread of its own: loading a system's trust store takes tens of
    // milliseconds, which then pass while the caller sets itself up instead of before its first
    // connection. The thread is joined when the returned object goes.
    static std::jthread PrepareInBackground();

    // Names the server `ssl` is about to negotiate with ("name|address:port") and offers it the
    // session kept for that server, if any. Sessions the server hands out later on this
    // connection are kept under that name.
    static void OfferSession(SSL* ssl, const std::string& server);

    // Drops the session kept for the server of `ssl` (after a failed negotiation).
    static void ForgetSession(SSL* ssl);
};

} // namespace platform
