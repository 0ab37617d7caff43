#include "app/CFileProcessor.h"

#include "DovrelBase/cpp/Blowfish.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/ProcessWideLogger.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/XmlText.h"
#include "app/AgentVersion.h"
#include "platform/core/Clock.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/OpenUrl.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kWhere = "CFileProcessor::Process";

ProcessWideLogger g_logger("ZantroConnectMgr");

void Log(int level, const std::string& text) {
    LogTo(CFileProcessor::GetLogger(), level, text);
}

// One field of an argument line: not empty, no blank, no control character.
bool IsSingleField(const std::string& value) {
    if (value.empty())
        return false;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f)
            return false;
    }
    return true;
}

} // namespace

CLog* CFileProcessor::GetLogger() {
    return g_logger.Get();
}

void CFileProcessor::DeleteLogger() {
    g_logger.Delete();
}

std::array<uint8_t, 16> CFileProcessor::GetKey() {
    // Four words, each written big-endian into the key.
    const uint32_t words[4] = {0x48616c76u, 0x796e2d56u, 0x524b2d30u, 0x3031217eu};
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < 4; ++i)
        for (size_t b = 0; b < 4; ++b)
            key[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
    return key;
}

const char* CFileProcessor::GetUpgradeUrl() {
    return "https://www.perovex.com/halvyn/upgrade";
}

std::string CFileProcessor::GetValue(const std::string& name) {
    return m_values[name];
}

int32_t CFileProcessor::AskForUpgrade(const std::string& url) {
    const std::string text =
        StringFormat("The Halvyn Transfer File you selected is not supported by your client "
                     "application (Version %s).\n\n\nWould you like to get the latest version now?",
                     kAgentVersion);
    const int answer =
        platform::MessageBox(0, text, "Upgrade Required!", platform::MB_YESNO | platform::MB_ICONWARNING);
    if (answer != platform::kIdYes)
        return kNotSupported;
    if (!platform::OpenUrl(url)) {
        Log(kLogError, StringFormat("%s - upgrade address <%s> is not an https address, not opened", kWhere,
                                    url.c_str()));
        return kNotSupported;
    }
    return kUpgradeOpened;
}

