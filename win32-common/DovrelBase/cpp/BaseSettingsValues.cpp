// The program's settings, one getter or setter each, on top of the typed readers and writers.
#include "DovrelBase/cpp/BaseSettings.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/SystemProxy.h"
#include "platform/core/Win32Error.h"

#include <cstdio>
#include <cstring>
#include <sys/utsname.h>

namespace {

constexpr const char* kNoProxy = "NOPROXY";

// Whole hours since the clock's epoch, with the rest of the hour dropped: 7199 seconds give 1 and
// 7200 give 2. The stored time of the next upgrade check uses the same unit, so the two compare
// directly.
uint32_t CurrentHourNumber() {
    int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(platform::GetClock().Now().time_since_epoch())
            .count();
    return static_cast<uint32_t>(seconds / 3600);
}

} // namespace

// Zero stands for "no check recorded", which is also what a failed read gives. In that case the
// current hour is stored and the check is due at once. The check then stays due on later calls
// until SetNextUpgradeCheck stores an hour that lies ahead.
bool BaseSettings::IsUpgradeCheckDue() {
    uint32_t next = ReadDWORD(kZantroKey, "NextUpgradeCheck", 0, kHKeyCurrentUser);
    if (next != 0)
        return CurrentHourNumber() >= next;
    LogInfo("No record exists that the check for product updates has ever been done.");
    SetNextUpgradeCheck(0);
    return true;
}

// Stores an absolute hour number and not a delay: 24 passed in hour 1000 stores 1024, and
// IsUpgradeCheckDue turns true from hour 1024 on. As the current hour is rounded down, the wait
// can be up to an hour shorter than `hours`.
void BaseSettings::SetNextUpgradeCheck(uint32_t hours) {
    SetDWORD(kZantroKey, "NextUpgradeCheck", CurrentHourNumber() + hours, kHKeyCurrentUser);
}

std::string BaseSettings::GetServerURL() {
    std::string host = GetRemoteHost();
    uint32_t port = GetRemotePort();
    if (port == 443)
        return StringFormat("https://%s", host.c_str());
    return StringFormat("http://%s:%d", host.c_str(), static_cast<int>(port));
}

std::string BaseSettings::GetOSVersion() {
    struct utsname info {};
    int major = 0, minor = 0;
    std::string name = "Linux";
    if (::uname(&info) == 0) {
        // Only the two leading numbers are taken: "5.15.0-91" gives 5 and 15. Where the text
        // doesn't match, or uname fails, the numbers stay 0.
        std::sscanf(info.release, "%d.%d", &major, &minor);
        name = StringFormat("%s %s", info.sysname, info.release);
    }
    // The bit count comes from this program's own pointer size, not from the kernel, so a 32-bit
    // build on a 64-bit kernel reports 32.
    const std::string text = StringFormat("%s (%d-bit mode) - %d.%d", name.c_str(),
                                          static_cast<int>(sizeof(void*) * 8), major, minor);
    const std::string system = platform::OperatingSystemName();
    return system.empty() ? text : system + " / " + text;
}

std::string BaseSettings::GetSystemEnvironmentVariable(const std::string& name) {
    // ReadStringEx hands back the text unexpanded, so references to other variables inside it are
    // resolved here. A variable that cannot be read goes in as an empty text.
    return platform::ExpandEnvironmentStrings(ReadStringEx(kEnvironmentKey, name, "", kHKeyLocalMachine));
}

uint32_t BaseSettings::GetStartImmediately() {
    return ReadDWORD(kZantroKey, "StartImmediately", 0, kHKeyCurrentUser);
}

void BaseSettings::SetStartImmediately(uint32_t value) {
    SetDWORD(kZantroKey, "StartImmediately", value, kHKeyCurrentUser);
}

uint32_t BaseSettings::GetStartup() {
    return ReadDWORD(kZantroKey, "Startup", 0, kHKeyCurrentUser);
}

void BaseSettings::SetStartup(uint32_t value) {
    SetDWORD(kZantroKey, "Startup", value, kHKeyCurrentUser);
}

// Only the exact value 1 turns this on; 2 counts as off, just as a missing value does.
bool BaseSettings::GetForceStudyDownloadMode() {
    return ReadDWORD(kZantroKey, "ForceStudyDownloadMode", 0, kHKeyLocalMachine) == 1;
}

bool BaseSettings::GetAllowNonHTTPS() {
    return ReadDWORD(kZantroKey, "AllowNonHTTPS", 0, kHKeyCurrentUser) == 1;
}

