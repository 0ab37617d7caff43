/*
 * Tests the control from the page's side: properties go in by name, and the checks read what the
 * control keeps, raises as events, paints and logs. The SessionData tests call the text functions
 * directly; the ControlObject tests build a HostedControl, whose construction normally also shows
 * the control and runs its start-up. Anything the start-up reads, such as a registry value, must
 * therefore be set before that object is made. Checks on the log read the control's log file as
 * text.
 */
#include "control/halvyn/tests/ControlTestSupport.h"

#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/SessionText.h"

#include "DovrelBase/cpp/BaseSettings.h"

#include "platform/registry/Registry.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using controltest::HostedControl;
using controltest::Session;
using platform::com::Variant;

class ControlObject : public controltest::ControlTest {};

// Pins how a text with too few bars is split, as well as the regular five fields. A search that
// finds no bar gives an empty field, and the next one begins at the start of the text. In
// "h|443|u" the third search fails, the fourth finds the first bar again and gives "h", and the
// rest, "443|u", becomes the fifth field.
TEST(SessionData, SplitFollowsTheFindRules) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    // Four bars are used as separators; further ones stay in the last field, as in "Select|x". In
    // "plain" all four searches fail, so the whole text ends up last.
    const Case cases[] = {
        {"h|443|u|c|Select", {"h", "443", "u", "c", "Select"}},
        {"h|443|u|c|Select|x", {"h", "443", "u", "c", "Select|x"}},
        // Only two bars: the fourth search starts again at index 0.
        {"h|443|u", {"h", "443", "", "h", "443|u"}},
        {"h|443|u|c|", {"h", "443", "u", "c", ""}},
        {"plain", {"", "", "", "", "plain"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CHalvynCtrl::SplitSessionData(c.text), c.fields) << c.text;
}

// With four bars or more the fourth field alone is masked. With two or three, everything after the
// port becomes one mask, because the code's place is uncertain. With fewer, the whole text is
// masked, and an empty text stays empty.
TEST(SessionData, TheCodeIsMaskedWhateverTheCountOfFields) {
    struct Case {
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"h|443|u|C0DE|Select", "h|443|u|****|Select"},
        {"h|443|u|C0DE|Select|x", "h|443|u|****|Select|x"},
        {"h|443|u||Select", "h|443|u||Select"},
        // Fields missing: the code may be any field after host and port.
        {"h|443|u|C0DE", "h|443|****"},
        {"h|443|C0DE|Select", "h|443|****"},
        {"h|443|C0DE", "h|443|****"},
        {"h|443|", "h|443|****"},
        // Not even host and port: nothing of it is logged.
        {"h|C0DE", "****"},
        {"C0DE", "****"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskSessionData(c.text), c.logged) << c.text;
}

TEST(SessionData, TagKeysAreDescribedWithTheirDictionaryNames) {
    // The key is a decimal number holding the group in its upper 16 bits and the element in the
    // lower: 524320 = 8 * 65536 + 32, so group 0x0008 and element 0x0020.
    EXPECT_EQ(CHalvynCtrl::DescribeTagKey("524320"),
              "<000524320> group <0x0008> element <0x0020> name <StudyDate>");
    // A key without digits counts as 0 and is still described.
    EXPECT_EQ(CHalvynCtrl::DescribeTagKey("x"),
              "<000000000> group <0x0000> element <0x0000> name <CommandGroupLength>");
}

TEST_F(ControlObject, StartUpSplitsTheSessionKeepsCopiesAndResetsTheExchangedProperties) {
    HostedControl page({{"SessionDataX", Session("Select")},
                        {"ProcessID", "42"},
                        {"OverwriteTags", "524320=20200101"},
                        {"Tags", " 524320, 1048592 ,, 2097165,"},
                        {"Access", "pri=https://a.example"}});
    CHalvynCtrl& control = page.ctrl();
    // The session text is split into server, port, user, access code and mode, in this order.
    EXPECT_EQ(control.GetSessionFields(), (std::vector<std::string>{"transfer.example.org", "443",
                                                                    "user@example.org", "C0DE42", "Select"}));
    EXPECT_EQ(control.GetSkin().GetSetting("RemoteHost"), "transfer.example.org");
    EXPECT_EQ(control.GetSkin().GetSetting("RemotePort"), "443");
    // The saved copy outlives the reset checked below, where the property itself reads 0 again.
    EXPECT_EQ(control.GetSavedProcessId(), 42);
    EXPECT_EQ(control.GetSavedOverwriteTags(), "524320=20200101");
    // An assertion that ends the test, since the next line dereferences the pointer.
    ASSERT_NE(control.GetTagList(), nullptr);
    // Blanks around a key are cut and an empty key between two commas is kept, but the comma at
    // the end adds none: four keys, not five.
    EXPECT_EQ(*control.GetTagList(), (std::vector<std::string>{"524320", "1048592", "", "2097165"}));
    // The reset at the end of the start-up.
    EXPECT_EQ(page.Get("ProcessID"), Variant(0));
    EXPECT_EQ(page.Get("SessionDataX"), Variant(""));
    EXPECT_EQ(page.Get("Access"), Variant(""));
    EXPECT_EQ(control.GetView()->access, "pri=https://a.example");
    EXPECT_EQ(page.events.Count(halvyn::kEventClientStatusUpdate), 1);
    EXPECT_EQ(page.events.events[0].arguments, std::vector<std::string>{"VERSION:5.0.0.0"});
    // A later paint does not start the control again.
    platform::RedrawWindow(page.window());
    controltest::Settle();
    EXPECT_EQ(page.events.Count(halvyn::kEventClientStatusUpdate), 1);
}

TEST_F(ControlObject, SearchFlagsOfSessionDataZ) {
    // Each flag stands between bars of its own, and a "!" in front turns it off: SE.OTH and SE.VID
    // give "true", !SE.DCM gives "false".
    HostedControl page({{"SessionDataX", Session("Select")}, {"SessionDataZ", "|SE.OTH||!SE.DCM||SE.VID|"}});
    SkinConfig& skin = page.ctrl().GetSkin();
    EXPECT_EQ(skin.GetSetting("Search.Other"), "true");
    EXPECT_EQ(skin.GetSetting("Search.DICOM"), "false");
    // A flag that is not given reads "false" as well; the log check below tells this case from a
    // flag that was turned off.
    EXPECT_EQ(skin.GetSetting("Search.PillCam"), "false");
    EXPECT_EQ(skin.GetSetting("Search.Video"), "true");
    const std::string log = testsupport::ReadText(TempFile("HalvynControl.log.0.log"));
    EXPECT_EQ(log.find("Search PillCam [disabled]"), std::string::npos); // the flag was not given
}

TEST_F(ControlObject, PropertiesRoundTripAndNotify) {
    HostedControl page({{"SessionDataX", Session("Select")}});
    struct Case {
        const char* name;
        Variant value;
        Variant readBack;
    };
    // The value read back can differ from the value set: the process number comes back as a
    // number, and a proxy loses its "PROXY " prefix. "DIRECT" reads back empty, which also shows
    // that it replaces the proxy set one case earlier.
    const Case cases[] = {
        {"ProcessID", Variant("77"), Variant(77)},
        {"SessionDataX", Variant("a|b"), Variant("a|b")},
        {"SessionDataZ", Variant("|SE.VID|"), Variant("|SE.VID|")},
        {"PreloadData", Variant("<DirectoryList/>"), Variant("<DirectoryList/>")},
        {"Tags", Variant("524320"), Variant("524320")},
        {"OverwriteTags", Variant("1=2"), Variant("1=2")},
        {"Access", Variant("pri=https://b.example"), Variant("pri=https://b.example")},
        {"ProxyHost", Variant("PROXY proxy.example:3128"), Variant("proxy.example:3128")},
        {"ProxyHost", Variant("DIRECT"), Variant("")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page.Set(c.name, c.value), platform::com::S_OK) << c.name;
        EXPECT_EQ(page.Get(c.name), c.readBack) << c.name;
    }
    EXPECT_TRUE(page.ctrl().IsModified());
    // Unlike the proxy below, a process number or an access text set after the start-up still
    // reaches the saved copy or the view.
    EXPECT_EQ(page.ctrl().GetSavedProcessId(), 77);
    EXPECT_EQ(page.ctrl().GetView()->access, "pri=https://b.example");
    // Text that is no number is refused with an error instead of being read as 0.
    EXPECT_EQ(page.Set("ProcessID", Variant("seventy")), platform::com::DISP_E_TYPEMISMATCH);
    // A proxy set after the start-up reaches neither the screens nor the process records.
    EXPECT_EQ(page.ctrl().GetSavedProxyHost(), "");
}

TEST_F(ControlObject, ProxyHostLoadedKeepsTheProxyThePageJustSet) {
    // The false holds back showing the control, so the proxy is in place before Show runs the
    // start-up that saves it.
    HostedControl page({{"SessionDataX", Session("Select")}}, false);
    EXPECT_EQ(page.Set("ProxyHost", Variant("PROXY proxy.example:3128")), platform::com::S_OK);
    EXPECT_EQ(page.Call("ProxyHostLoaded"), platform::com::S_OK);
    EXPECT_EQ(page.Get("ProxyHost"), Variant("proxy.example:3128"));
    page.Show();
    EXPECT_EQ(page.ctrl().GetSavedProxyHost(), "proxy.example:3128");
    EXPECT_EQ(page.ctrl().GetView()->proxyHost, "proxy.example:3128");
    // Anything that is not a proxy is cleared.
    const char* notProxies[] = {"DIRECT", "proxy.example", "proxy.example:0", "a b:80", "host:99999"};
    // Each text is given the "PROXY " prefix, so it is the rest that must fail: no port in the
    // first two, port 0, a blank in the host, and a port above 65535.
    for (const char* text : notProxies) {
        page.Set("ProxyHost", Variant(std::string("PROXY ") + text));
        page.Call("ProxyHostLoaded");
        EXPECT_EQ(page.Get("ProxyHost"), Variant("")) << text;
    }
}

TEST_F(ControlObject, ExplicitProxyOfTheSettingsIsUsedWhenThePageGivesNone) {
    // Must be written before the control is made, because the proxy is settled during the
    // start-up. The page sets no ProxyHost, which would otherwise take part in the choice.
    EXPECT_EQ(platform::RegSetString(platform::RegRoot::LocalMachine, "Software\\Perovex\\Zantro",
                                     "ProxyServer", "machine.example:8080"),
              0u);
    HostedControl page({{"SessionDataX", Session("Select")}});
    EXPECT_EQ(page.ctrl().GetSavedProxyHost(), "machine.example:8080");
    EXPECT_EQ(page.ctrl().GetView()->proxyHost, "machine.example:8080");
}

TEST_F(ControlObject, EmptySessionDataStopsTheStartUp) {
    HostedControl page(std::map<std::string, std::string>{{"SessionDataZ", "|SE.VID|"}});
    // No view is made, yet the page still gets one status event.
    EXPECT_EQ(page.ctrl().GetView(), nullptr);
    EXPECT_EQ(page.events.Count(halvyn::kEventClientStatusUpdate), 1);
    EXPECT_NE(testsupport::ReadText(TempFile("HalvynControl.log.0.log"))
                  .find("Invalid Session Information, Not Loading"),
              std::string::npos);
    // Nothing is reset; the window still paints its background and says why it shows nothing.
    const std::vector<std::string> frame = page.LastFrame();
    // Calling front on an empty frame would be undefined, so the test ends here if nothing was
    // painted.
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.front(), "FillRect (0,0)-(640,480) 0x00FFFFFF");
    EXPECT_NE(
        std::find(frame.begin(), frame.end(), "DrawText (96,200)-(544,220) 0x00000021 'No session data'"),
        frame.end());
    EXPECT_EQ(page.Get("SessionDataZ"), Variant("|SE.VID|"));
}

