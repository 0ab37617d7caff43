// The secrets the log bundle masks: those the log lines name, those of the settings, and how they
// are replaced.
#include "transfer/logbundle/SecretMasker.h"
#include "transfer/logbundle/TransferCodeScanner.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include <algorithm>

namespace {

TEST(SecretMasker, LinesNameTheTransferCodesOfDownloads) {
    struct Case {
        std::string line;
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"InitInstance - Command line = <-download 127.0.0.53 443 DL1E6C51ABEF jane>", {"DL1E6C51ABEF"}},
        {"Command line = <-noupgrade -DOWNLOAD  h   8443  C0DE-9 u -noupgrade>", {"C0DE-9"}},
        {"transfer file gives command line <-download h 443 FROMFILE u>", {"FROMFILE"}},
        {"CDownloadDlg::SetApiInfo - ApiInfo set to <srv.example 443 blk-7 jane -noupgrade>", {"blk-7"}},
        {"    TransferCode                             = <T77-code jane>", {"T77-code"}},
        {"    TransferCode   = <-NULL->", {}}, // no code
        {"Command line = <-transfer /tmp/1.dat -xhwnd 5>", {}},
        {"Command line = <-download h>", {}},                                       // no code given
        {"CDownloadDlg::SetApiInfo - ApiInfo set to <h 443 CODE-5 u>", {"CODE-5"}}, // host right after "<"
        {"-downloadhost 443 CODE-6 u", {"CODE-6"}}, // the host's word starts at the marker's end
        {"-download h 443 " + std::string(128, 'C') + " u", {std::string(128, 'C')}},
        {"-download h 443 " + std::string(129, 'C') + " u", {}}, // longer than any code
        {"-download h 443 " + std::string(20000, 'C') + " u", {}},
        {"-download h 443 CODE/7 u", {}}, // not a plain name
        {"TransferCode = <" + std::string(20000, 'C') + ">", {}},
        {"TransferCode = x<CODE-8", {"CODE-8"}},
        {"-download h 443, CODE-9 u", {}}, // ',' ends the words
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SecretMasker::FindTransferCodes(c.line), c.codes) << c.line;
        // Read in pieces of any size, a line gives the same codes.
        for (size_t piece : {1, 3, 1000}) {
            TransferCodeScanner scanner;
            for (size_t at = 0; at < c.line.size(); at += piece)
                scanner.Feed(std::string_view(c.line).substr(at, piece));
            scanner.EndLine();
            EXPECT_EQ(scanner.TakeCodes(), c.codes) << c.line << " in pieces of " << piece;
        }
    }
}

// Overlapping and adjacent occurrences: nothing of a secret is left, and each occurrence read
// from left to right gives one mask.
TEST(SecretMasker, OccurrencesThatTouchOrOverlapLeaveNothingOfTheSecret) {
    struct Case {
        std::vector<std::string> secrets;
        std::string text;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {{"CODE"}, "a CODECODE b", "a ******** b"},
        {{"AAAA"}, "xAAAAAAy", "x****y"},
        {{"XXYY", "YYZZCODE", "CODE"}, "XXYYZZCODE!", "****!"},
        {{"ABCD", "ABCDEF"}, "ABCDEF ABCD", "**** ****"},
        {{"CODE"}, "apikey=CODE&x=CODE", "apikey=****&x=****"},
    };
    for (const Case& c : cases) {
        SecretMasker masker;
        for (const std::string& secret : c.secrets)
            masker.Add(secret);
        EXPECT_EQ(masker.Mask(c.text), c.masked) << c.text;
    }
}

TEST(SecretMasker, MasksEveryKnownSecretLongestFirstAndLeavesShortOnesAlone) {
    SecretMasker masker;
    masker.Add("ABCD");
    masker.Add("ABCDEFGH");
    masker.Add("xyz"); // too short to mask without garbling the text
    masker.Add("");
    EXPECT_EQ(masker.Secrets(), (std::vector<std::string>{"ABCDEFGH", "ABCD"}));
    EXPECT_EQ(masker.Mask("ABCDEFGH ABCD xyz /dl/ABCD/0 ?accesscode=s3cr3t&apikey=k3y-1 end"),
              "**** **** xyz /dl/****/0 ?accesscode=****&apikey=**** end");
}

// Adding many codes costs a step each (each looked for among all known before took hours for
// four hundred thousand), and they come out longest first, of one length in the order added.
TEST(SecretMasker, ManyCodesAreAddedInLinearTimeAndKeepTheirOrder) {
    constexpr int kCodes = 400000;
    // Even numbers give codes of 14 characters, odd ones of 10.
    const auto code = [](int n) {
        const std::string digits = std::to_string(1000000 + n).substr(1);
        return (n % 2 == 0 ? "LONGCODE" : "CODE") + digits;
    };
    SecretMasker masker;
    for (int n = 0; n < kCodes; ++n)
        masker.Add(code(n));
    EXPECT_EQ(masker.Secrets().size(), static_cast<size_t>(kCodes));
    EXPECT_EQ(masker.Longest(), 14u);
    masker.Add("LONGER-THAN-EVERY-CODE");
    masker.Add(code(12345)); // known already
    masker.Add("SHORT");
    const std::vector<std::string>& secrets = masker.Secrets();
    ASSERT_EQ(secrets.size(), static_cast<size_t>(kCodes) + 2);
    EXPECT_EQ(masker.Longest(), 22u);
    EXPECT_EQ(secrets[0], "LONGER-THAN-EVERY-CODE");
    EXPECT_EQ(secrets[1], code(0));
    EXPECT_EQ(secrets[2], code(2));
    EXPECT_EQ(secrets[kCodes / 2 + 1], code(1));
    EXPECT_EQ(secrets[kCodes / 2 + 2], code(3));
    EXPECT_EQ(secrets.back(), "SHORT");
    EXPECT_TRUE(
        std::is_sorted(secrets.begin(), secrets.end(),
                       [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
    EXPECT_EQ(masker.Mask("get " + code(7) + " " + code(399998) + "x CODE" + "1234567"),
              "get **** ****x CODE1234567");
}

class SecretMaskerSettings : public basetest::TempFolderTest {};

TEST_F(SecretMaskerSettings, TheSettingsGiveTheApiKeysAndTheCodesOfDownloadsInProgress) {
    BaseSettings settings;
    settings.SetString(kZantroKey, "APIKey", "user-key-1", kHKeyCurrentUser);
    settings.SetString(kZantroKey, "APIKey", "machine-key-2", kHKeyLocalMachine);
    settings.SetInExe(0, "h 443 CODE-ONE jane,Download");
    settings.SetInExe(4, "h 443 CODE-TWO jane,Download,CODE-THREE");
    settings.SetInExe(7, "/tmp/1.dat");
    SecretMasker masker;
    masker.AddSettingsSecrets(settings);
    std::vector<std::string> secrets = masker.Secrets();
    std::sort(secrets.begin(), secrets.end());
    EXPECT_EQ(secrets, (std::vector<std::string>{"CODE-ONE", "CODE-THREE", "CODE-TWO", "machine-key-2",
                                                 "user-key-1"}));
}

} // namespace
