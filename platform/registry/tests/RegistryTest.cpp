/*
 * Checks the registry from its public calls down to the text in its hive files. The fixture points
 * the registry at a fresh temporary folder through an environment variable, so the file tests can
 * set values and look at the raw text, or plant text and read values, without touching real
 * settings. The last two tests need no folder: one parses a large hive straight from a string, the
 * other expands environment variables. The environment belongs to the whole process, so forked
 * writers inherit the folder, and tests that change it must not run side by side in one process.
 */
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryHive.h"

#include "platform/core/Win32Error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Gives each test a folder of its own, so that no hive, lock file or damaged copy passes from one
// test to the next.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X's in place, so it needs a writable string. The variable is
        // set only once the folder exists.
        std::string pattern = (fs::temp_directory_path() / "perovex-registry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        ::setenv("PEROVEX_REGISTRY_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PEROVEX_REGISTRY_DIR");
        // Recursive, because a test may make folders of its own inside this one.
        fs::remove_all(m_dir);
    }

    // A file that cannot be opened gives an empty string rather than a failure; a test that must
    // tell a missing file from an empty one has to ask fs::exists.
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(m_dir + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Truncates an existing file. The temporary stream is flushed and closed at the end of the
    // statement, so the next registry call sees the whole text.
    void WriteFile(const std::string& name, const std::string& text) const {
        std::ofstream(m_dir + "/" + name) << text;
    }

    std::string m_dir;
};

// Sets one value of each kind, then checks both the exact text on disk and what the calls give
// back, so a mistake made alike in writing and reading still shows.
TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheTextFile) {
    const std::string key = "Software\\Perovex\\Zantro";
    ASSERT_EQ(RegSetString(RegRoot::CurrentUser, key, "RemoteHost", "host \"a\"\\b\nline"), 0u);
    ASSERT_EQ(RegSetDword(RegRoot::CurrentUser, key, "RemotePort", 443), 0u);
    ASSERT_EQ(RegSetString(RegRoot::CurrentUser, key, "TempDir", "%TEMP%\\x", kRegExpandSz), 0u);
    ASSERT_EQ(RegSetString(RegRoot::CurrentUser, key, "", "default text"), 0u);

    // Numbers are written as eight hex digits: 443 is 0x1bb, hence 000001bb. A backslash stays
    // single in a key's brackets but is doubled inside a quoted string, and the line feed becomes
    // \n, which keeps each value on one line. The value with the empty name is written as @.
    std::string text = ReadFile("HKCU.reg");
    EXPECT_NE(text.find("[Software\\Perovex\\Zantro]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"RemotePort\"=dword:000001bb\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"TempDir\"=expand:\"%TEMP%\\\\x\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"default text\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"RemoteHost\"=\"host \\\"a\\\"\\\\b\\nline\"\n"), std::string::npos) << text;
    // Only the user root was written, so the machine hive must not have been created on the side.
    EXPECT_FALSE(fs::exists(m_dir + "/HKLM.reg"));

    std::string value;
    uint32_t number = 0;
    EXPECT_EQ(RegGetString(RegRoot::CurrentUser, key, "remotehost", value), 0u); // names ignore case
    EXPECT_EQ(value, "host \"a\"\\b\nline");
    EXPECT_EQ(RegGetDword(RegRoot::CurrentUser, "software\\perovex\\ZANTRO", "RemotePort", number), 0u);
    EXPECT_EQ(number, 443u);
    EXPECT_EQ(RegGetString(RegRoot::CurrentUser, key, "", value), 0u);
    EXPECT_EQ(value, "default text");

    RegKey open;
    ASSERT_EQ(RegOpenKey(RegRoot::CurrentUser, key, open), 0u);
    // A null buffer asks for type and size only. The stored text comes back unexpanded: %TEMP%\x
    // has 8 characters, and the NUL makes 9.
    uint32_t type = 0, size = 0;
    EXPECT_EQ(RegQueryValue(open, "TempDir", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, kRegExpandSz);
    EXPECT_EQ(size, 9u); // text and its NUL
}

// What a person may type is looser than what the registry writes: CRLF and LF line ends in one
// file, a comment, a blank line, spaces around a name and its equals sign, and a dword of fewer
// than eight digits.
TEST_F(RegistryTest, HandWrittenFileIsRead) {
    WriteFile("HKLM.reg", "; machine settings\r\n"
                          "\r\n"
                          "[Software\\Perovex\\Zantro]\r\n"
                          "\"LogFileCount\"=dword:2\r\n"
                          "  \"RTUrl\" = \"https://example.test\"  \r\n"
                          "[Software\\Classes\\Perovex.Halvyn]\n"
                          "@=\"Control\"\n");
    uint32_t number = 0;
    std::string text;
    EXPECT_EQ(RegGetDword(RegRoot::LocalMachine, "Software\\Perovex\\Zantro", "LogFileCount", number), 0u);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(RegGetString(RegRoot::LocalMachine, "Software\\Perovex\\Zantro", "RTUrl", text), 0u);
    EXPECT_EQ(text, "https://example.test");
    // HKEY_CLASSES_ROOT is the machine hive's Software\Classes.
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot, "Perovex.Halvyn", "", text), 0u);
    EXPECT_EQ(text, "Control");
    // A parent of a key exists too.
    RegKey key;
    // The file has no section for this path; it exists only because a longer key runs through it.
    // Its subkeys are listed by their last component, not by the full path.
    EXPECT_EQ(RegOpenKey(RegRoot::LocalMachine, "Software\\Perovex", key), 0u);
    std::vector<std::string> names;
    EXPECT_EQ(RegEnumSubKeys(key, names), 0u);
    EXPECT_EQ(names, std::vector<std::string>{"Zantro"});
}

