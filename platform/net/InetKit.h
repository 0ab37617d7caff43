// The socket kit: TCP and UDP sockets, TLS (directly or over an already connected socket), host-name
// resolution and the kit's error numbers, over POSIX sockets and OpenSSL.
//
// Every call reports failure through its result and sets the calling thread's kit error
// (InetGetLastError), which is 0x80040000 plus a Windows Sockets error number (or one of the kit's own
// numbers from 12000 up). Socket handles are small non-negative integers; -1 means no socket.
// A handle belongs to one thread at a time; different handles may be used on different threads.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// ---- Error numbers ---------------------------------------------------------------------------------

inline constexpr uint32_t kInetErrorBase = 0x80040000u;
constexpr uint32_t InetErrorFromWsa(uint32_t wsaNumber) {
    return kInetErrorBase + wsaNumber;
}

// Windows Sockets numbers the callers test or log.
inline constexpr uint32_t kWsaInterrupted = 10004;
inline constexpr uint32_t kWsaBadHandle = 10009;
inline constexpr uint32_t kWsaAccessDenied = 10013;
inline constexpr uint32_t kWsaInvalidArgument = 10022;
inline constexpr uint32_t kWsaTooManySockets = 10024;
inline constexpr uint32_t kWsaWouldBlock = 10035;
inline constexpr uint32_t kWsaNotSocket = 10038;
inline constexpr uint32_t kWsaMessageSize = 10040;
inline constexpr uint32_t kWsaProtocolNotSupported = 10043;
inline constexpr uint32_t kWsaAddressInUse = 10048;
inline constexpr uint32_t kWsaAddressNotAvailable = 10049;
inline constexpr uint32_t kWsaNetworkDown = 10050;
inline constexpr uint32_t kWsaNetworkUnreachable = 10051;
inline constexpr uint32_t kWsaNetworkReset = 10052;
inline constexpr uint32_t kWsaConnectionAborted = 10053;
inline constexpr uint32_t kWsaConnectionReset = 10054;
inline constexpr uint32_t kWsaNoBuffers = 10055;
inline constexpr uint32_t kWsaNotConnected = 10057;
inline constexpr uint32_t kWsaShutdown = 10058;
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaConnectionRefused = 10061;
inline constexpr uint32_t kWsaHostDown = 10064;
inline constexpr uint32_t kWsaHostUnreachable = 10065;
inline constexpr uint32_t kWsaNotInitialised = 10093;
inline constexpr uint32_t kWsaHostNotFound = 11001;
inline constexpr uint32_t kWsaTryAgain = 11002;
inline constexpr uint32_t kWsaNoRecovery = 11003;
inline constexpr uint32_t kWsaNoData = 11004;

// The kit's own numbers.
inline constexpr uint32_t kInetInvalidPort = 12006;
inline constexpr uint32_t kInetSecurityFailed = 12020;          // TLS negotiation failed
inline constexpr uint32_t kInetCertificateNotTrusted = 12021;   // chain not verified by the trust store
inline constexpr uint32_t kInetCertificateNameMismatch = 12022; // certificate is not for this host

// Result codes as the HTTPS client throws and tests them.
inline constexpr uint32_t kInetErrorNetworkReset = InetErrorFromWsa(kWsaNetworkReset);           // 0x80042744
inline constexpr uint32_t kInetErrorConnectionReset = InetErrorFromWsa(kWsaConnectionReset);     // 0x80042746
inline constexpr uint32_t kInetErrorTimedOut = InetErrorFromWsa(kWsaTimedOut);                   // 0x8004274C
inline constexpr uint32_t kInetErrorConnectionRefused = InetErrorFromWsa(kWsaConnectionRefused); // 0x8004274D
inline constexpr uint32_t kInetErrorHostNotFound = InetErrorFromWsa(kWsaHostNotFound);           // 0x80042AF9
inline constexpr uint32_t kInetErrorInvalidPort = InetErrorFromWsa(kInetInvalidPort);            // 0x80042EE6
inline constexpr uint32_t kInetErrorNotInitialised = InetErrorFromWsa(kWsaNotInitialised);
inline constexpr uint32_t kInetErrorSecurityFailed = InetErrorFromWsa(kInetSecurityFailed);
inline constexpr uint32_t kInetErrorCertificateNotTrusted = InetErrorFromWsa(kInetCertificateNotTrusted);
inline constexpr uint32_t kInetErrorCertificateNameMismatch = InetErrorFromWsa(kInetCertificateNameMismatch);

// True for 0x80040000 + 10000 ... 0x80040000 + 12351, the range the callers treat as kit errors.
constexpr bool IsInetError(uint32_t code) {
    return code >= kInetErrorBase + 10000 && code <= kInetErrorBase + 12351;
}

// ---- Kit start and stop ----------------------------------------------------------------------------

// Starts the kit for one more user (counted); the first start initialises TLS. Always true on Linux
// unless TLS cannot be initialised.
bool InetInitialize();
// Releases one user; the last release stops the kit (new connects then fail with 10093).
void InetUninitialize();
// Number of users of the kit now (0 = stopped).
int InetUseCount();

// ---- Last error ------------------------------------------------------------------------------------

