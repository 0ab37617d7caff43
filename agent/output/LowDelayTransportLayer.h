// The plain TCP transport of the storage client, tuned for many small request/response
// exchanges over one association: every write leaves at once (no coalescing of small writes)
// and every segment the peer sends is acknowledged at once (no delayed acknowledgement). Without
// both, a command and a data set written in small pieces meet the peer's delayed acknowledgements,
// and each exchange waits for the peer's acknowledgement timer, whatever the peer does with its
// own socket.
// Its waits for the peer (for the peer's answer to the association request, a C-STORE response,
// the release, or room to send) look at a stop while they last: once it holds, the wait ends at
// once as a failed read or write, and the association fails instead of waiting out its time-out.
// A wait that runs out its limit is noted on the layer: the peer went silent.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

// The connection: a plain TCP connection whose socket has TCP_NODELAY and that re-arms
// TCP_QUICKACK after every read (Linux leaves quick-acknowledgement mode on its own). A read or a
// write waits no longer than the socket's own receive or send time-out, as a plain one does.
class LowDelayTCPConnection : public DcmTCPConnection {
public:
    // `stopped` (may be empty: nothing stops a wait) is looked at while a read or write waits.
    // `waitLimit`, when given, bounds a read's or write's wait in place of the socket's own
    // time-outs; `timedOut` (may be null) is set once a wait ran out its limit.
    explicit LowDelayTCPConnection(DcmNativeSocketType openSocket, std::function<bool()> stopped = {},
                                   std::optional<std::chrono::milliseconds> waitLimit = std::nullopt,
                                   std::atomic<bool>* timedOut = nullptr);
    // Fail with errno ECANCELED once the stop holds while they wait for the peer. A write first
    // hands over what the socket takes at once: an abort after a stop still reaches the peer.
    ssize_t read(void* buf, size_t nbyte) override;
    ssize_t write(void* buf, size_t nbyte) override;
    // True once data came, or once the stop holds (the read that follows fails).
    OFBool networkDataAvailable(int timeout) override;

    // True when both options are set on the socket now (for tests).
    bool HasNoDelay();
    bool HasQuickAck();

private:
    enum class Wait { Ready, Stopped, TimedOut };
    // Waits until the socket is ready for `events`, the stop holds, or `limit` (none: no limit)
    // has passed.
    Wait WaitForSocket(short events, std::optional<std::chrono::milliseconds> limit);
    // Waits as WaitForSocket does; false, with errno ECANCELED (stopped) or EAGAIN (timed out),
    // when the socket did not become ready.
    bool SocketReady(short events, std::optional<std::chrono::milliseconds> limit);
    void ArmQuickAck();

    std::function<bool()> m_stopped;
    std::optional<std::chrono::milliseconds> m_receiveLimit;
    std::optional<std::chrono::milliseconds> m_sendLimit;
    std::atomic<bool>* m_timedOut = nullptr;
};

// The transport layer handed to the association's network: plain connections are
// LowDelayTCPConnection; a secure connection is not offered (the storage client uses none).
class LowDelayTransportLayer : public DcmTransportLayer {
public:
    // `stopped` and `waitLimit` go to every connection (may be empty: see LowDelayTCPConnection).
    explicit LowDelayTransportLayer(std::function<bool()> stopped = {},
                                    std::optional<std::chrono::milliseconds> waitLimit = std::nullopt);
    DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool useSecureLayer) override;
    // The connections made so far: a connect that completed, whatever followed.
    int ConnectionsMade() const { return m_connections.load(); }
    // True once a read or write of a connection gave up because the peer sent nothing, or took
    // nothing, within the wait's limit: the peer stopped answering.
    bool WaitTimedOut() const { return m_timedOut.load(); }

private:
    std::function<bool()> m_stopped;
    std::optional<std::chrono::milliseconds> m_waitLimit;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_timedOut{false};
};
