// The secrets the log bundle masks: those the log lines name, those of the settings, and how they
// are replaced.
#include "transfer/logbundle/SecretMasker.h"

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
        {"Command line = <-download h>", {}}, // no code given
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecretMasker::FindTransferCodes(c.line), c.codes) << c.line;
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