// Guards the cached reads: the three texts have equal length and may carry equal timestamps, so a
// cache that compared only size and modification time could go on returning "one".
TEST_F(RegistryTest, FileRewrittenInPlaceIsSeenAtOnce) {
    std::string value;
    for (const char* text : {"one", "two", "six"}) { // same size, same file, same moment
        std::ofstream(m_dir + "/HKCU.reg") << "[K]\n\"A\"=\"" << text << "\"\n";
        ASSERT_EQ(RegGetString(RegRoot::CurrentUser, "K", "A", value), 0u);
        EXPECT_EQ(value, text);
    }
}

// Follows one key through failed lookups, a short buffer, deletion of its value and deletion of
// the tree above it, and checks the result code at each step.
TEST_F(RegistryTest, ResultCodesOfMissingThingsAndShortBuffers) {
    RegKey key;
    EXPECT_EQ(RegOpenKey(RegRoot::CurrentUser, "Software\\Nothing", key), kErrorFileNotFound);
    EXPECT_FALSE(key.open);
    ASSERT_EQ(RegSetString(RegRoot::CurrentUser, "Software\\Perovex", "InExe.0", "abcdef"), 0u);
    ASSERT_EQ(RegOpenKey(RegRoot::CurrentUser, "Software\\Perovex", key), 0u);

    char buffer[4] = {};
    // Goes in as the capacity and comes back as the size needed: "abcdef" and its NUL take 7
    // bytes, and the buffer holds 4.
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    EXPECT_EQ(RegQueryValue(key, "InExe.1", &type, buffer, &size), kErrorFileNotFound);
    EXPECT_EQ(RegQueryValue(key, "InExe.0", &type, buffer, &size), kErrorMoreData);
    EXPECT_EQ(size, 7u); // what it would need
    EXPECT_EQ(GetLastError(), kErrorMoreData);

    EXPECT_EQ(RegDeleteValue(key, "InExe.0"), 0u);
    // Deleting is not idempotent: a second delete of the same name reports that nothing was there.
    EXPECT_EQ(RegDeleteValue(key, "InExe.0"), kErrorFileNotFound);
    // The key itself stays.
    EXPECT_EQ(RegOpenKey(RegRoot::CurrentUser, "Software\\Perovex", key), 0u);
    // Deleting the parent must take the keys below it along, so the key that could be opened just
    // before is now missing.
    EXPECT_EQ(RegDeleteTree(RegRoot::CurrentUser, "Software"), 0u);
    EXPECT_EQ(RegOpenKey(RegRoot::CurrentUser, "Software\\Perovex", key), kErrorFileNotFound);
}