// A zero in the user's key counts as "not set", so a user can replace the machine's number but
// cannot switch it off: user 0 and machine 30 give 30, user 10 and machine 30 give 10. A result of
// 0 means that neither key holds a usable number.
uint32_t BaseSettings::ReadHkcuThenHklm(const char* valueName) {
    uint32_t value = ReadDWORD(kZantroKey, valueName, 0, kHKeyCurrentUser);
    if (value != 0)
        return value;
    return ReadDWORD(kZantroKey, valueName, 0, kHKeyLocalMachine);
}

uint32_t BaseSettings::GetBlockingTimeout() {
    return ReadHkcuThenHklm("BlockingTimeout");
}
uint32_t BaseSettings::GetConcurrentSends() {
    return ReadHkcuThenHklm("ConcurrentSends");
}
uint32_t BaseSettings::GetInetBufferSize() {
    return ReadHkcuThenHklm("InetBufferSize");
}

// The index is put into the value name unchecked. AddInExe and FindInExePrefix look only at slots
// 0 to kInExeSlots - 1, so an entry outside that range is not found by them.
std::string BaseSettings::GetInExe(int index) {
    return ReadString(kPerovexKey, StringFormat("InExe.%d", index), "", kHKeyCurrentUser);
}

void BaseSettings::SetInExe(int index, const std::string& text) {
    SetString(kPerovexKey, StringFormat("InExe.%d", index), text, kHKeyCurrentUser);
}

// Returns the slot that holds `text`, or -1 when all slots are taken or the update fails. A text
// already listed keeps its slot, so adding it twice gives the same index. With "a" in slot 0, slot
// 1 missing and "b" in slot 2, adding "b" returns 2 and adding "c" fills slot 1.
int BaseSettings::AddInExe(const std::string& text) {
    // Looking for the text and taking a free slot are one step, so two agents starting at the
    // same moment never take the same slot.
    int index = -1;
    uint32_t result = platform::RegUpdateKey(
        platform::RegRoot::CurrentUser, kPerovexKey,
        [&](std::vector<platform::RegistryValue>& values, bool& changed) {
            // Finds a slot's value in the list handed to the callback, or null. The pointer points
            // into the vector, so it must not be used after a push_back.
            auto entry = [&](int i) -> platform::RegistryValue* {
                std::string name = StringFormat("InExe.%d", i);
                for (platform::RegistryValue& value : values)
                    if (platform::RegistryNamesEqual(value.name, name))
                        return &value;
                return nullptr;
            };
            int firstFree = -1;
            // The scan runs on past the first free slot, because the same text may still sit in a
            // later one; stopping early would list it twice.
            for (int i = 0; i < kInExeSlots; ++i) {
                platform::RegistryValue* value = entry(i);
                // A number stored under a slot's name is neither a match nor free, so such a slot
                // is passed over and never overwritten.
                bool isText = value && value->type != platform::kRegDword;
                if (isText && value->text == text) {
                    index = i;
                    return platform::kErrorSuccess;
                }
                // A slot is free when its value is missing or holds an empty text. Only the lowest
                // free slot is remembered.
                if ((!value || (isText && value->text.empty())) && firstFree < 0)
                    firstFree = i;
            }
            // A full list is not an error of the update: `changed` stays untouched, and `index` is
            // still -1 for the caller.
            if (firstFree < 0)
                return platform::kErrorSuccess;
            platform::RegistryValue fresh{StringFormat("InExe.%d", firstFree), platform::kRegSz, text, 0};
            // An empty value that already exists is overwritten in place; appending would leave
            // two values with the same name.
            if (platform::RegistryValue* value = entry(firstFree))
                *value = fresh;
            else
                values.push_back(fresh);
            changed = true;
            index = firstFree;
            return platform::kErrorSuccess;
        });
    // `index` may already name a slot here although the update failed, so -1 is returned in its
    // place.
    if (result != platform::kErrorSuccess) {
        LogDebug(StringFormat("%s - RegSetValueEx <%s\\%s\\InExe> Error: %s", "BaseSettings::AddInExe",
                              kHKeyCurrentUser, kPerovexKey, SysUtil::GetRegistryErrorText(result).c_str()));
        return -1;
    }
    return index;
}

