// The storage client's transport: every connection it opens has Nagle's algorithm off and
// acknowledges at once, also after the reads of an exchange; its waits for the peer end on a stop.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "output/LowDelayTransportLayer.h"
#include "tools/testsupport/TestSupport.h"

namespace {

TEST(LowDelayTransportLayer, AnAssociationsSocketSendsAtOnceAndAcknowledgesAtOnce) {
    testsupport::TempFolder folder{"low-delay-scp"};
    testsupport::StoreScp scp;
    ASSERT_TRUE(scp.Start({"-aet", "PACS", "-od", folder.path()}, folder.path() + "/storescp.log"));

    T_ASC_Network* network = nullptr;
    ASSERT_TRUE(ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &network).good());
    ASSERT_TRUE(ASC_setTransportLayer(network, new LowDelayTransportLayer, 1).good());
    T_ASC_Parameters* parameters = nullptr;
    ASSERT_TRUE(ASC_createAssociationParameters(&parameters, 16384).good());
    ASC_setAPTitles(parameters, "PELLUM", "PACS", nullptr);
    const std::string peer = "127.0.0.1:" + std::to_string(scp.port());
    ASC_setPresentationAddresses(parameters, "localhost", peer.c_str());
    const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
    ASSERT_TRUE(ASC_addPresentationContext(parameters, 1, UID_VerificationSOPClass, syntaxes, 1).good());
    T_ASC_Association* association = nullptr;
    ASSERT_TRUE(ASC_requestAssociation(network, parameters, &association).good());

    auto* connection =
        dynamic_cast<LowDelayTCPConnection*>(DUL_getTransportConnection(association->DULassociation));
    ASSERT_NE(connection, nullptr) << "the association does not use the low-delay connection";
    EXPECT_TRUE(connection->HasNoDelay());
    // Several request/response exchanges: quick acknowledgement is set again after each read.
    for (int round = 0; round < 3; ++round) {
        DIC_US status = 0;
        DcmDataset* detail = nullptr;
        ASSERT_TRUE(DIMSE_echoUser(association, association->nextMsgID++, DIMSE_BLOCKING, 0, &status, &detail)
                        .good());
        delete detail;
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(connection->HasQuickAck()) << "round " << round;
    }
    EXPECT_TRUE(ASC_releaseAssociation(association).good());
    ASC_destroyAssociation(&association);
    ASC_dropNetwork(&network);
}

// A connection over a socket pair whose other end stays silent: a read waits until the stop holds
// and fails with ECANCELED, and so does a write once the socket takes nothing more; what the peer
// sent is read, and seen as waiting at once, stop or not.
TEST(LowDelayTransportLayer, AWaitForTheSilentPeerEndsOnTheStop) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> stopped{false};
    LowDelayTransportLayer layer([&] { return stopped.load(); });
    std::unique_ptr<DcmTransportConnection> connection(layer.createConnection(pair[0], OFFalse));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(layer.ConnectionsMade(), 1);
    EXPECT_FALSE(connection->networkDataAvailable(0));

    char byte = 0;
    ssize_t read = 0;
    int readError = 0;
    {
        std::jthread reader([&] {
            read = connection->read(&byte, 1);
            readError = errno;
        });
        stopped = true;
    }
    EXPECT_EQ(read, -1);
    EXPECT_EQ(readError, ECANCELED);
    EXPECT_FALSE(layer.WaitTimedOut()); // a stop is no silence of the peer's

    // The socket takes what it has room for; then the write waits, and the stop ends it.
    std::string block(1 << 20, 'x');
    errno = 0;
    EXPECT_EQ(connection->write(block.data(), block.size()), -1);
    EXPECT_EQ(errno, ECANCELED);

    ASSERT_EQ(::send(pair[1], "A", 1, 0), 1);
    EXPECT_TRUE(connection->networkDataAvailable(0));
    EXPECT_EQ(connection->read(&byte, 1), 1);
    EXPECT_EQ(byte, 'A');
    connection.reset(); // closes its end
    ::close(pair[1]);
}

// With a limit for its waits, a read from the silent peer and a write it takes nothing more of
// fail with EAGAIN once the limit has passed, and the layer tells that its peer went silent; the
// limit stands in place of the socket's own time-outs.
TEST(LowDelayTransportLayer, AWaitBeyondTheLimitTellsThatThePeerWentSilent) {
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        LowDelayTransportLayer layer({}, std::chrono::milliseconds(50));
        std::unique_ptr<DcmTransportConnection> connection(layer.createConnection(pair[0], OFFalse));
        ASSERT_NE(connection, nullptr);
        EXPECT_FALSE(layer.WaitTimedOut());
        char byte = 0;
        std::string block(1 << 20, 'x');
        errno = 0;
        EXPECT_EQ(reading ? connection->read(&byte, 1) : connection->write(block.data(), block.size()), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_TRUE(layer.WaitTimedOut());
        connection.reset();
        ::close(pair[1]);
    }
}

TEST(LowDelayTransportLayer, OffersNoSecureConnection) {
    LowDelayTransportLayer layer;
    EXPECT_EQ(layer.createConnection(-1, OFTrue), nullptr);
}

} // namespace
