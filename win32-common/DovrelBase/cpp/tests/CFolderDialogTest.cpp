/*
 * Drives CFolderDialog without a user: a ScopedFolderPickerScript holds the answers, DoModal uses
 * them up, and the script's Runs() then tells what the picker was given. The tests check the
 * result code together with the folder path, the beep on bad typed names, the status text and the
 * state of the owner window. The script has to be in place before DoModal is called.
 */
#include "DovrelBase/cpp/CFolderDialog.h"

#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "platform/win/MessageBeep.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using Answer = platform::FolderPickerAnswer;
using Kind = platform::FolderPickerAnswer::Kind;

class CFolderDialogTest : public basetest::TempFolderTest {
protected:
    // The base SetUp must run first because it fills m_root. Both folders are really created,
    // since a typed name is accepted only when the folder exists.
    void SetUp() override {
        TempFolderTest::SetUp();
        m_studies = m_root + "/studies";
        m_output = m_root + "/output";
        std::filesystem::create_directories(m_studies);
        std::filesystem::create_directories(m_output);
    }
    std::string m_studies;
    std::string m_output;
};

// Three outcomes are told apart: IDOK with a path, IDCANCEL, and -1 for a choice that gives no
// usable path. The path stays empty in the last two. The typed case also shows that a trailing
// "/." is removed from the result.
TEST_F(CFolderDialogTest, ResultsByAnswer) {
    // 301 characters with the slash, well beyond the 260 of MAX_PATH on Windows.
    const std::string longPath = "/" + std::string(300, 'x');
    struct Case {
        const char* label;
        std::vector<Answer> answers;
        const char* initial;
        int result;
        std::string path;
    } cases[] = {
        {"cancel", {{Kind::Cancel, ""}}, nullptr, IDCANCEL, ""},
        {"no answer left", {}, nullptr, IDCANCEL, ""},
        {"folder", {{Kind::Choose, m_output}}, nullptr, IDOK, m_output},
        {"virtual place", {{Kind::ChooseVirtual, "Network"}}, nullptr, -1, ""},
        {"path too long for the buffer", {{Kind::Choose, longPath}}, nullptr, -1, ""},
        {"preselected folder", {{Kind::AcceptDefault, ""}}, m_studies.c_str(), IDOK, m_studies},
        {"no preselection to accept", {{Kind::AcceptDefault, ""}}, "", IDCANCEL, ""},
        {"typed folder", {{Kind::Type, m_output + "/."}}, nullptr, IDOK, m_output},
    };
    for (const Case& c : cases) {
        // A new script for each case, so the count of runs below starts at zero.
        platform::ScopedFolderPickerScript script(c.answers);
        CFolderDialog dialog(0, "Pick a Directory", c.initial, BIF_RETURNONLYFSDIRS);
        EXPECT_EQ(dialog.DoModal(), c.result) << c.label;
        EXPECT_EQ(std::string(dialog.GetFolderPath()), c.path) << c.label;
        // Has to stop the test on failure, because the next lines index the first run.
        ASSERT_EQ(script.Runs().size(), 1u);
        EXPECT_EQ(script.Runs()[0].title, "Pick a Directory");
        EXPECT_EQ(script.Runs()[0].flags, BIF_RETURNONLYFSDIRS);
        // A null initial folder must reach the picker as an empty preselection.
        EXPECT_EQ(script.Runs()[0].preselected, c.initial ? c.initial : "") << c.label;
    }
}

TEST_F(CFolderDialogTest, TypedNameThatIsNoFolderBeepsAndKeepsThePickerOpen) {
    platform::ScopedFolderPickerScript script({{Kind::Type, m_root + "/missing"},
                                               {Kind::Type, m_root + "/also-missing"},
                                               {Kind::Choose, m_output}});
    // The counter may already hold beeps from earlier, so only the difference is compared.
    const uint64_t beeps = platform::MessageBeepCount();
    CFolderDialog dialog(0, "Please select the directory you would like to download this study to:", nullptr,
                         BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(std::string(dialog.GetFolderPath()), m_output);
    EXPECT_EQ(platform::MessageBeepCount() - beeps, 2u);
    // All three answers were used up in one DoModal call: two refused names, one beep each, then
    // the choice that closed the picker.
    EXPECT_EQ(script.RemainingAnswers(), 0u);
}

TEST_F(CFolderDialogTest, StatusTextFollowsTheSelectionOnlyWithTheStatusFlag) {
    for (uint32_t flags : {BIF_RETURNONLYFSDIRS, BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT}) {
        platform::ScopedFolderPickerScript script({{Kind::Choose, m_output}});
        CFolderDialog dialog(0, "Pick a Directory", m_studies.c_str(), flags);
        EXPECT_EQ(dialog.DoModal(), IDOK);
        // With the flag, the preselected folder is shown first and the chosen one second. Without
        // it no status text may be set at all.
        const std::vector<std::string> expected = flags & BIF_STATUSTEXT
                                                      ? std::vector<std::string>{m_studies, m_output}
                                                      : std::vector<std::string>{};
        EXPECT_EQ(script.Runs().at(0).statusTexts, expected) << flags;
    }
}

// The owner is disabled while the picker runs and enabled again afterwards.
TEST_F(CFolderDialogTest, OwnerWindowIsDisabledWhileThePickerRuns) {
    class ObservingDialog : public CFolderDialog {
    public:
        using CFolderDialog::CFolderDialog;
        // Starts as true, so the test also fails if SetSelection is never called.
        bool ownerEnabledInside = true;

    protected:
        // Used as a look inside DoModal while the picker is open. The call to the base class keeps
        // the normal preselection working.
        void SetSelection() override {
            ownerEnabledInside = platform::IsWindowEnabled(m_parent);
            CFolderDialog::SetSelection();
        }
    };
    const platform::HWND owner = platform::CreateWindow(
        [](platform::HWND, uint32_t, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
    platform::ScopedFolderPickerScript script({{Kind::Cancel, ""}});
    ObservingDialog dialog(owner, "Pick a Directory", m_studies.c_str(), BIF_RETURNONLYFSDIRS);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_FALSE(dialog.ownerEnabledInside);
    // The owner must be enabled again after a cancel too, and it is destroyed only after this
    // check because the handle must still be valid.
    EXPECT_TRUE(platform::IsWindowEnabled(owner));
    platform::DestroyWindow(owner);
}

} // namespace