// Returns the lowest slot whose text begins with `text`, or -1. An empty slot cannot match a
// non-empty prefix, but an empty `text` matches slot 0 at once. Each slot is read on its own, so
// unlike AddInExe the search is not one step against other processes.
int BaseSettings::FindInExePrefix(const std::string& text) {
    for (int i = 0; i < kInExeSlots; ++i)
        if (GetInExe(i).compare(0, text.size(), text) == 0)
            return i;
    return -1;
}

// Accepts the -1 that AddInExe and FindInExePrefix return for "no slot", so their result can be
// passed on unchecked. Deleting the value makes the slot free again for AddInExe.
void BaseSettings::DeleteInExe(int index) {
    if (index == -1)
        return;
    DeleteValue(kPerovexKey, StringFormat("InExe.%d", index), kHKeyCurrentUser);
}

std::string BaseSettings::GetRunEntry(const std::string& name) {
    return ReadString(kRunKey, name, "", kHKeyCurrentUser);
}

void BaseSettings::SetRunEntry(const std::string& name, const std::string& text) {
    SetString(kRunKey, name, text, kHKeyCurrentUser);
}

std::string BaseSettings::GetAPIKey() {
    return ReadString(kZantroKey, "APIKey", "", kHKeyCurrentUser);
}
// The user's and the machine's key are read separately, with no fall-back from one to the other;
// the caller decides which one counts.
std::string BaseSettings::GetMachineAPIKey() {
    return ReadString(kZantroKey, "APIKey", "", kHKeyLocalMachine);
}
std::string BaseSettings::GetSKHost() {
    return ReadString(kZantroKey, "SKHost", "", kHKeyLocalMachine);
}
std::string BaseSettings::GetRTUrl() {
    return ReadString(kZantroKey, "RTUrl", kDefaultRTUrl, kHKeyLocalMachine);
}

// Each source is asked only while `found` is still empty, so the order of the steps is the order
// of precedence.
std::string BaseSettings::GetProxyServer(const std::string& targetHost) {
    std::string found = ReadString(kZantroKey, "ProxyServer", "", kHKeyCurrentUser);
    if (found.empty())
        found = ReadString(kZantroKey, "ProxyServer", "", kHKeyLocalMachine);
    // The address in Internet Settings counts only while ProxyEnable is 1; it can remain stored
    // after the proxy has been switched off.
    if (found.empty() && ReadDWORD(kInternetSettingsKey, "ProxyEnable", 0, kHKeyCurrentUser) == 1)
        found = ReadString(kInternetSettingsKey, "ProxyServer", "", kHKeyCurrentUser);
    if (found.empty() && ReadDWORD(kInternetSettingsKey, "ProxyEnable", 0, kHKeyLocalMachine) == 1)
        found = ReadString(kInternetSettingsKey, "ProxyServer", "", kHKeyLocalMachine);
    // The system's proxy as Linux programs take it: https_proxy and its kin, unless no_proxy names
    // the host.
    if (found.empty())
        found = platform::SystemProxyFor(targetHost);
    // This test has to come last. While the lookups run, the marker must stay in `found` as a
    // non-empty text, since that is what keeps the system's proxy from being asked. The comparison
    // is exact, including case.
    if (found == kNoProxy)
        return std::string();
    return found;
}

// Returns 2 when a proxy server is found by one of the first three tests, 1 when only an automatic
// configuration address is set for the user, and 0 otherwise.
int BaseSettings::GetProxyMode() {
    std::string own = ReadString(kZantroKey, "ProxyServer", "", kHKeyLocalMachine);
    if (!own.empty() && own != kNoProxy)
        return 2;
    // ProxyEnable alone is not enough: GetProxyServer is empty when the user's own setting is
    // "NOPROXY", and then this test does not give 2.
    if (ReadDWORD(kInternetSettingsKey, "ProxyEnable", 0, kHKeyCurrentUser) == 1 && !GetProxyServer().empty())
        return 2;
    const std::string system = platform::SystemProxy();
    // The environment's proxy counts only if the user has no setting of their own and the full
    // lookup really ends at that same proxy.
    if (!system.empty() && ReadString(kZantroKey, "ProxyServer", "", kHKeyCurrentUser).empty() &&
        GetProxyServer() == system)
        return 2;
    if (!ReadString(kInternetSettingsKey, "AutoConfigURL", "", kHKeyCurrentUser).empty())
        return 1;
    return 0;
}

