// The storage client's transport: every connection it opens has Nagle's algorithm off and
// acknowledges at once, also after the reads of an exchange.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <string>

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

TEST(LowDelayTransportLayer, OffersNoSecureConnection) {
    LowDelayTransportLayer layer;
    EXPECT_EQ(layer.createConnection(-1, OFTrue), nullptr);
}

} // namespace
