// The socket kit over POSIX sockets and OpenSSL.
//
// Every socket is non-blocking underneath; the kit's blocking calls wait with poll() up to the
// socket's time-out. TCP writes are gathered in a send buffer and pushed out before the next read,
// on InetFlush and on disconnect, so a request written line by line leaves in few packets (and few
// TLS records). Reads go through a receive buffer, so byte-wise reading of a reply head costs no
// system call per byte.
#include "platform/net/InetKit.h"

#include "platform/net/InetInterrupt.h"
#include "platform/net/TlsClientContexts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr size_t kReceiveBufferSize = 64 * 1024;
// InetWrite gathers blocks smaller than this and sends larger or equal ones without copying them.
constexpr size_t kSendBufferSize = 64 * 1024;

thread_local uint32_t t_lastError = 0;

// Keeps the code for the calling thread and hands it back, so a public function can record an
// error and return its own failure value in one statement.
uint32_t Fail(uint32_t code) {
    t_lastError = code;
    return code;
}

// ---- Deadlines -------------------------------------------------------------------------------------

class Deadline {
public:
    // Zero or a negative time-out means no limit. The end is fixed once, on a clock that does not
    // follow changes of the system time, so an operation that waits several times spends one
    // common allowance.
    explicit Deadline(int timeoutSeconds)
        : m_infinite(timeoutSeconds <= 0),
          m_end(std::chrono::steady_clock::now() +
                std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0)) {}
    // Milliseconds left for poll(): -1 = no limit, 0 = expired.
    int RemainingMs() const {
        if (m_infinite)
            return -1;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
        // A passed end gives 0 and not a negative number, which poll() would take as no limit.
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    bool m_infinite;
    std::chrono::steady_clock::time_point m_end;
};

// Waits for `events` on `fd`. 0 when ready, else the kit error (time-out 10060; 10004 when the
// interrupt the thread watches fires).
uint32_t WaitFor(int fd, short events, const Deadline& deadline) {
    const InetInterrupt* interrupt = WatchedInetInterrupt();
    const int interruptFd = interrupt ? interrupt->Descriptor() : -1;
    for (;;) {
        int remaining = deadline.RemainingMs();
        if (remaining == 0)
            return InetErrorFromWsa(kWsaTimedOut);
        // Without an interrupt the second entry is left out by the count below, and its revents
        // stays 0, so the test for it fails as it should.
        pollfd p[2] = {{fd, events, 0}, {interruptFd, POLLIN, 0}};
        int r = ::poll(p, interruptFd >= 0 ? 2 : 1, remaining);
        // Tested before the socket, so the interrupt wins when both are ready. As it stays fired,
        // later waits of this thread end the same way.
        if (r > 0 && (p[1].revents & POLLIN) != 0)
            return InetErrorFromWsa(kWsaInterrupted);
        if (r > 0)
            return 0; // readable, writable or an error condition the next call reports
        if (r == 0)
            return InetErrorFromWsa(kWsaTimedOut);
        // After a signal the loop asks for the remaining time anew, so signals do not lengthen the
        // wait.
        if (errno != EINTR)
            return InetErrorFromErrno(errno);
    }
}

// ---- A BIO that sends without SIGPIPE --------------------------------------------------------------

thread_local int t_bioErrno = 0;