TEST_F(ControlObject, AccessCodeNeverReachesTheLogInClear) {
    // Set before the first control exists, so that its start-up already logs at debug level.
    EXPECT_EQ(platform::RegSetString(platform::RegRoot::LocalMachine, "Software\\Perovex\\Zantro", "LogLevel",
                                     "debug"),
              0u);
    HostedControl page({{"SessionDataX", Session("Download")}});
    // The other mode gives a second full session text, set through the property rather than at
    // start-up.
    page.Set("SessionDataX", Variant(Session("Select")));
    // Session texts that lack fields, set at start-up and later.
    for (const char* shortText : {"transfer.example.org|443|C0DE42", "transfer.example.org|C0DE42", "C0DE42",
                                  "transfer.example.org|443|C0DE42|Select"}) {
        HostedControl shortPage({{"SessionDataX", std::string(shortText)}});
        shortPage.Set("SessionDataX", Variant(shortText));
        shortPage.Release();
    }
    // Released before the log is read, so that the destructor's entries are in it too.
    page.Release();
    const std::string log = testsupport::ReadText(TempFile("HalvynControl.log.0.log"));
    // The first two searches show that session texts were logged in both masked forms. Without
    // them, and the destructor's line at the end, the check for the absent code would also pass on
    // an empty log.
    EXPECT_NE(log.find("transfer.example.org|443|user@example.org|****|Download"), std::string::npos);
    EXPECT_NE(log.find("transfer.example.org|443|****"), std::string::npos);
    EXPECT_EQ(log.find("C0DE42"), std::string::npos);
    EXPECT_NE(log.find("Inside The Control Destructor!"), std::string::npos);
}

