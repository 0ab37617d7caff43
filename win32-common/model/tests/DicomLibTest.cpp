/*
 * Checks two DicomLib helpers that turn DCMTK values into something usable: the tag key for a
 * dictionary name, and a readable text for the parameters of a rejected association. The texts are
 * first compared for hand-made numbers, then for a rejection received over the loopback network
 * from a storescp that refuses associations. In the second case the echoscu tool is sent to the
 * same peer as an independent witness.
 */
#include "model/DicomLib.h"

#include "DovrelBase/cpp/Log.h"
#include "model/tests/ModelTestSupport.h"
#include "tools/testsupport/TestSupport.h"

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A name the dictionary does not hold, the empty one included, gives (FFFF,FFFF), the key DCMTK
// uses for an undefined tag, so callers can test for it.
TEST(DicomLib, TagKeysByDictionaryName) {
    EXPECT_EQ(DicomLib::GetTagKey("PatientName"), DcmTagKey(0x0010, 0x0010));
    EXPECT_EQ(DicomLib::GetTagKey("StudyInstanceUID"), DcmTagKey(0x0020, 0x000D));
    EXPECT_EQ(DicomLib::GetTagKey("NoSuchElementName"), DcmTagKey(0xFFFF, 0xFFFF));
    EXPECT_EQ(DicomLib::GetTagKey(""), DcmTagKey(0xFFFF, 0xFFFF));
}

TEST(DicomLib, RejectTexts) {
    // The high byte of a reason repeats its source, so the low byte means nothing alone: 0x0102 is
    // an unsupported context name from the service user, 0x0302 a local limit from the
    // presentation side.
    struct Case {
        int result, source, reason;
        const char* text;
    };
    const Case cases[] = {
        {1, 1, 0x0101, "Result: Rejected Permanent, Source: Service User\nReason: No Reason"},
        {2, 2, 0x0201,
         "Result: Rejected Transient, Source: Service Provider (ACSE Related)\nReason: No Reason"},
        {2, 3, 0x0301,
         "Result: Rejected Transient, Source: Service Provider (Presentation Related)\nReason: Temporary "
         "Congestion"},
        {1, 3, 0x0302,
         "Result: Rejected Permanent, Source: Service Provider (Presentation Related)\nReason: Local Limit "
         "Exceeded"},
        {1, 1, 0x0102,
         "Result: Rejected Permanent, Source: Service User\nReason: App Context Name Not Supported"},
        {1, 1, 0x0103,
         "Result: Rejected Permanent, Source: Service User\nReason: Calling AE Title Not Recognized"},
        {1, 1, 0x0107,
         "Result: Rejected Permanent, Source: Service User\nReason: Called AE Title Not Recognized"},
        {1, 2, 0x0202,
         "Result: Rejected Permanent, Source: Service Provider (ACSE Related)\nReason: Protocol Version Not "
         "Supported"},
        {3, 4, 0x0104, "Result: UNKNOWN, Source: UNKNOWN\nReason: UNKNOWN"},
        {0, 0, 0, "Result: UNKNOWN, Source: UNKNOWN\nReason: UNKNOWN"},
    };
    for (const auto& c : cases) {
        // Stored as raw numbers: values outside the enumerations come from real peers too.
        T_ASC_RejectParameters parameters{};
        // Copied as bytes, because casting a number outside an enumeration's range to it can be
        // undefined behaviour. This needs the fields to be as wide as int.
        std::memcpy(&parameters.result, &c.result, sizeof(int));
        std::memcpy(&parameters.source, &c.source, sizeof(int));
        std::memcpy(&parameters.reason, &c.reason, sizeof(int));
        EXPECT_EQ(DicomLib::GetRejectParameters(&parameters, nullptr), c.text);
    }
    std::unique_ptr<CLog> log(GetLogger("DicomLibTest"));
    EXPECT_EQ(DicomLib::GetRejectParameters(nullptr, log.get()), "T_ASC_RejectParameters is NULL");
    EXPECT_EQ(DicomLib::GetRejectParameters(nullptr, nullptr), "T_ASC_RejectParameters is NULL");
}

// storescp refusing every association, for the life of the fixture.
class RefusingPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp makes gtest skip the test body, so port is valid there.
        ASSERT_TRUE(peer.Start({"--refuse"}));
        port = peer.port();
    }

    testsupport::StoreScp peer;
    int port = 0;
};

TEST_F(RefusingPeer, DescribesARealRejection) {
    T_ASC_Network* network = nullptr;
    ASSERT_TRUE(ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &network).good());
    T_ASC_Parameters* parameters = nullptr;
    ASSERT_TRUE(ASC_createAssociationParameters(&parameters, ASC_DEFAULTMAXPDU).good());
    ASC_setAPTitles(parameters, "PELLUM", "STORESCP", nullptr);
    // This local hides the fixture's peer, which is why the port is read from its own member.
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    ASC_setPresentationAddresses(parameters, "localhost", peer.c_str());
    const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
    ASC_addPresentationContext(parameters, 1, UID_VerificationSOPClass, syntaxes, 1);

    T_ASC_Association* association = nullptr;
    const OFCondition condition = ASC_requestAssociation(network, parameters, &association);
    // Fatal, since the reject parameters have a meaning only after a rejection, not after a failed
    // connection.
    ASSERT_TRUE(condition == DUL_ASSOCIATIONREJECTED) << condition.text();
    T_ASC_RejectParameters reject{};
    ASSERT_TRUE(ASC_getRejectParameters(parameters, &reject).good());
    const std::string text = DicomLib::GetRejectParameters(&reject, nullptr);
    EXPECT_EQ(text, "Result: Rejected Permanent, Source: Service User\nReason: No Reason");
    // The association owns the parameters and frees them too, so the reject data had to be copied
    // out before this.
    ASC_destroyAssociation(&association);
    ASC_dropNetwork(&network);

    // echoscu, refused by the same peer, reports the same result and source.
    int status = 0;
    // Error output is merged in, as DCMTK's tools log there by default.
    const std::string output =
        model_test::RunCommand("echoscu -aec STORESCP 127.0.0.1 " + std::to_string(port) + " 2>&1", status);
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("Rejected Permanent"), std::string::npos) << output;
    EXPECT_NE(output.find("Service User"), std::string::npos) << output;
}

} // namespace
