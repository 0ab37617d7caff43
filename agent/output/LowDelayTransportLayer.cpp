#include "output/LowDelayTransportLayer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

void SetOption(int socket, int option, int value) {
    // A failure leaves the socket as the system made it: slower, never wrong.
    ::setsockopt(socket, IPPROTO_TCP, option, &value, sizeof(value));
}

bool GetOption(int socket, int option) {
    int value = 0;
    socklen_t size = sizeof(value);
    return ::getsockopt(socket, IPPROTO_TCP, option, &value, &size) == 0 && value != 0;
}

} // namespace

LowDelayTCPConnection::LowDelayTCPConnection(DcmNativeSocketType openSocket) : DcmTCPConnection(openSocket) {
    SetOption(getSocket(), TCP_NODELAY, 1);
    ArmQuickAck();
}

ssize_t LowDelayTCPConnection::read(void* buf, size_t nbyte) {
    const ssize_t result = DcmTCPConnection::read(buf, nbyte);
    ArmQuickAck();
    return result;
}

bool LowDelayTCPConnection::HasNoDelay() {
    return GetOption(getSocket(), TCP_NODELAY);
}

bool LowDelayTCPConnection::HasQuickAck() {
    return GetOption(getSocket(), TCP_QUICKACK);
}

void LowDelayTCPConnection::ArmQuickAck() {
    SetOption(getSocket(), TCP_QUICKACK, 1);
}

DcmTransportConnection* LowDelayTransportLayer::createConnection(DcmNativeSocketType openSocket,
                                                                 OFBool useSecureLayer) {
    if (useSecureLayer)
        return nullptr;
    return new LowDelayTCPConnection(openSocket);
}
