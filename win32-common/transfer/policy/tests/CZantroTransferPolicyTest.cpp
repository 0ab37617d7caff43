/*
 * Pins how a set-up reply and the local TarvoEnabled value together decide the transfer method,
 * and who owns the parameter records. The fixture points the registry at a temporary folder, and
 * SetupReply builds the replies that are fed to the policy. Tests that need no registry use plain
 * TEST cases. The last one covers the copies held by XferParameters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "DovrelBase/cpp/BaseSettings.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

// Only the flag and the module list vary; the access URL and the timeout of 12 are fixed, and
// PolicyCarriesTheReplysParameters expects exactly those values.
std::string SetupReply(const std::string& enabled, const std::string& modules) {
    return "<setup><transferid>T1</transferid><tarvoparameters><tarvo.enabled>" + enabled +
           "</tarvo.enabled><tarvo.modules>" + modules +
           "</tarvo.modules><tarvo.accessurl>https://ruft.example</tarvo.accessurl></tarvoparameters>"
           "<UdpTest><UdpTest.Timeout>12</UdpTest.Timeout></UdpTest></setup>";
}

// Every case gets its own registry folder, so the local TarvoEnabled value is under test control.
class TransferPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "perovex-policy-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the final name
        // is known only after the call. The folder is therefore copied from pattern afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        setenv("PEROVEX_REGISTRY_DIR", m_folder.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PEROVEX_REGISTRY_DIR");
        std::error_code ignored;
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::filesystem::remove_all(m_folder, ignored);
    }
    // Also called with an empty text, which GetPolicyNameFromXML treats as no override.
    void SetLocalModules(const std::string& value) {
        BaseSettings settings;
        settings.SetString(kZantroKey, "TarvoEnabled", value, kHKeyLocalMachine);
    }

    std::filesystem::path m_folder;
};

// One row is one reply plus one local value, checked for both modules, since a list can select one
// and leave out the other.
struct ReplyCase {
    const char* enabled;
    const char* modules;
    const char* registry; // local TarvoEnabled; empty: not set
    const char* upload;   // method for "UploadThread"
    const char* download; // method for "DownloadThread"
};

TEST_F(TransferPolicyTest, MethodFromTheSetupReplyAndTheLocalOverride) {
    const ReplyCase cases[] = {
        {"", "*", "", "Stream", "Stream"},
        {"yes", "*", "", "Stream", "Stream"},
        {"false", "*", "uploadthread", "Stream", "Stream"}, // the override needs RUFT enabled
        {"TRUE", "*", "", "Tarvo-Everything", "Tarvo-Everything"},
        {"true", "", "", "Stream", "Stream"},
        {"true", "-", "", "Stream", "Stream"},
        {"true", "downloadthread", "", "Stream", "Tarvo-Everything"},
        {"true", "UploadThread", "", "Tarvo-Everything", "Stream"},
        {"true", "uploadthread,-downloadthread", "", "Tarvo-Everything", "Stream"},
        {"true", "-uploadthread,uploadthread", "", "Stream", "Stream"},
        {"true", "*", "DownloadThread", "Stream", "Tarvo-Everything"},
        {"true", "-", "*", "Tarvo-Everything", "Tarvo-Everything"},
        {"true", "*", "-", "Stream", "Stream"},
    };
    for (const auto& c : cases) {
        // Written for every row, even when empty, because the rows share one registry folder.
        // Without it, the "uploadthread" of the third row would still override the "TRUE" row
        // after it, and DownloadThread would get Stream there.
        SetLocalModules(c.registry);
        const std::string reply = SetupReply(c.enabled, c.modules);
        SCOPED_TRACE(std::string("enabled=") + c.enabled + " modules=" + c.modules +
                     " registry=" + c.registry);
        EXPECT_EQ(CZantroTransferPolicy::GetPolicyNameFromXML(nullptr, "UploadThread", reply), c.upload);
        EXPECT_EQ(CZantroTransferPolicy::GetPolicyNameFromXML(nullptr, "DownloadThread", reply), c.download);
    }
}

// A reply without either element still yields a usable policy: the RUFT record is null, while the
// UDP record exists with its timeout at 0.
TEST_F(TransferPolicyTest, ReplyWithoutRuftParametersGivesStream) {
    std::unique_ptr<CZantroTransferPolicy> policy(
        CZantroTransferPolicy::CreateFromXML(nullptr, "UploadThread", "<setup><blocks></blocks></setup>"));
    EXPECT_EQ(policy->ModuleName, "UploadThread");
    EXPECT_EQ(policy->TransferMethod, "Stream");
    EXPECT_FALSE(policy->IsTarvo());
    EXPECT_EQ(policy->TarvoParameters, nullptr);
    ASSERT_NE(policy->UdpTestParameters, nullptr);
    EXPECT_EQ(policy->UdpTestParameters->UdpTestTimeout, 0u);
}

TEST_F(TransferPolicyTest, PolicyCarriesTheReplysParameters) {
    std::unique_ptr<CZantroTransferPolicy> policy(CZantroTransferPolicy::CreateFromXML(
        nullptr, "DownloadThread", SetupReply("true", "downloadthread")));
    EXPECT_EQ(policy->TransferMethod, "Tarvo-Everything");
    EXPECT_TRUE(policy->IsTarvo());
    ASSERT_NE(policy->TarvoParameters, nullptr);
    EXPECT_EQ(policy->TarvoParameters->GetAccessUrl(), "https://ruft.example");
    ASSERT_NE(policy->UdpTestParameters, nullptr);
    EXPECT_EQ(policy->UdpTestParameters->UdpTestTimeout, 12u);

    // The parameters are still present at this point, so this shows that IsTarvo depends on the
    // method alone.
    policy->SetStream();
    EXPECT_FALSE(policy->IsTarvo());
}

// The near misses, "tarvo-data" in lower case and "Tarvo-Everything " with a trailing space, show
// that the method is compared exactly, unlike the module list, which ignores case.
TEST(TransferPolicyMethodTest, OnlyTheTwoRuftMethodsCountAsRuft) {
    const struct {
        const char* method;
        bool tarvo;
    } cases[] = {{"Tarvo-Everything", true}, {"Tarvo-Data", true},        {"tarvo-data", false}, {"", false},
                 {"Stream", false},          {"Tarvo-Everything ", false}};
    for (const auto& c : cases) {
        CZantroTransferPolicy policy(c.method);
        EXPECT_EQ(policy.ModuleName, "*");
        EXPECT_EQ(policy.IsTarvo(), c.tarvo) << c.method;
    }
}

// The dump's layout (names padded to one column) is pinned with the RUFT parameters' dump; here
// only what it tells of a policy made without parameters.
TEST(TransferPolicyMethodTest, DumpGivesAPolicyWithoutParametersTheDefaults) {
    CZantroTransferPolicy policy("Stream");
    const std::string dump = policy.DumpText();
    // The policy was made without parameters, so a non-null record here can only come from the
    // dump itself.
    ASSERT_NE(policy.TarvoParameters, nullptr);
    EXPECT_EQ(policy.TarvoParameters->ServerAddress, "000.000.000.000");
    EXPECT_EQ(dump.rfind("CZantroTransferPolicy:", 0), 0u) << dump;
    // Matches a whole line of the form name, padding, "= <value>", whatever the width of the
    // padding. The value is used as a regular expression, so literal characters such as * and
    // parentheses must be escaped by the caller.
    const auto says = [&](const std::string& name, const std::string& value) {
        return std::regex_search(dump, std::regex("\n +" + name + " += <" + value + ">\n"));
    };
    EXPECT_TRUE(says("ModuleName", "\\*")) << dump;
    EXPECT_TRUE(says("TransferMethod", "Stream")) << dump;
    EXPECT_NE(dump.find("TarvoParameters:"), std::string::npos) << dump;
    EXPECT_TRUE(says("UdpTestParameters", "\\(null\\)")) << dump;
}

TEST(XferParametersTest, CreateKeepsOwnCopies) {
    // Four different values make any mix-up visible: the arguments run user, URL, key, proxy,
    // while the fields are declared user, key, proxy, URL.
    std::unique_ptr<ApiConnectionInfo> info(
        ApiConnectionInfo::Create("user", "https://api", "key", "proxy:8080"));
    EXPECT_EQ(info->UserName, "user");
    EXPECT_EQ(info->ApiUrl, "https://api");
    EXPECT_EQ(info->ApiKey, "key");
    EXPECT_EQ(info->ProxyHost, "proxy:8080");
    std::unique_ptr<TarvoParameters> tarvo(TarvoParameters::CreateDefault());

    XferParameters* parameters =
        XferParameters::Create("CZantroConnectMgr::SetupTransfer", info.get(), tarvo.get());
    ASSERT_NE(parameters->ApiConnectionInfo, nullptr);
    ASSERT_NE(parameters->TarvoParameters, nullptr);
    EXPECT_NE(parameters->ApiConnectionInfo, info.get());
    EXPECT_NE(parameters->TarvoParameters, tarvo.get());
    // The nested XferParams must be a separate object too; a copied pointer would leave both
    // records sharing it.
    EXPECT_NE(parameters->TarvoParameters->XferParams, tarvo->XferParams);
    EXPECT_EQ(parameters->CreatedBy, "CZantroConnectMgr::SetupTransfer");
    // The originals are destroyed first, so the key read next has to come from the record's own
    // copy.
    info.reset();
    tarvo.reset();
    EXPECT_EQ(parameters->ApiConnectionInfo->ApiKey, "key");
    XferParameters::Delete(parameters);
    XferParameters::Delete(nullptr);

    // With null sources nothing is copied, and the unique_ptr then runs the destructor on a record
    // whose pointers are both null.
    std::unique_ptr<XferParameters> empty(XferParameters::Create("x", nullptr, nullptr));
    EXPECT_EQ(empty->TarvoParameters, nullptr);
}

} // namespace