// Keeps errno in t_bioErrno, because OpenSSL may change errno before the caller of the SSL
// function looks at it. The retry flag makes OpenSSL report that it wants to write, upon which the
// caller waits and tries again; without it a full socket buffer would look like a broken
// connection.
int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    // The data pointer carries the descriptor number itself, put there by StartTls; it must not be
    // dereferenced.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) {
        t_bioErrno = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::recv(fd, data, static_cast<size_t>(length), 0);
    if (n < 0) {
        t_bioErrno = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_read(bio);
        return -1;
    }
    // A zero here lets ReceiveSome tell a closed connection from a failed one.
    if (n == 0)
        t_bioErrno = 0;
    return static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* text) {
    return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// This BIO buffers nothing, so a flush has nothing to do, but it has to answer 1: OpenSSL flushes
// during the handshake and takes 0 as a failure. Other commands are answered as unsupported.
long BioCtrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write through a BIO that is not marked as initialised.
int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, by whichever thread comes first, and kept for the life of the process, since existing
// BIOs refer to it. It has no destroy callback, so freeing an SSL leaves the descriptor open for
// Connection to close.
BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "perovex-socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_puts(m, BioPuts);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

// ---- Connections -----------------------------------------------------------------------------------

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The state of one socket, shared between the kit's table and the calls now using it; the socket
// closes when the last of them lets go. The descriptor is closed before the SSL object is freed,
// which works because freeing it sends nothing.
struct Connection {
    int fd = -1;
    int protocol = kInetProtocolTcp;
    int timeoutSeconds = 0;
    // Set when a TCP read finds the end of the stream. Later reads then return 0 at once, and
    // disconnecting sends nothing more.
    bool peerClosed = false;
    bool handshakeDone = false;
    std::unique_ptr<SSL, SslDeleter> ssl; // holds its context
    std::vector<char> receive;
    // The bytes from receivePos up to receiveEnd have arrived but were not yet handed out; equal
    // positions mean an empty buffer.
    size_t receivePos = 0;
    size_t receiveEnd = 0;
    std::vector<char> pending; // gathered writes not yet sent

    ~Connection() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Kit {
    // Guards the use count and the table alone. The buffers and the TLS state of a connection have
    // no lock, so callers must not use one socket from two threads at once.
    std::mutex mutex;
    int useCount = 0;
    std::unordered_map<int, std::shared_ptr<Connection>> sockets;
};

Kit& TheKit() {
    static Kit* kit = new Kit; // lives until exit, also for static destructors that disconnect
    return *kit;
}

// Returns a share in the connection, so it stays alive for the caller even if another thread takes
// it out of the table meanwhile.
std::shared_ptr<Connection> Find(InetSocket socket) {
    Kit& kit = TheKit();
    std::lock_guard<std::mutex> lock(kit.mutex);
    auto it = kit.sockets.find(socket);
    if (it == kit.sockets.end())
        return nullptr;
    return it->second;
}

// Records the error itself, so callers need only return their failure value on null.
std::shared_ptr<Connection> FindOrFail(InetSocket socket) {
    auto connection = Find(socket);
    if (!connection)
        Fail(InetErrorFromWsa(kWsaNotSocket));
    return connection;
}

// Raw send of all bytes (plain or TLS) within the socket's time-out. 0 or the kit error.
uint32_t SendAll(Connection& c, const char* data, size_t length) {
    // One allowance covers the whole block, however many partial sends it takes.
    Deadline deadline(c.timeoutSeconds);
    size_t done = 0;
    while (done < length) {
        if (c.ssl) {
            size_t written = 0;
            t_bioErrno = 0;
            // SSL_get_error also looks at this thread's error queue, so an entry left by an
            // earlier call would be mistaken for a failure of this one.
            ERR_clear_error();
            int r = SSL_write_ex(c.ssl.get(), data + done, length - done, &written);
            if (r == 1) {
                done += written;
                continue;
            }
            int e = SSL_get_error(c.ssl.get(), r);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                // TLS may have to read before it can go on writing, so the wait follows what
                // OpenSSL asks for, not the direction of the call. The next round repeats the
                // write with the same pointer and length, as OpenSSL requires.
                if (uint32_t w = WaitFor(c.fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline))
                    return w;
                continue;
            }
            // Zero in t_bioErrno means the socket gave no reason, and the failure is then reported
            // as a reset.
            if (e == SSL_ERROR_SYSCALL && t_bioErrno != 0)
                return InetErrorFromErrno(t_bioErrno);
            return InetErrorFromWsa(kWsaConnectionReset);
        }
        ssize_t n = ::send(c.fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (uint32_t w = WaitFor(c.fd, POLLOUT, deadline))
                return w;
            continue;
        }
        return InetErrorFromErrno(n < 0 ? errno : ECONNRESET);
    }
    return 0;
}

uint32_t FlushPending(Connection& c) {
    if (c.pending.empty())
        return 0;
    std::vector<char> data;
    // The gathered bytes leave the connection before they are sent, so a failed send drops them
    // and a later flush cannot send part of them twice. The swap also gives away the buffer's
    // storage, which InetWrite reserves again.
    data.swap(c.pending);
    return SendAll(c, data.data(), data.size());
}

// Raw receive of up to `length` bytes. >0 bytes, 0 end of stream, -1 with `error` set.
ssize_t ReceiveSome(Connection& c, char* buffer, size_t length, uint32_t& error) {
    Deadline deadline(c.timeoutSeconds);
    for (;;) {
        if (c.ssl) {
            size_t got = 0;
            t_bioErrno = 0;
            ERR_clear_error();
            int r = SSL_read_ex(c.ssl.get(), buffer, length, &got);
            if (r == 1)
                return static_cast<ssize_t>(got);
            int e = SSL_get_error(c.ssl.get(), r);
            // The peer ended TLS in the orderly way, which counts as the end of the stream just as
            // a plain close does.
            if (e == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if ((error = WaitFor(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) != 0)
                    return -1;
                continue;
            }
            if (e == SSL_ERROR_SYSCALL) {
                if (t_bioErrno == 0)
                    return 0; // the peer closed the TCP connection
                error = InetErrorFromErrno(t_bioErrno);
                return -1;
            }
            error = InetErrorFromWsa(kWsaConnectionReset);
            return -1;
        }
        // On UDP a result of 0 is an empty datagram and not an end; InetRead keeps the two apart.
        ssize_t n = ::recv(c.fd, buffer, length, 0);
        if (n >= 0)
            return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if ((error = WaitFor(c.fd, POLLIN, deadline)) != 0)
                return -1;
            continue;
        }
        if (c.protocol == kInetProtocolUdp && errno == ECONNREFUSED) {
            error = InetErrorFromWsa(kWsaConnectionReset); // what a refused datagram reports
            return -1;
        }
        error = InetErrorFromErrno(errno);
        return -1;
    }
}

// StartTls needs the difference: an address is checked against the addresses in the certificate,
// while a name is checked as a host name and also sent to the server, an extension that does not
// admit addresses.
bool IsIpLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string NameText(X509_NAME* name) {
    if (!name)
        return {};
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, name, 0, XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_RFC2253);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // The memory belongs to the BIO and has no terminating zero, so it is copied by its length
    // before the BIO is freed.
    std::string text(data ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(out);
    return text;
}

// The peer's address and port as text ("" when unknown).
std::string PeerText(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return {};
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // The numeric flags avoid a name lookup, which could block beyond the socket's time-out.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof(host), service,
                      sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    return std::string(host) + ':' + service;
}

// Runs the TLS handshake on `c` for `serverName`. 0 or the kit error; on failure `c` is left
// without TLS.
uint32_t StartTls(Connection& c, const std::string& serverName) {
    if (c.protocol != kInetProtocolTcp)
        return InetErrorFromWsa(kWsaProtocolNotSupported);
    // A connection already under TLS counts as success and is not negotiated again.
    if (c.ssl)
        return 0;
    // Plain bytes still gathered belong before the handshake. If they stayed, they would go out
    // later inside TLS, and the peer would miss the command that leads up to it.
    if (uint32_t e = FlushPending(c))
        return e;

    // One context per trust store for the whole process: it holds the loaded trust store and the
    // sessions of the servers it verified.
    std::shared_ptr<SSL_CTX> ctx = TlsClientContexts::ForCurrentTrustStore();
    if (!ctx)
        return InetErrorFromWsa(kInetSecurityFailed);
    // The new object stays local until the handshake succeeds, so every earlier return frees it
    // and leaves the connection as it was.
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl)
        return InetErrorFromWsa(kInetSecurityFailed);
    BIO* bio = BIO_new(SocketBioMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(c.fd)));
    // The SSL object now owns the BIO, and frees it once although it serves both directions.
    SSL_set_bio(ssl.get(), bio, bio);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // A wildcard in a certificate must stand for a whole label, so a pattern such as w*.host
    // matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Without a name there is nothing to hold the certificate against, so the handshake is not
    // begun.
    if (serverName.empty())
        return InetErrorFromWsa(kInetCertificateNameMismatch);
    if (IsIpLiteral(serverName)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
        SSL_set1_host(ssl.get(), serverName.c_str());
    }
    // The key joins the name with the numeric address and port, so the same name reached at
    // another address has a different key.
    TlsClientContexts::OfferSession(ssl.get(), serverName + '|' + PeerText(c.fd));

    Deadline deadline(c.timeoutSeconds);
    for (;;) {
        t_bioErrno = 0;
        ERR_clear_error();
        int r = SSL_connect(ssl.get());
        if (r == 1)
            break;
        int e = SSL_get_error(ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (uint32_t w = WaitFor(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return w;
            continue;
        }
        TlsClientContexts::ForgetSession(ssl.get());
        // The certificate result is looked at first, because a rejected certificate also shows up
        // as a general TLS failure. Socket errors and the general code are left for the cases in
        // which verification found no fault.
        long verify = SSL_get_verify_result(ssl.get());
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return InetErrorFromWsa(kInetCertificateNameMismatch);
        if (verify != X509_V_OK)
            return InetErrorFromWsa(kInetCertificateNotTrusted);
        if (e == SSL_ERROR_SYSCALL && t_bioErrno != 0)
            return InetErrorFromErrno(t_bioErrno);
        return InetErrorFromWsa(kInetSecurityFailed);
    }
    // From here on SendAll and ReceiveSome go through TLS.
    c.ssl = std::move(ssl);
    c.handshakeDone = true;
    return 0;
}

uint32_t ResolveError(int gaiError) {
    switch (gaiError) {
    case EAI_AGAIN:
        return InetErrorFromWsa(kWsaTryAgain);
    case EAI_FAIL:
        return InetErrorFromWsa(kWsaNoRecovery);
#ifdef EAI_NODATA
    case EAI_NODATA:
        return InetErrorFromWsa(kWsaNoData);
#endif
    case EAI_SYSTEM:
        // Here the cause is in errno, so this function has to run right after the failed lookup.
        return InetErrorFromErrno(errno);
    default:
        return InetErrorFromWsa(kWsaHostNotFound);
    }
}

// Connects one non-blocking socket to one address within the deadline. The socket or -1 with `error`.
int ConnectOne(const addrinfo& ai, const Deadline& deadline, uint32_t& error) {
    // Non-blocking from the start, so connect() returns at once and the waiting is left to
    // WaitFor, which heeds the deadline and the interrupt.
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        error = InetErrorFromErrno(errno);
        return -1;
    }
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return fd;
    // An interrupted connect() goes on in the background, so it is awaited like one in progress
    // and not called again.
    if (errno != EINPROGRESS && errno != EINTR) {
        error = InetErrorFromErrno(errno);
        ::close(fd);
        return -1;
    }
    if ((error = WaitFor(fd, POLLOUT, deadline)) != 0) {
        ::close(fd);
        return -1;
    }
    // Becoming writable only tells that the attempt is over. SO_ERROR tells how it ended, with 0
    // for a connection.
    int soError = 0;
    socklen_t len = sizeof(soError);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
        error = InetErrorFromErrno(soError);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// ---- Kit start and stop ----------------------------------------------------------------------------

bool InetInitialize() {
    if (OPENSSL_init_ssl(0, nullptr) != 1)
        return Fail(InetErrorFromWsa(kInetSecurityFailed)), false;
    Kit& kit = TheKit();
    std::lock_guard<std::mutex> lock(kit.mutex);
    // Calls are counted, and InetConnectExA refuses to work while the count is zero.
    ++kit.useCount;
    return true;
}

void InetUninitialize() {
    Kit& kit = TheKit();
    std::lock_guard<std::mutex> lock(kit.mutex);
    // Surplus calls leave the count at zero. Reaching zero closes no sockets; each one still needs
    // its InetDisconnect.
    if (kit.useCount > 0)
        --kit.useCount;
}

int InetUseCount() {
    Kit& kit = TheKit();
    std::lock_guard<std::mutex> lock(kit.mutex);
    return kit.useCount;
}

// ---- Last error ------------------------------------------------------------------------------------

uint32_t InetGetLastError() {
    return t_lastError;
}

void InetSetLastError(uint32_t code) {
    t_lastError = code;
}

std::string InetGetErrorStringA(uint32_t code) {
    if (code == 0)
        return "No error";
    // Tested before the subtraction below, which would wrap around for a smaller unsigned code.
    if (code < kInetErrorBase)
        return "Unknown error";
    switch (code - kInetErrorBase) {
    case kWsaInterrupted:
        return "Blocking operation was interrupted";
    case kWsaBadHandle:
        return "Invalid handle";
    case kWsaAccessDenied:
        return "Permission denied";
    case kWsaInvalidArgument:
        return "Invalid argument";
    case kWsaTooManySockets:
        return "Too many open sockets";
    case kWsaWouldBlock:
        return "Operation would block";
    case kWsaNotSocket:
        return "Invalid socket handle";
    case kWsaMessageSize:
        return "Message too long";
    case kWsaProtocolNotSupported:
        return "Protocol not supported";
    case kWsaAddressInUse:
        return "Address already in use";
    case kWsaAddressNotAvailable:
        return "Address not available";
    case kWsaNetworkDown:
        return "Network is down";
    case kWsaNetworkUnreachable:
        return "Network is unreachable";
    case kWsaNetworkReset:
        return "Network dropped connection on reset";
    case kWsaConnectionAborted:
        return "Connection aborted";
    case kWsaConnectionReset:
        return "Connection reset by remote host";
    case kWsaNoBuffers:
        return "No buffer space available";
    case kWsaNotConnected:
        return "Socket is not connected";
    case kWsaShutdown:
        return "Connection has been shut down";
    case kWsaTimedOut:
        return "Operation timed out";
    case kWsaConnectionRefused:
        return "Connection refused by remote host";
    case kWsaHostDown:
        return "Remote host is down";
    case kWsaHostUnreachable:
        return "Remote host is unreachable";
    case kWsaNotInitialised:
        return "Networking has not been initialized";
    case kWsaHostNotFound:
        return "Host name not found";
    case kWsaTryAgain:
        return "Host name lookup failed, try again";
    case kWsaNoRecovery:
        return "Host name lookup failed";
    case kWsaNoData:
        return "No address for host name";
    case kInetInvalidPort:
        return "Invalid port number";
    case kInetSecurityFailed:
        return "Secure connection could not be negotiated";
    case kInetCertificateNotTrusted:
        return "Server certificate is not trusted";
    case kInetCertificateNameMismatch:
        return "Server certificate does not match the host name";
    default:
        return "Unknown socket error";
    }
}

uint32_t InetErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return InetErrorFromWsa(kWsaInterrupted);
    // A closed descriptor is reported like one that is no socket, so callers see one code for a
    // dead handle.
    case EBADF:
        return InetErrorFromWsa(kWsaNotSocket);
    case EACCES:
    case EPERM:
        return InetErrorFromWsa(kWsaAccessDenied);
    case EINVAL:
        return InetErrorFromWsa(kWsaInvalidArgument);
    case EMFILE:
    case ENFILE:
        return InetErrorFromWsa(kWsaTooManySockets);
    case EAGAIN:
        return InetErrorFromWsa(kWsaWouldBlock);
    case ENOTSOCK:
        return InetErrorFromWsa(kWsaNotSocket);
    case EMSGSIZE:
        return InetErrorFromWsa(kWsaMessageSize);
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
        return InetErrorFromWsa(kWsaProtocolNotSupported);
    case EADDRINUSE:
        return InetErrorFromWsa(kWsaAddressInUse);
    case EADDRNOTAVAIL:
        return InetErrorFromWsa(kWsaAddressNotAvailable);
    case ENETDOWN:
        return InetErrorFromWsa(kWsaNetworkDown);
    case ENETUNREACH:
        return InetErrorFromWsa(kWsaNetworkUnreachable);
    case ENETRESET:
        return InetErrorFromWsa(kWsaNetworkReset);
    case ECONNABORTED:
        return InetErrorFromWsa(kWsaConnectionAborted);
    case ECONNRESET:
    // Writing to a connection the peer has closed gives the same code as a reset.
    case EPIPE:
        return InetErrorFromWsa(kWsaConnectionReset);
    case ENOBUFS:
    case ENOMEM:
        return InetErrorFromWsa(kWsaNoBuffers);
    case ENOTCONN:
        return InetErrorFromWsa(kWsaNotConnected);
    case ESHUTDOWN:
        return InetErrorFromWsa(kWsaShutdown);
    case ETIMEDOUT:
        return InetErrorFromWsa(kWsaTimedOut);
    case ECONNREFUSED:
        return InetErrorFromWsa(kWsaConnectionRefused);
    case EHOSTDOWN:
        return InetErrorFromWsa(kWsaHostDown);
    case EHOSTUNREACH:
        return InetErrorFromWsa(kWsaHostUnreachable);
    // An errno without a case of its own still yields a failure code, so it cannot pass for
    // success.
    default:
        return InetErrorFromWsa(kWsaConnectionAborted);
    }
}

