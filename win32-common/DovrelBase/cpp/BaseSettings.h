// Typed registry readers and writers that never fail towards the caller, and one getter or
// setter per setting of the program. Root keys are passed as texts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry/Registry.h"

class CLog;

inline constexpr const char* kHKeyLocalMachine = "HKEY_LOCAL_MACHINE";
inline constexpr const char* kHKeyCurrentUser = "HKEY_CURRENT_USER";
inline constexpr const char* kHKeyClassesRoot = "HKEY_CLASSES_ROOT";

// The program's own key in either root, and the other keys it reads.
inline constexpr const char* kZantroKey = "Software\\Perovex\\Zantro";
inline constexpr const char* kPerovexKey = "Software\\Perovex";
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Number of "InExe.%d" slots of the transfers-in-progress list.
inline constexpr int kInExeSlots = 25;
// Size of the buffer a string value is read into (a longer value reads as the default).
inline constexpr uint32_t kReadStringBufferSize = 32000;

class BaseSettings {
public:
    // `log` is not owned and may be null (then nothing is logged).
    explicit BaseSettings(CLog* log = nullptr) : m_log(log) {}

    // Readers: any failure gives the default (and the thread's last error).
    uint32_t ReadDWORD(const std::string& keyPath, const std::string& valueName, uint32_t defaultValue,
                       const std::string& root);
    std::string ReadString(const std::string& keyPath, const std::string& valueName,
                           const std::string& defaultValue, const std::string& root);
    // Expandable strings, returned unexpanded. An empty value name reads the key's default value.
    std::string ReadStringEx(const std::string& keyPath, const std::string& valueName,
                             const std::string& defaultValue, const std::string& root);
    // Writers: failures are only logged.
    void SetDWORD(const std::string& keyPath, const std::string& valueName, uint32_t value,
                  const std::string& root);
    void SetString(const std::string& keyPath, const std::string& valueName, const std::string& value,
                   const std::string& root);
    void DeleteValue(const std::string& keyPath, const std::string& valueName, const std::string& root);

    // "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT" (exact); anything else maps
    // to the current user with a warning.
    platform::RegRoot GetHKEYFromClass(const std::string& root);
    uint32_t OSRegOpenKey(const std::string& root, const std::string& keyPath, const std::string& valueName,
                          platform::RegKey& key);
    uint32_t OSRegCloseKey(platform::RegKey& key, const std::string& root, const std::string& keyPath,
                           const std::string& valueName);

    void LogError(const std::string& text);
    void LogInfo(const std::string& text);
    void LogDebug(const std::string& text);

    // Settings.
    bool IsUpgradeCheckDue();
    void SetNextUpgradeCheck(uint32_t hours);
    std::string GetServerURL();
    // "<os-release name> / <system> <release> (64-bit mode) - <major>.<minor>" (uname); without
    // /etc/os-release only the part after the slash.
    std::string GetOSVersion();
    std::string GetSystemEnvironmentVariable(const std::string& name);
    uint32_t GetStartImmediately();
    void SetStartImmediately(uint32_t value);
    uint32_t GetStartup();
    void SetStartup(uint32_t value);
    bool GetForceStudyDownloadMode();
    bool GetAllowNonHTTPS();
    uint32_t GetBlockingTimeout();
    uint32_t GetConcurrentSends();
    uint32_t GetInetBufferSize();
    std::string GetInExe(int index);
    void SetInExe(int index, const std::string& text);
    int AddInExe(const std::string& text);
    int FindInExePrefix(const std::string& text);
    void DeleteInExe(int index);
    std::string GetRunEntry(const std::string& name);
    void SetRunEntry(const std::string& name, const std::string& text);
    std::string GetAPIKey();
    std::string GetMachineAPIKey();
    std::string GetSKHost();
    std::string GetRTUrl();
    // The proxy for a connection to `targetHost` (empty: any host): the program's own ProxyServer
    // (user, then machine; "NOPROXY" means none whatever the system says), else the system's proxy
    // (the registry's Internet Settings, then https_proxy/http_proxy honouring no_proxy).
    std::string GetProxyServer(const std::string& targetHost = std::string());
    int GetProxyMode();
    std::string GetTempDir();
    // The agent's scratch folder: perovex-<uid> in GetTempDir, made private (0700, never through a
    // link), so the names below it (some carry a transfer code) cannot be listed by others. Empty
    // when it cannot be made; the reason is logged and in platform::GetLastError.
    std::string GetScratchDir();
    std::string GetLogLevel();
    std::string GetDICOMJPEG();
    std::string GetRemoteHost();
    std::string GetValidAEList();
    bool GetUseVrkPresentationContexts();
    bool GetCombineTransferSyntaxes();
    uint32_t GetRemotePort();
    std::string GetUserName(const std::string& root);
    std::string GetServerName();
    std::string GetTarvoEnabled();
    std::string GetDownloadDirectory();
    void SetDownloadDirectory(const std::string& text);
    uint32_t GetUdpTestTimeout();
    uint32_t GetDicomDirInterfaceMode();
    bool IsModerateLoggingEnabled();
    bool IsDetailedLoggingEnabled();
    uint32_t GetTraceSendMessage();
    uint32_t GetTraceAllSendMessage();
    uint32_t GetTraceFindFirstFile();

    // Settings that only the browser control uses.
    // The full path of the transfer agent beside the registered control, or empty (and the
    // reason logged) when the control is not registered with an absolute folder or the agent is
    // missing there.
    std::string GetPellumLaunchExe();
    void SetMachineProxyServer(const std::string& text);
    void SetProxyServer(const std::string& text);
    std::string GetUploadDirectory();
    void SetUploadDirectory(const std::string& text);

private:
    std::string ReadText(const char* function, const char* typeName, const std::string& keyPath,
                         const std::string& valueName, const std::string& defaultValue,
                         const std::string& root);
    uint32_t ReadHkcuThenHklm(const char* valueName);

    CLog* m_log;
};

// The browser control's class and type library, as its registration writes them and the
// agent-path lookup reads them.
inline constexpr const char* kHalvynControlClassId = "{5B0E6F0C-5C7A-4E2B-9D41-7A3C2E8B61D4}";
inline constexpr const char* kHalvynTypeLibraryId = "{A9D3B5E2-1F47-4C8E-B0A6-93E51D7C2F08}";
// The agent's program name in the control's folder.
inline constexpr const char* kPellumProgramName = "Pellum";

// Defaults of the settings whose default is the system's own choice.
inline constexpr const char* kDefaultRemoteHost = "transfer.halvyn.perovex.com";
inline constexpr const char* kDefaultRTUrl = "https://api.halvyn.perovex.com";