// Compares paths only and opens no file, so the default places need not exist. The classes root
// shares the machine hive's file, and XDG_CONFIG_HOME moves only the user hive.
TEST_F(RegistryTest, HiveFilesLiveInTheRegistryFolderOrTheirDefaultPlaces) {
    EXPECT_EQ(RegistryHivePath(RegRoot::LocalMachine), m_dir + "/HKLM.reg");
    EXPECT_EQ(RegistryHivePath(RegRoot::ClassesRoot), m_dir + "/HKLM.reg");
    EXPECT_EQ(RegistryHivePath(RegRoot::CurrentUser), m_dir + "/HKCU.reg");
    ::unsetenv("PEROVEX_REGISTRY_DIR");
    ::setenv("XDG_CONFIG_HOME", "/nowhere/config", 1);
    EXPECT_EQ(RegistryHivePath(RegRoot::LocalMachine), "/etc/perovex/HKLM.reg");
    EXPECT_EQ(RegistryHivePath(RegRoot::CurrentUser), "/nowhere/config/perovex/HKCU.reg");
}

TEST_F(RegistryTest, DamagedFileReadsAsEmptyAndIsKeptAsideOnTheNextWrite) {
    // The last text is given an explicit length because a plain literal would end at its first NUL
    // and leave a valid file. The 14 characters are 12 of text and two NULs.
    const std::vector<std::string> damaged = {
        "[Software\\Perovex\n\"A\"=\"x\"\n",         // unclosed key
        "\"A\"=\"value before any key\"\n",          // value outside a key
        "[K]\n\"A\"=\"unterminated\n",               // string without its closing quote
        "[K]\n\"A\"=dword:123456789\n",              // more than 8 hex digits
        "[K]\n\"A\"=hex:00,01\n",                    // a type this registry does not keep
        "[K]\ngarbage\n",                            // not a key or a value
        std::string("[K]\n\"A\"=\"x\"\n\0\0\0", 14), // NUL bytes
    };
    // All texts go through the same file name, so every round also checks that the copy kept aside
    // is replaced by the newest damaged text.
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        WriteFile("HKCU.reg", text);
        RegKey key;
        EXPECT_EQ(RegOpenKey(RegRoot::CurrentUser, "K", key), kErrorBadRegistryFile);
        std::string value;
        EXPECT_NE(RegGetString(RegRoot::CurrentUser, "K", "A", value), 0u);

        // A read reports the damage, but a write succeeds, since it starts from an empty hive.
        ASSERT_EQ(RegSetDword(RegRoot::CurrentUser, "K", "B", 7), 0u);
        EXPECT_EQ(ReadFile("HKCU.reg.damaged"), text);
        uint32_t number = 0;
        EXPECT_EQ(RegGetDword(RegRoot::CurrentUser, "K", "B", number), 0u);
        EXPECT_EQ(number, 7u);
        // Nothing is salvaged from the damaged text, even where the line for A was well formed, as
        // in the text that ends in NULs.
        EXPECT_NE(RegGetString(RegRoot::CurrentUser, "K", "A", value), 0u);
    }
}