// ---- Connecting ------------------------------------------------------------------------------------

bool InetCreateSecurityCredentialsA(uint32_t protocols, InetCredentials* credentials) {
    if (credentials)
        credentials->protocols = protocols;
    return true;
}

// Checks the arguments, resolves the host, tries its addresses in turn, starts TLS if asked, and
// enters the connection in the table last, so a failure leaves no entry behind. The returned
// handle is the descriptor itself.
InetSocket InetConnectExA(const std::string& host, int port, int protocol, int timeoutSeconds,
                          uint32_t options, const InetCredentials* credentials) {
    (void)credentials;
    if (InetUseCount() == 0)
        return Fail(InetErrorFromWsa(kWsaNotInitialised)), kInvalidInetSocket;
    if (protocol != kInetProtocolTcp && protocol != kInetProtocolUdp)
        return Fail(InetErrorFromWsa(kWsaProtocolNotSupported)), kInvalidInetSocket;
    if (port <= 0 || port > 65535)
        return Fail(InetErrorFromWsa(kInetInvalidPort)), kInvalidInetSocket;
    if (host.empty())
        return Fail(InetErrorFromWsa(kWsaHostNotFound)), kInvalidInetSocket;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == kInetProtocolTcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = protocol == kInetProtocolTcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); r != 0)
        return Fail(ResolveError(r)), kInvalidInetSocket;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(list, &::freeaddrinfo);

    // Begins after the name lookup, whose time is not counted, and is shared by all addresses: of
    // 10 seconds, a first address that fails after 4 leaves 6 for the others.
    Deadline deadline(timeoutSeconds);
    uint32_t error = InetErrorFromWsa(kWsaHostNotFound);
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = ConnectOne(*ai, deadline, error);
    if (fd < 0)
        return Fail(error), kInvalidInetSocket;

    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->protocol = protocol;
    connection->timeoutSeconds = timeoutSeconds;
    if (protocol == kInetProtocolTcp) {
        // The kit gathers small writes itself, so the kernel's own delay for small packets would
        // only hold back what has been flushed.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // With the proxy option the connection starts out plain, so the caller can talk to the
        // proxy first and call InetEnableSecurityA afterwards.
        if ((options & kInetOptionSecure) && !(options & kInetOptionProxy)) {
            if (uint32_t e = StartTls(*connection, host))
                return Fail(e), kInvalidInetSocket; // the connection's destructor closes the socket
        }
    }
    {
        // The lock is taken for the entry alone. Held during the lookup or the handshake, it would
        // stop every other socket call meanwhile.
        Kit& kit = TheKit();
        std::lock_guard<std::mutex> lock(kit.mutex);
        kit.sockets[fd] = connection;
    }
    t_lastError = 0;
    return fd;
}

