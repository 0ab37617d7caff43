/*
 * Checks how the RUFT parameters are read from an XML reply, copied and dumped. Parsing returns a
 * new object that the caller owns, or null if the reply does not enable the parameters. Values
 * start from defaults and are replaced where the reply has a usable one. A copy gets transfer
 * parameters of its own, and the dump leaves out the user name and password. Each test starts by
 * parsing a reply.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ruft/TarvoParameters.h"

namespace {

// Wraps the values in an outer element, so the block is also found when it is not the root of the
// reply.
std::string Reply(const std::string& inner) {
    return "<reply><tarvoparameters>" + inner + "</tarvoparameters></reply>";
}

TEST(TarvoParametersTest, OnlyTrueEnablesTheParameters) {
    // Case does not matter in the word true. Another word, an empty or missing element, or the
    // right element outside its block gives null.
    const struct {
        const char* reply;
        bool parsed;
    } cases[] = {
        {"<tarvoparameters><tarvo.enabled>TRUE</tarvo.enabled></tarvoparameters>", true},
        {"<tarvoparameters><tarvo.enabled>true</tarvo.enabled></tarvoparameters>", true},
        {"<tarvoparameters><tarvo.enabled>yes</tarvo.enabled></tarvoparameters>", false},
        {"<tarvoparameters><tarvo.enabled></tarvo.enabled></tarvoparameters>", false},
        {"<tarvoparameters></tarvoparameters>", false},
        {"<tarvo.enabled>true</tarvo.enabled>", false}, // outside the block
        {"", false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TarvoParameters> p(TarvoParameters::ParseXml(c.reply));
        EXPECT_EQ(p != nullptr, c.parsed) << c.reply;
    }
}

TEST(TarvoParametersTest, ReadsEveryValueOfTheReply) {
    const std::string reply = Reply("<tarvo.enabled>True</tarvo.enabled>"
                                    "<tarvo.accessurl>https://a.example/</tarvo.accessurl>"
                                    "<tarvo.server.address>10.1.2.3</tarvo.server.address>"
                                    "<tarvo.server.username>ruft</tarvo.server.username>"
                                    "<tarvo.server.password>s3cret</tarvo.server.password>"
                                    "<tarvo.tcp.port>70000</tarvo.tcp.port>"
                                    "<tarvo.udp.port>33001</tarvo.udp.port>"
                                    "<tarvo.target.rate>99999999999</tarvo.target.rate>"
                                    "<tarvo.minimum.rate>100</tarvo.minimum.rate>"
                                    "<tarvo.transfer.policy>HIGH</tarvo.transfer.policy>"
                                    "<tarvo.encryption.method>none</tarvo.encryption.method>"
                                    "<tarvo.read.blocksize>65536</tarvo.read.blocksize>"
                                    "<tarvo.write.blocksize>-1</tarvo.write.blocksize>"
                                    "<tarvo.preserve.groupid>TRUE</tarvo.preserve.groupid>"
                                    "<tarvo.preserve.userid>maybe</tarvo.preserve.userid>"
                                    "<tarvo.destination.root>/in</tarvo.destination.root>");
    std::unique_ptr<TarvoParameters> p(TarvoParameters::ParseXml(reply));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->TarvoEnabled);
    EXPECT_EQ(p->GetAccessUrl(), "https://a.example/");
    EXPECT_EQ(p->GetServerAddress(), "10.1.2.3");
    EXPECT_EQ(p->GetUserName(), "ruft");
    EXPECT_EQ(p->GetPassword(), "s3cret");
    const XferParams& x = *p->XferParams;
    // 70000 is 65536 + 4464.
    EXPECT_EQ(x.tcp_port, 4464); // low 16 bits
    EXPECT_EQ(x.udp_port, 33001);
    EXPECT_EQ(x.target_rate, 4294967295u); // 32-bit saturation, high half 0
    EXPECT_EQ(x.min_rate, 100u);
    EXPECT_TRUE(x.w_flag);
    // HIGH gives 1 and none gives 0. The defaults are 2 and 1, so both values really come from the
    // reply.
    EXPECT_EQ(x.policy, 1);
    EXPECT_EQ(x.encryption, 0);
    EXPECT_EQ(x.read_block_size, 65536u);
    // 4294967296 - 1: the same value as the target rate above, but reached by wrapping round
    // instead of by the upper limit.
    EXPECT_EQ(x.write_block_size, 4294967295u); // a minus sign negates modulo 2^32
    EXPECT_TRUE(x.preserve_gid);
    EXPECT_FALSE(x.preserve_uid); // unknown word leaves the default
    EXPECT_EQ(x.destination_root, "/in");
}

TEST(TarvoParametersTest, MissingValuesKeepTheDefaults) {
    // The policy element is present but empty, which counts like a missing one: the policy stays
    // at 2.
    std::unique_ptr<TarvoParameters> p(TarvoParameters::ParseXml(
        Reply("<tarvo.enabled>true</tarvo.enabled><tarvo.transfer.policy></tarvo.transfer.policy>")));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ServerAddress, "000.000.000.000");
    EXPECT_EQ(p->XferParams->policy, 2);
    EXPECT_EQ(p->XferParams->min_rate, 5000u);
    EXPECT_EQ(p->XferParams->encryption, 1);
    EXPECT_TRUE(p->XferParams->w_flag);
}

TEST(TarvoParametersTest, CopiesAreDeepAndDropThePatternList) {
    std::unique_ptr<TarvoParameters> original(TarvoParameters::ParseXml(
        Reply("<tarvo.enabled>true</tarvo.enabled><tarvo.server.password>pw</tarvo.server.password>")));
    ASSERT_NE(original, nullptr);
    // Filled in the original, so that the empty list in the copy shows the list being dropped.
    original->XferParams->E_option_patterns = {"*.tmp", "*.bak"};
    original->XferParams->token = "tok";

    TarvoParameters copy(*original);
    ASSERT_NE(copy.XferParams, nullptr);
    EXPECT_NE(copy.XferParams, original->XferParams);
    EXPECT_EQ(copy.GetPassword(), "pw");
    EXPECT_EQ(copy.XferParams->token, "tok");
    EXPECT_EQ(copy.XferParams->min_rate, 5000u);
    EXPECT_TRUE(copy.XferParams->E_option_patterns.empty());

    // A change to the original after the copy must not reach the copy.
    original->XferParams->token = "changed";
    EXPECT_EQ(copy.XferParams->token, "tok");

    TarvoParameters copyOfCopy(copy);
    EXPECT_TRUE(copyOfCopy.XferParams->E_option_patterns.empty());

    TarvoParameters empty;
    // An object that was not parsed has no transfer parameters; copying it has to pass the null
    // pointer on and not follow it.
    TarvoParameters emptyCopy(empty);
    EXPECT_EQ(emptyCopy.XferParams, nullptr);
}

TEST(TarvoParametersTest, DumpNeverShowsTheAccount) {
    std::unique_ptr<TarvoParameters> p(TarvoParameters::ParseXml(
        Reply("<tarvo.enabled>true</tarvo.enabled><tarvo.accessurl>u1</tarvo.accessurl>"
              "<tarvo.server.username>ruftuser</tarvo.server.username>"
              "<tarvo.server.password>s3cret</tarvo.server.password>")));
    ASSERT_NE(p, nullptr);
    const std::string dump = p->Dump("");
    // rfind from position 0 matches at the very start only. The loop below expects an equals sign
    // in this first line too, so the prefix shares its line with a value.
    EXPECT_EQ(dump.rfind("TarvoParameters:", 0), 0u) << dump;
    EXPECT_NE(dump.find("TarvoEnabled"), std::string::npos);
    EXPECT_NE(dump.find("= <1>\n"), std::string::npos);
    EXPECT_NE(dump.find("= <u1>\n"), std::string::npos);
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
    EXPECT_EQ(dump.find("ruftuser"), std::string::npos);
    // " = " stands in column 41 of every line of a top-level dump.
    size_t start = 0;
    // Each line ends in a newline, the last one too: start then lands on dump.size() and the loop
    // ends.
    while (start < dump.size()) {
        const size_t end = dump.find('\n', start);
        EXPECT_EQ(dump.compare(start + 40, 3, " = "), 0) << dump.substr(start, end - start);
        start = end + 1;
    }
}

} // namespace