// The messages about a damaged file name it as the terminal shows text from outside: a line
// feed, an escape or a C1 control in the folder's name is shown as a sign, never obeyed, and
// the words stay.
TEST_F(RegistryTest, DamagedFileMessagesShowControlCharactersOfItsNameAsSigns) {
    // The name holds a line feed, an escape sequence that clears a terminal, and the two UTF-8
    // bytes of the C1 control U+009B.
    const std::string folder = m_dir + "/odd\nname\x1b[2J\xc2\x9b";
    ASSERT_TRUE(fs::create_directories(folder));
    ::setenv("PEROVEX_REGISTRY_DIR", folder.c_str(), 1);
    {
        // The inner scope closes the stream, so the text is on disk before the registry reads it.
        std::ofstream out(folder + "/HKCU.reg");
        out << "[K]\ngarbage\n";
    }
    ::testing::internal::CaptureStderr();
    RegKey key;
    EXPECT_EQ(RegOpenKey(RegRoot::CurrentUser, "K", key), kErrorBadRegistryFile);
    EXPECT_EQ(RegSetDword(RegRoot::CurrentUser, "K", "B", 7), 0u);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Line feed and escape become their visible control pictures, the C1 control becomes the
    // replacement character, and the harmless "[2J" stays as it is.
    const std::string shown = m_dir + "/odd\u240aname\u241b[2J\ufffd";
    // The comparison is exact, so it also proves that the damage is reported once: the write meets
    // the same damaged file again but adds only where it was kept.
    EXPECT_EQ(said, "registry: the file <" + shown +
                        "/HKCU.reg> is damaged (line 2: not a key or a value); it is read as empty\n"
                        "registry: the damaged file is kept as <" +
                        shown + "/HKCU.reg.damaged>\n");
}

// Writers in several processes at once: every value of every writer is there at the end, and
// no temporary file is left behind.
TEST_F(RegistryTest, ConcurrentWritersOfSeveralProcessesLoseNoValue) {
    // Five processes with twelve values each give 60 values in one key. If a writer changed a
    // stale copy of the hive, values saved by others in the meantime would vanish.
    constexpr int kProcesses = 5;
    constexpr int kValuesEach = 12;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            std::vector<std::jthread> threads;
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([&, t] {
                    // Thread 0 writes the even numbers and thread 1 the odd ones, so writers also
                    // compete within a process and no value is written twice.
                    for (int v = t; v < kValuesEach; v += 2) {
                        std::string name = "P" + std::to_string(p) + "V" + std::to_string(v);
                        if (RegSetDword(RegRoot::CurrentUser, "Software\\Perovex\\Zantro", name,
                                        p * 100 + v) != 0)
                            ++failures;
                    }
                });
            // The threads must finish before the child leaves. It leaves through _exit, because
            // returning would run the fixture's TearDown in the child and delete the folder that
            // the others still write to.
            for (auto& thread : threads)
                thread.join();
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Every child is waited for before the values are read. A child killed by a signal fails the
    // check as well as one that reports a failed write.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each value encodes its writer, so a mix-up shows as well as a loss: P3V7 must hold 307.
    for (int p = 0; p < kProcesses; ++p)
        for (int v = 0; v < kValuesEach; ++v) {
            uint32_t number = 0;
            std::string name = "P" + std::to_string(p) + "V" + std::to_string(v);
            ASSERT_EQ(RegGetDword(RegRoot::CurrentUser, "Software\\Perovex\\Zantro", name, number), 0u)
                << name;
            EXPECT_EQ(number, static_cast<uint32_t>(p * 100 + v));
        }
    // The lock file stays after the last writer; anything else would be a leftover.
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "HKCU.reg" || name == "HKCU.reg.lock") << name;
    }
}