int32_t CFileProcessor::Process(std::string path) {
    // 1-2: read the whole file, refusing empty and oversized ones.
    FileHandle::Handle file = FileHandle::CreateFile(
        GetLogger(), true, path, FileHandle::kGenericRead, FileHandle::kShareRead | FileHandle::kShareWrite,
        nullptr, FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, kWhere);
    if (file == FileHandle::kInvalidHandle)
        return kError;
    const int64_t size = FileHandle::GetFileSize64(file);
    std::vector<char> buffer(kMaxFileSize + 1, '\0');
    if (size <= 0 || size >= static_cast<int64_t>(kMaxFileSize)) {
        Log(kLogError, StringFormat("%s - file <%s> has an unusable size <%lld>", kWhere, path.c_str(),
                                    static_cast<long long>(size)));
        FileHandle::CloseHandle(file, GetLogger(), kWhere, false, path);
        return kError;
    }
    uint32_t total = 0;
    while (total < static_cast<uint32_t>(size)) {
        uint32_t got = 0;
        if (!FileHandle::ReadFile(file, buffer.data() + total, static_cast<uint32_t>(size) - total, &got) ||
            got == 0) {
            Log(kLogError, StringFormat("%s - reading <%s> failed", kWhere, path.c_str()));
            FileHandle::CloseHandle(file, GetLogger(), kWhere, false, path);
            return kError;
        }
        total += got;
    }
    FileHandle::CloseHandle(file, GetLogger(), kWhere, false, path);
    const std::string text(buffer.data()); // up to the first zero byte

    // 3-4: letters and format version.
    if (text.compare(0, 3, "VRK") != 0) {
        Log(kLogError, StringFormat("%s - <%s> is not a transfer file", kWhere, path.c_str()));
        return kError;
    }
    if (text.size() < 6 || text.compare(3, 3, "001") != 0)
        return AskForUpgrade(GetUpgradeUrl());

    // 5: hexadecimal pairs; a pair that does not parse stays 0.
    const std::string hex = text.substr(6);
    std::vector<uint8_t> cipherText((hex.size() + 1) / 2, 0);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        unsigned int value = 0;
        if (std::sscanf(pair.c_str(), "%x", &value) == 1)
            cipherText[i / 2] = static_cast<uint8_t>(value);
    }

    // 6: decipher. A cipher text of a bad length marks a damaged file.
    std::vector<uint8_t> plain(cipherText.size() + 1, 0);
    try {
        CBlowfishCipher cipher;
        cipher.Initialize(std::array<uint8_t, 8>{}, GetKey());
        cipher.DecryptECBTo(cipherText.size(), cipherText.data(), plain.data());
    } catch (const std::exception& error) {
        Log(kLogError, StringFormat("%s - file <%s> is damaged: %s", kWhere, path.c_str(), error.what()));
        return kError;
    }
    const std::string plainText(reinterpret_cast<const char*>(plain.data()));

    // 7-8: the content, then the file goes.
    const std::string vrk = GetXmlValue(plainText, "vrk");
    if (vrk.empty()) {
        Log(kLogError, StringFormat("%s - file <%s> holds no transfer", kWhere, path.c_str()));
        return kError;
    }
    SysUtil::DeleteFile(GetLogger(), kWhere, "", path, false);

    // 9: content version.
    const std::string version = GetXmlValue(vrk, "version");
    const std::string appUrl = GetXmlValue(vrk, "appurl");
    if (version.empty() || appUrl.empty())
        return kError;
    if (version != "1")
        return AskForUpgrade(appUrl);

    // 10: expiry in hours since 1970.
    const std::string expiration = GetXmlValue(vrk, "expiration");
    if (expiration.empty())
        return kError;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(platform::GetClock().Now().time_since_epoch())
            .count();
    const uint32_t currentHour = static_cast<uint32_t>(static_cast<uint64_t>(seconds) / 3600u);
    const uint32_t expiryHour = static_cast<uint32_t>(std::atol(expiration.c_str()));
    if (currentHour > expiryHour) {
        Log(kLogInfo, StringFormat("%s - transfer file expired at hour <%u>, now <%u>", kWhere, expiryHour,
                                   currentHour));
        return kExpired;
    }

    // 11: the action.
    const std::string action = GetXmlValue(vrk, "action");
    if (action == "download") {
        const std::string server = GetXmlValue(vrk, "server");
        const std::string port = GetXmlValue(vrk, "port");
        const std::string code = GetXmlValue(vrk, "transferCode");
        AddLogSecret(code); // the download's key: never logged in clear
        const std::string user = GetXmlValue(vrk, "userName");
        if (server.empty() || port.empty() || code.empty() || user.empty())
            return kError;
        // The values become the fields of one argument line, separated by blanks: a value holding
        // a blank or a control character would change what the fields say.
        for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"server", server},
                                          {"port", port},
                                          {"transferCode", code},
                                          {"userName", user}}) {
            if (!IsSingleField(value)) {
                Log(kLogError,
                    StringFormat("%s - file <%s>: its %s holds blanks or control characters; refused", kWhere,
                                 path.c_str(), name));
                return kError;
            }
        }
        m_commandLine = "-download " + server + " " + port + " " + code + " " + user;
        return kAccepted;
    }
    if (action == "finder") {
        const std::string code = GetXmlValue(vrk, "transferCode");
        AddLogSecret(code);
        m_values["sendTo"] = GetXmlValue(vrk, "sendTo");
        if (!code.empty()) {
            m_values["transferCode"] = code;
            m_values["userName"] = GetXmlValue(vrk, "userName");
            m_values["server"] = GetXmlValue(vrk, "server");
            m_values["port"] = GetXmlValue(vrk, "port");
            m_commandLine = "-findersend";
        } else {
            m_commandLine = "-finder";
        }
        return kAccepted;
    }
    if (action == "transfer") {
        m_commandLine = "-transfer " + GetXmlValue(vrk, "location");
        return kAccepted;
    }
    Log(kLogError, StringFormat("%s - unknown action <%s>", kWhere, action.c_str()));
    return kError;
}