bool InetEnableSecurityA(InetSocket socket, const std::string& serverName,
                         const InetCredentials* credentials) {
    (void)credentials;
    auto c = FindOrFail(socket);
    if (!c)
        return false;
    // On failure the socket stays open and in the table, so the caller still has to disconnect it.
    if (uint32_t e = StartTls(*c, serverName))
        return Fail(e), false;
    t_lastError = 0;
    return true;
}

bool InetGetSecurityInformationA(InetSocket socket, InetSecurityInformation* information) {
    auto c = FindOrFail(socket);
    if (!c || !information)
        return false;
    *information = InetSecurityInformation{};
    // A plain connection is a success too, with the cleared information saying that it is not
    // secured.
    if (!c->ssl || !c->handshakeDone)
        return true;
    information->secured = true;
    information->resumed = SSL_session_reused(c->ssl.get()) == 1;
    information->protocol = SSL_get_version(c->ssl.get());
    if (const char* cipher = SSL_get_cipher_name(c->ssl.get()))
        information->cipher = cipher;
    // This call adds a reference, which X509_free gives back below. The issuer and subject belong
    // to the certificate, so their text is taken before that.
    X509* certificate = SSL_get1_peer_certificate(c->ssl.get());
    if (certificate) {
        information->certificateStatus = SSL_get_verify_result(c->ssl.get()) == X509_V_OK
                                             ? kInetCertificateValid
                                             : kInetCertificateInvalid;
        information->issuer = NameText(X509_get_issuer_name(certificate));
        information->subject = NameText(X509_get_subject_name(certificate));
        std::tm expiry{};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) == 1) {
            // The tm structure counts years from 1900 and months from 0: December 2030 is held as
            // 130 and 11, and comes out as 2030 and 12.
            information->expiryYear = expiry.tm_year + 1900;
            information->expiryMonth = expiry.tm_mon + 1;
            information->expiryDay = expiry.tm_mday;
        }
        X509_free(certificate);
    }
    return true;
}

