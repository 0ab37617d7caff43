// The plain TCP transport of the storage client, tuned for many small request/response
// exchanges over one association: every write leaves at once (no coalescing of small writes)
// and every segment the peer sends is acknowledged at once (no delayed acknowledgement). Without
// both, a command and a data set written in small pieces meet the peer's delayed acknowledgements,
// and each exchange waits for the peer's acknowledgement timer, whatever the peer does with its
// own socket.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>

// The connection: a plain TCP connection whose socket has TCP_NODELAY and that re-arms
// TCP_QUICKACK after every read (Linux leaves quick-acknowledgement mode on its own).
class LowDelayTCPConnection : public DcmTCPConnection {
public:
    explicit LowDelayTCPConnection(DcmNativeSocketType openSocket);
    ssize_t read(void* buf, size_t nbyte) override;

    // True when both options are set on the socket now (for tests).
    bool HasNoDelay();
    bool HasQuickAck();

private:
    void ArmQuickAck();
};

// The transport layer handed to the association's network: plain connections are
// LowDelayTCPConnection; a secure connection is not offered (the storage client uses none).
class LowDelayTransportLayer : public DcmTransportLayer {
public:
    DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool useSecureLayer) override;
};