std::string BaseSettings::GetTempDir() {
    std::string folder = ReadString(kZantroKey, "TempDir", "", kHKeyLocalMachine);
    if (folder.empty())
        folder = SysUtil::GetTempPath();
    // Trailing separators of both kinds go, so "/tmp//" becomes "/tmp" and callers can append
    // their own. The size test keeps a lone "/" from turning into an empty text.
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

std::string BaseSettings::GetScratchDir() {
    const std::string folder = platform::PrivateFolderIn(GetTempDir());
    // A non-zero result is an errno value. It is stored as the thread's last error and also put
    // into words for the log.
    if (const int error = platform::MakePrivateFolder(folder)) {
        platform::SetLastErrorFromErrno(error);
        LogError(StringFormat("%s - the private scratch folder <%s> cannot be made: %s",
                              "BaseSettings::GetScratchDir", folder.c_str(), std::strerror(error)));
        return std::string();
    }
    // The platform's private work files (scratch folders, the ledger of temporaries) go there too.
    platform::UseTempFolderForPrivateFiles(GetTempDir());
    return folder;
}

std::string BaseSettings::GetLogLevel() {
    return ReadString(kZantroKey, "LogLevel", "INFO", kHKeyLocalMachine);
}
std::string BaseSettings::GetDICOMJPEG() {
    return ReadString(kZantroKey, "DICOMJPEG", "", kHKeyLocalMachine);
}
std::string BaseSettings::GetRemoteHost() {
    return ReadString(kZantroKey, "RemoteHost", kDefaultRemoteHost, kHKeyLocalMachine);
}
std::string BaseSettings::GetValidAEList() {
    return ReadString(kZantroKey, "ValidAEList", "AcceptImage", kHKeyLocalMachine);
}
bool BaseSettings::GetUseVrkPresentationContexts() {
    return ReadDWORD(kZantroKey, "UseVrkPresentationContexts", 0, kHKeyLocalMachine) == 1;
}
bool BaseSettings::GetCombineTransferSyntaxes() {
    return ReadDWORD(kZantroKey, "CombineTransferSyntaxes", 0, kHKeyLocalMachine) == 1;
}
// The default 443 makes GetServerURL build an https address when nothing is configured.
uint32_t BaseSettings::GetRemotePort() {
    return ReadDWORD(kZantroKey, "RemotePort", 443, kHKeyLocalMachine);
}
// The caller chooses the root, so the user's and the machine's names can be asked for separately.
std::string BaseSettings::GetUserName(const std::string& root) {
    return ReadString(kZantroKey, "UserName", "", root);
}
std::string BaseSettings::GetServerName() {
    return ReadString(kZantroKey, "ServerName", "", kHKeyLocalMachine);
}
std::string BaseSettings::GetTarvoEnabled() {
    return ReadString(kZantroKey, "TarvoEnabled", "", kHKeyLocalMachine);
}
std::string BaseSettings::GetDownloadDirectory() {
    return ReadString(kZantroKey, "DownloadDirectory", "", kHKeyCurrentUser);
}
void BaseSettings::SetDownloadDirectory(const std::string& text) {
    SetString(kZantroKey, "DownloadDirectory", text, kHKeyCurrentUser);
}
uint32_t BaseSettings::GetUdpTestTimeout() {
    return ReadDWORD(kZantroKey, "UdpTestTimeout", 0, kHKeyLocalMachine);
}
// Unlike the other numeric settings without a configured value, apart from the port, this one
// reads as 1 and not 0.
uint32_t BaseSettings::GetDicomDirInterfaceMode() {
    return ReadDWORD(kZantroKey, "DicomDirInterfaceMode", 1, kHKeyLocalMachine);
}
// Any non-zero number turns this on, unlike the switches above that insist on 1.
bool BaseSettings::IsModerateLoggingEnabled() {
    return ReadDWORD(kZantroKey, "ModerateLoggingEnabled", 0, kHKeyLocalMachine) != 0;
}
bool BaseSettings::IsDetailedLoggingEnabled() {
    return ReadDWORD(kZantroKey, "DetailedLoggingEnabled", 0, kHKeyLocalMachine) != 0;
}
uint32_t BaseSettings::GetTraceSendMessage() {
    return ReadDWORD(kZantroKey, "TraceSendMessage", 0, kHKeyLocalMachine);
}
uint32_t BaseSettings::GetTraceAllSendMessage() {
    return ReadDWORD(kZantroKey, "TraceAllSendMessage", 0, kHKeyLocalMachine);
}
uint32_t BaseSettings::GetTraceFindFirstFile() {
    return ReadDWORD(kZantroKey, "TraceFindFirstFile", 0, kHKeyLocalMachine);
}