uint32_t InetGetLastError();
void InetSetLastError(uint32_t code);
// The kit's description of an error code ("Connection refused by remote host", ...).
std::string InetGetErrorStringA(uint32_t code);
// Maps a POSIX errno value onto a kit error code.
uint32_t InetErrorFromErrno(int err);

// ---- Connecting ------------------------------------------------------------------------------------

using InetSocket = int;
inline constexpr InetSocket kInvalidInetSocket = -1;

inline constexpr int kInetProtocolTcp = 6;
inline constexpr int kInetProtocolUdp = 17;

// Connect options.
inline constexpr uint32_t kInetOptionProxy = 0x4;     // the peer is a proxy (no TLS at connect time)
inline constexpr uint32_t kInetOptionSecure = 0x1000; // run TLS right after the TCP connect

// Protocols a credentials record allows: the value 0x1C asks for every TLS version the kit has.
inline constexpr uint32_t kInetSecurityProtocolDefault = 0x1C;

struct InetCredentials {
    uint32_t protocols = kInetSecurityProtocolDefault;
};

// Makes credentials for later connects. Never fails.
bool InetCreateSecurityCredentialsA(uint32_t protocols, InetCredentials* credentials);

// Resolves `host` and connects to `port` within `timeoutSeconds`. TCP (6) or UDP (17: a connected
// datagram socket). With kInetOptionSecure a TCP connection runs TLS at once: the server certificate
// is verified against the default trust store (SSL_CERT_FILE / SSL_CERT_DIR) and must name `host`;
// any failure closes the socket and fails the connect. Later blocking calls are bounded by
// `timeoutSeconds` too, until InetSetTimeout. Returns the socket or -1 (see InetGetLastError).
InetSocket InetConnectExA(const std::string& host, int port, int protocol, int timeoutSeconds,
                          uint32_t options, const InetCredentials* credentials = nullptr);

// Secured connections share one TLS context per trust store in the process and keep the last
// verified session of each server (bounded): the next connection to the same server name and address
// offers it, so the server may resume it instead of running a full handshake. The certificate checks
// stay as they are: a session is kept only from a connection that passed them.

// Starts TLS on a connected TCP socket (for example after a proxy's CONNECT tunnel), with SNI and
// certificate and host-name verification for `serverName`. False (with the kit error set) when the
// negotiation or the verification fails; the socket stays open and unsecured then.
bool InetEnableSecurityA(InetSocket socket, const std::string& serverName,
                         const InetCredentials* credentials = nullptr);

// Certificate status values of InetSecurityInformation.
inline constexpr int kInetCertificateNone = 0;
inline constexpr int kInetCertificateInvalid = 1;
inline constexpr int kInetCertificateValid = 2;

struct InetSecurityInformation {
    bool secured = false;
    int certificateStatus = kInetCertificateNone;
    int expiryYear = 0, expiryMonth = 0, expiryDay = 0;
    std::string issuer;   // one-line form "CN=..., O=..."
    std::string subject;  // one-line form "CN=..., O=..."
    std::string protocol; // "TLSv1.3"
    std::string cipher;
    bool resumed = false; // the server resumed an earlier session of this process (no full handshake)
};

// Fills `information` for a socket. False when the socket is unknown.
bool InetGetSecurityInformationA(InetSocket socket, InetSecurityInformation* information);

// ---- Using a connection ----------------------------------------------------------------------------

// Time-out in seconds of later blocking reads and writes (0 = wait for ever).
bool InetSetTimeout(InetSocket socket, int seconds);
// True while the socket is open and the peer has not been seen closing it.
bool InetIsConnected(InetSocket socket);
// Closes the socket (TLS close first when secured). 0 on success, -1 for an unknown socket.
int InetDisconnect(InetSocket socket);

// Reads up to `count` bytes. Returns the bytes read (> 0), 0 when the peer closed the connection
// (end of stream), -1 on error, time-out included (kit error 0x8004274C).
int InetRead(InetSocket socket, void* buffer, int count);
// Waits at most `milliseconds` (0: not at all) for something to read: 1 when a read would not
// block (data, the peer's close or an error to report), 0 when nothing came, -1 for an unknown
// socket. Lets a caller wait in slices of its own clock.
int InetWaitForData(InetSocket socket, int milliseconds);
// Writes up to `count` bytes; returns the bytes written (> 0) or -1 on error or time-out.
int InetWrite(InetSocket socket, const void* buffer, int count);
// Pushes out anything the kit still holds for sending; true on success.
bool InetFlush(InetSocket socket);

// Bytes written that the peer has not acknowledged yet: what the kit still holds and what the
// system's send queue holds (there in TLS records, a little more than the data). -1 on error.
int64_t InetUnacknowledgedBytes(InetSocket socket);

// Sets a socket option on the underlying socket (SOL_SOCKET, SO_RCVBUF, ...). Returns 0 or the kit
// error code.
uint32_t InetSetSocketOption(InetSocket socket, int level, int name, int value);

// ---- Addresses -------------------------------------------------------------------------------------

struct InetAddress {
    int family = 0; // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
};

// Resolves a host name (or address text). False with the kit error set when it does not resolve.
bool InetGetHostAddressA(const std::string& host, InetAddress* address);
// Dotted (or IPv6) text of an address, at most `maxLength` characters.
std::string InetFormatAddressA(const InetAddress& address, size_t maxLength = 32);

} // namespace platform