// A hive of two hundred thousand keys, and a key of as many values, reads in time linear in its
// length (each key and value looked for among all before it took hours), with the registry's
// rules kept: names compared without regard to case, a name given again keeps its first spelling
// and takes the later value, keys and values in the order first given.
TEST(RegistryHiveTest, ManyKeysAndValuesReadInOnePass) {
    constexpr int kCount = 200000;
    std::string text;
    for (int n = 0; n < kCount; ++n)
        text +=
            "[Software\\Many\\Key" + std::to_string(n) + "]\n\"v\"=dword:" + std::to_string(n % 10) + "\n";
    // Names Key7 and its value v again in another case, now with a string in place of the dword 7.
    text += "[SOFTWARE\\many\\KEY7]\n\"V\"=\"again\"\n[Software\\Wide]\n";
    for (int n = 0; n < kCount; ++n)
        text += "\"Value" + std::to_string(n) + "\"=\"" + std::to_string(n) + "\"\n";
    text += "\"VALUE5\"=\"later\"\n";

    std::string fault;
    const std::optional<RegistryHive> hive = RegistryHive::Parse(text, fault);
    ASSERT_TRUE(hive) << fault;
    // The repeated key must not count as a new one, so there are exactly kCount subkeys and not
    // one more.
    EXPECT_EQ(hive->SubKeyNames("software\\MANY").size(), static_cast<size_t>(kCount));
    const RegistryKey* again = hive->FindKey("software\\many\\key7");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->path, "Software\\Many\\Key7");
    ASSERT_EQ(again->values.size(), 1u);
    EXPECT_EQ(again->values[0].name, "v");
    EXPECT_EQ(again->values[0].text, "again");
    const RegistryKey* wide = hive->FindKey("Software\\Wide");
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(wide->values.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(wide->values[5].name, "Value5");
    EXPECT_EQ(wide->values[5].text, "later");
    EXPECT_EQ(wide->values[kCount - 1].name, "Value" + std::to_string(kCount - 1));
    EXPECT_EQ(RegistryHive::FindValue(*wide, "value123456")->text, "123456");

    // Keys removed and made again are found where they are now.
    RegistryHive changed = *hive;
    // Removes all the keys that stand before Wide. Wide must still be found afterwards, so lookups
    // have to follow keys whose positions have moved.
    EXPECT_TRUE(changed.DeleteTree("SOFTWARE\\many"));
    EXPECT_EQ(changed.FindKey("Software\\Many\\Key7"), nullptr);
    EXPECT_EQ(changed.FindKey("software\\wide")->values.size(), static_cast<size_t>(kCount));
    changed.CreateKey("Software\\Many\\Key7");
    // Creating a key that exists returns that same key, whatever its case. The key is made one
    // statement earlier, so the order in which the two sides are evaluated does not matter.
    EXPECT_EQ(&changed.CreateKey("software\\MANY\\key7"), changed.FindKey("Software\\Many\\Key7"));
    // Many was removed and made again, so it now comes after Wide.
    EXPECT_EQ(changed.SubKeyNames("Software"), (std::vector<std::string>{"Wide", "Many"}));
}

// A variable that is set but empty expands to nothing, while an unset one keeps its name and
// percent signs. In the sixth case the unknown name's closing percent sign is not used up: it
// opens the next name, which is why "alpha" follows directly.
TEST(ExpandEnvironmentStringsTest, ReplacesKnownNamesAndKeepsTheRest) {
    ::setenv("PEROVEX_TEST_A", "alpha", 1);
    ::setenv("PEROVEX_TEST_B", "", 1);
    ::unsetenv("PEROVEX_TEST_MISSING");
    struct Case {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"%PEROVEX_TEST_A%\\x", "alpha\\x"},
        {"a%PEROVEX_TEST_B%b", "ab"},
        {"%PEROVEX_TEST_MISSING%\\%PEROVEX_TEST_A%", "%PEROVEX_TEST_MISSING%\\alpha"},
        {"100% sure", "100% sure"},
        {"%%", "%%"},
        {"%PEROVEX_TEST_MISSING%PEROVEX_TEST_A%", "%PEROVEX_TEST_MISSINGalpha"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandEnvironmentStrings(c.text), c.expanded) << c.text;
}

} // namespace