TEST_F(ControlObject, TypeLibraryNamesTheInterfacesAndEvents) {
    HostedControl page({{"SessionDataX", Session("Select")}});
    const platform::com::TypeLibrary* library = page.ctrl().GetTypeLibrary();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->name, "PerovexHalvynLib");
    EXPECT_EQ(platform::com::GuidToString(halvyn::kControlClassId), kHalvynControlClassId);
    EXPECT_EQ(platform::com::GuidToString(library->libid), kHalvynTypeLibraryId);
    const platform::com::InterfaceInfo* dispatch = library->FindInterface(halvyn::kDispatchInterfaceId);
    ASSERT_NE(dispatch, nullptr);
    // The library lists member 2 as SessionData, while GetIDsOfNames resolves SessionDataX to the
    // same number. Clients may call by number, so these ids must not change.
    EXPECT_EQ(dispatch->FindMember(2)->name, "SessionData");
    EXPECT_EQ(dispatch->FindMember(2)->helpString, "property SessionData");
    platform::com::DISPID dispid = 0;
    EXPECT_EQ(page.ctrl().GetIDsOfNames("SessionDataX", dispid), platform::com::S_OK);
    EXPECT_EQ(dispid, 2);
    EXPECT_EQ(page.ctrl().GetIDsOfNames("ProxyHostLoaded", dispid), platform::com::S_OK);
    EXPECT_EQ(dispid, 8);
    const platform::com::InterfaceInfo* events = library->FindInterface(halvyn::kEventInterfaceId);
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->members.size(), 7u);
    EXPECT_EQ(events->FindMember(1)->params.size(), 2u);
    EXPECT_EQ(CHalvynCtrl::GetMiscStatus(), 0x20191u);
}

} // namespace
