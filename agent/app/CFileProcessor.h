// The transfer-file reader: deciphers a transfer file that the server handed the user, checks
// its versions and expiry, deletes it once read (a finder file only where somebody can answer
// the finder), and yields the command line the start-up goes on with, plus the finder's values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CLog;

class CFileProcessor {
public:
    // Results of Process.
    static constexpr int32_t kError = 0;
    static constexpr int32_t kAccepted = 1;
    static constexpr int32_t kExpired = 2;
    static constexpr int32_t kNotSupported = 3;
    // A finder file where nobody can answer the finder's questions: the file is kept.
    static constexpr int32_t kNeedsPerson = 4;
    static constexpr int32_t kUpgradeOpened = 10;
    // Files of this size or larger are refused.
    static constexpr size_t kMaxFileSize = 16384;

    CFileProcessor() = default;
    ~CFileProcessor() = default;

    // Reads the transfer file at `path`. A damaged file (unreadable, wrong letters, cipher text
    // of a bad length, missing values) gives kError and is never thrown out of here.
    int32_t Process(std::string path);

    // The value stored under `name`; empty when none (and an empty entry is stored).
    std::string GetValue(const std::string& name);
    const std::string& GetCommandLine() const { return m_commandLine; }
    // After a download file: server, port, transfer code and user name, each one argument as the
    // file holds it (the user name may hold blanks); empty after any other file.
    const std::vector<std::string>& GetDownloadArguments() const { return m_downloadArguments; }
    // Why the last Process gave kError, in words ("it is empty", "it is damaged: ..."); empty
    // after any other result.
    const std::string& GetFailure() const { return m_failure; }

    // The 16-byte key the server enciphers transfer files with.
    static std::array<uint8_t, 16> GetKey();
    // The maker's upgrade page, opened when a file's format version is not supported.
    static const char* GetUpgradeUrl();

    // The reader's process-wide logger (category "ZantroConnectMgr"); deleted at program exit.
    static CLog* GetLogger();
    static void DeleteLogger();

private:
    // The steps of Process. Each failing step gives kError (or nothing) with the failure's cause
    // noted and logged.
    std::optional<std::string> ReadFileText(const std::string& path);
    std::optional<std::string> Decipher(const std::string& path, const std::string& hex);
    // Content version and expiry: kAccepted to go on, else the result.
    int32_t CheckContent(const std::string& path, const std::string& vrk);
    int32_t TakeAction(const std::string& path, const std::string& vrk);
    int32_t TakeDownload(const std::string& path, const std::string& vrk);
    int32_t TakeFinder(const std::string& vrk);
    int32_t AskForUpgrade(const std::string& url);
    int32_t Refuse(const std::string& path, const std::string& cause);

    std::string m_failure;
    std::string m_commandLine;
    std::vector<std::string> m_downloadArguments;
    std::map<std::string, std::string> m_values;
};