// ---- Using a connection ----------------------------------------------------------------------------

bool InetSetTimeout(InetSocket socket, int seconds) {
    auto c = FindOrFail(socket);
    if (!c)
        return false;
    // Read at the start of each send or receive, so a wait already under way keeps its old limit.
    c->timeoutSeconds = seconds;
    return true;
}

bool InetIsConnected(InetSocket socket) {
    auto c = Find(socket);
    // Tells what earlier reads found and does not ask the network: a peer that has closed counts
    // as connected until a read reaches the end. An unknown socket gives false and leaves the last
    // error alone.
    return c && !c->peerClosed;
}

int InetDisconnect(InetSocket socket) {
    std::shared_ptr<Connection> c;
    {
        Kit& kit = TheKit();
        std::lock_guard<std::mutex> lock(kit.mutex);
        auto it = kit.sockets.find(socket);
        if (it == kit.sockets.end())
            return Fail(InetErrorFromWsa(kWsaNotSocket)), -1;
        c = it->second;
        // The entry goes before the descriptor is closed. The system may reuse the number at once,
        // and a new connection under it must not meet the old entry.
        kit.sockets.erase(it);
    }
    if (!c->peerClosed) {
        // Limits the farewell to five seconds: a time-out of 3 stays 3, while 30, or 0 for no
        // limit, becomes 5.
        c->timeoutSeconds = c->timeoutSeconds > 0 && c->timeoutSeconds < 5 ? c->timeoutSeconds : 5;
        FlushPending(*c);
        if (c->ssl) {
            ERR_clear_error();
            SSL_shutdown(c->ssl.get()); // one try; the peer's answer is not awaited
        }
    } else if (c->ssl) {
        // The peer ended the connection (as a server does after a reply with "Connection: close"):
        // an orderly end, after which its session may be resumed.
        SSL_set_shutdown(c->ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    c.reset(); // closes the socket
    ERR_clear_error();
    return 0;
}

int InetWaitForData(InetSocket socket, int milliseconds) {
    auto c = FindOrFail(socket);
    if (!c)
        return -1;
    // These bytes have already left the kernel, so poll() would wait although there is something
    // to read. A closed peer counts as ready because a read returns 0 at once.
    if (c->receivePos < c->receiveEnd || c->peerClosed || (c->ssl && SSL_pending(c->ssl.get()) > 0))
        return 1;
    pollfd p{c->fd, POLLIN, 0};
    int r;
    do {
        // A negative time becomes 0, since poll() would otherwise wait without limit.
        r = ::poll(&p, 1, std::max(0, milliseconds));
    } while (r < 0 && errno == EINTR);
    t_lastError = 0;
    // A failed poll() also answers 1, which leaves it to the next read to report the error.
    return r != 0 ? 1 : 0;
}

int InetRead(InetSocket socket, void* buffer, int count) {
    auto c = FindOrFail(socket);
    if (!c)
        return -1;
    if (count <= 0 || !buffer)
        return Fail(InetErrorFromWsa(kWsaInvalidArgument)), -1;
    // A request still in the send buffer has to leave before its reply is awaited, or both sides
    // would wait for each other.
    if (uint32_t e = FlushPending(*c))
        return Fail(e), -1;
    char* out = static_cast<char*>(buffer);
    size_t wanted = static_cast<size_t>(count);

    if (c->receivePos < c->receiveEnd) {
        // Hands out what is there and does not wait for the rest: with 10 bytes left and 100
        // wanted, the caller gets 10 and has to call again.
        size_t n = std::min(wanted, c->receiveEnd - c->receivePos);
        std::memcpy(out, c->receive.data() + c->receivePos, n);
        c->receivePos += n;
        t_lastError = 0;
        return static_cast<int>(n);
    }
    if (c->peerClosed) {
        t_lastError = 0;
        return 0;
    }
    uint32_t error = 0;
    ssize_t n;
    // A datagram goes straight to the caller, so that one read takes one datagram. A large read
    // does the same to save a copy.
    if (c->protocol == kInetProtocolUdp || wanted >= kReceiveBufferSize) {
        n = ReceiveSome(*c, out, wanted, error);
    } else {
        if (c->receive.size() != kReceiveBufferSize)
            c->receive.resize(kReceiveBufferSize);
        n = ReceiveSome(*c, c->receive.data(), kReceiveBufferSize, error);
        if (n > 0) {
            // The buffer was empty, so it could be filled from its start. If 300 bytes arrive and
            // 1 is wanted, receivePos becomes 1 and receiveEnd 300, and the next 299 single-byte
            // reads need no system call.
            c->receivePos = 0;
            c->receiveEnd = static_cast<size_t>(n);
            size_t take = std::min(wanted, c->receiveEnd);
            std::memcpy(out, c->receive.data(), take);
            c->receivePos = take;
            n = static_cast<ssize_t>(take);
        }
    }
    if (n < 0)
        return Fail(error), -1;
    if (n == 0 && c->protocol == kInetProtocolTcp)
        c->peerClosed = true;
    t_lastError = 0;
    return static_cast<int>(n);
}

int InetWrite(InetSocket socket, const void* buffer, int count) {
    auto c = FindOrFail(socket);
    if (!c)
        return -1;
    if (count <= 0 || !buffer)
        return Fail(InetErrorFromWsa(kWsaInvalidArgument)), -1;
    const char* data = static_cast<const char*>(buffer);
    size_t length = static_cast<size_t>(count);
    // Each write is one datagram and goes out at once; gathering would merge datagrams.
    if (c->protocol == kInetProtocolUdp) {
        ssize_t n = ::send(c->fd, data, length, MSG_NOSIGNAL);
        if (n < 0)
            return Fail(InetErrorFromErrno(errno)), -1;
        t_lastError = 0;
        return static_cast<int>(n);
    }
    // With 60000 bytes gathered, 10000 more would pass 65536, so the 60000 are sent first and the
    // 10000 start a new buffer. A sum of exactly 65536 is still gathered.
    if (c->pending.size() + length > kSendBufferSize) {
        if (uint32_t e = FlushPending(*c))
            return Fail(e), -1;
    }
    // Nothing is gathered at this point: any earlier byte would have pushed the sum over the limit
    // and been flushed above. Sending directly therefore keeps the order.
    if (length >= kSendBufferSize) {
        if (uint32_t e = SendAll(*c, data, length))
            return Fail(e), -1;
    } else {
        if (c->pending.capacity() < kSendBufferSize)
            c->pending.reserve(kSendBufferSize);
        c->pending.insert(c->pending.end(), data, data + length);
    }
    t_lastError = 0;
    // For gathered bytes this means accepted and not sent, so their failure may surface in a later
    // write, read or flush.
    return count;
}

bool InetFlush(InetSocket socket) {
    auto c = FindOrFail(socket);
    if (!c)
        return false;
    if (uint32_t e = FlushPending(*c))
        return Fail(e), false;
    t_lastError = 0;
    return true;
}

int64_t InetUnacknowledgedBytes(InetSocket socket) {
    auto c = FindOrFail(socket);
    if (!c)
        return -1;
    // The kernel's count covers TCP bytes sent or queued that the peer has not acknowledged; the
    // gathered bytes are added because the kernel does not know of them yet. Under TLS the kernel
    // counts encrypted bytes, so the sum is then not an exact count of the caller's data.
    int queued = 0;
    if (::ioctl(c->fd, SIOCOUTQ, &queued) != 0)
        return Fail(InetErrorFromErrno(errno)), -1;
    t_lastError = 0;
    return static_cast<int64_t>(c->pending.size()) + queued;
}

uint32_t InetSetSocketOption(InetSocket socket, int level, int name, int value) {
    auto c = FindOrFail(socket);
    // This function returns the code itself, and FindOrFail has just stored it.
    if (!c)
        return InetGetLastError();
    if (::setsockopt(c->fd, level, name, &value, sizeof(value)) != 0)
        return Fail(InetErrorFromErrno(errno));
    return 0;
}

// ---- Addresses -------------------------------------------------------------------------------------

bool InetGetHostAddressA(const std::string& host, InetAddress* address) {
    if (host.empty())
        return Fail(InetErrorFromWsa(kWsaHostNotFound)), false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the list from repeating each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); r != 0)
        return Fail(ResolveError(r)), false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(list, &::freeaddrinfo);
    // The first IPv4 address wins wherever it stands in the list; without one, the first entry is
    // used. A successful lookup has at least one entry, so this is not null.
    const addrinfo* chosen = list;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            chosen = ai;
            break;
        }
    }
    InetAddress result;
    result.family = chosen->ai_family;
    if (chosen->ai_family == AF_INET)
        std::memcpy(result.bytes, &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, 4);
    else if (chosen->ai_family == AF_INET6)
        std::memcpy(result.bytes, &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr, 16);
    // A caller that passes null learns only whether the host resolves.
    if (address)
        *address = result;
    t_lastError = 0;
    return true;
}

std::string InetFormatAddressA(const InetAddress& address, size_t maxLength) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family != AF_INET && address.family != AF_INET6)
        return {};
    ::inet_ntop(address.family, address.bytes, text, sizeof(text));
    std::string result(text);
    // Cuts without regard to the parts of the address, so a short limit gives an incomplete one.
    if (result.size() > maxLength)
        result.resize(maxLength);
    return result;
}

} // namespace platform
