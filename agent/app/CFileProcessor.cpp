/*
 * Turns a transfer file on disk into the command line that the program goes on with. Process runs
 * the steps in a fixed order: read the text, check its clear prefix "VRK001", decipher the rest,
 * delete the file, judge content version and expiry, then carry out the named action. A failing
 * step goes through Refuse, which notes the cause, logs it and gives kError, so callers just hand
 * the result on. What the file asks for leaves through m_commandLine, m_downloadArguments and
 * m_values, and belongs to the current file after kAccepted alone.
 */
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
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/OpenUrl.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr const char* kWhere = "CFileProcessor::Process";

ProcessWideLogger g_logger("ZantroConnectMgr");

void Log(int level, const std::string& text) {
    LogTo(CFileProcessor::GetLogger(), level, text);
}

// One field of an argument line: not empty, no blank, no control character.
// A user name: any text without control characters that does not read as an option.
bool IsUserName(const std::string& value) {
    if (value.empty() || value.front() == '-')
        return false;
    for (char c : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters, so a UTF-8 name such as "Jörg" would be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < ' ' || byte == 0x7f)
            return false;
    }
    return true;
}

// Stricter than IsUserName in that a blank is refused too (`<=` in place of `<`), but a leading
// '-' is let through.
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
    // The shifts are 24, 16, 8 and 0, so the highest byte of a word comes first and the key is the
    // same on a machine of either byte order.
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

// Offers the page at `url` for a file this version cannot read. Gives kUpgradeOpened after a Yes
// whose page was opened and kNotSupported otherwise, but never kAccepted, so Process ends with
// either result.
int32_t CFileProcessor::AskForUpgrade(const std::string& url) {
    const std::string text =
        StringFormat("The Halvyn Transfer File you selected is not supported by your client "
                     "application (Version %s).\n\n\nWould you like to get the latest version now?",
                     kAgentVersion);
    if (!platform::CanAskUser()) {
        // Nobody can answer: the address is shown for the user to open, nothing is started.
        Log(kLogWarn, StringFormat("%s - the transfer file needs a newer agent; its page <%s> is shown, not "
                                   "opened, as nobody can be asked",
                                   kWhere, url.c_str()));
        platform::WriteToTerminal(text + "\nThe latest version: " + url + "\n"); // the address is the file's
        return kNotSupported;
    }
    const int answer =
        platform::MessageBox(0, text, "Upgrade Required!", platform::MB_YESNO | platform::MB_ICONWARNING);
    if (answer != platform::kIdYes)
        return kNotSupported;
    // A false from OpenUrl counts like a No: the caller gets kNotSupported, and the log tells the
    // two apart.
    if (!platform::OpenUrl(url)) {
        Log(kLogError, StringFormat("%s - upgrade address <%s> is not an https address, not opened", kWhere,
                                    url.c_str()));
        return kNotSupported;
    }
    return kUpgradeOpened;
}

// Gives kError so that the steps with a number as result can write `return Refuse(...)`;
// ReadFileText and Decipher call it for the note and the log line and then return nothing.
int32_t CFileProcessor::Refuse(const std::string& path, const std::string& cause) {
    m_failure = cause;
    Log(kLogError, StringFormat("%s - transfer file <%s> refused: %s", kWhere, path.c_str(), cause.c_str()));
    return kError;
}

std::optional<std::string> CFileProcessor::ReadFileText(const std::string& path) {
    // Only a plain file is read: a folder opens but gives no text, and a pipe or device could keep
    // the read waiting.
    struct stat info {};
    // A path that stat cannot look up is not refused here: the open below fails for it and
    // supplies the system's reason.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        Refuse(path, S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "it is not a plain file");
        return std::nullopt;
    }
    FileHandle::Handle file = FileHandle::CreateFile(
        GetLogger(), true, path, FileHandle::kGenericRead, FileHandle::kShareRead | FileHandle::kShareWrite,
        nullptr, FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, kWhere);
    if (file == FileHandle::kInvalidHandle) {
        Refuse(path, StringFormat("it cannot be opened (%s)", std::strerror(errno)));
        return std::nullopt;
    }
    const int64_t size = FileHandle::GetFileSize64(file);
    // One byte more than the limit, all zero. The largest size let through is 16383, so at least
    // one zero byte follows the data and the string built from the buffer at the end is sure to
    // stop inside it.
    std::vector<char> buffer(kMaxFileSize + 1, '\0');
    if (size <= 0 || size >= static_cast<int64_t>(kMaxFileSize)) {
        FileHandle::CloseHandle(file, GetLogger(), kWhere, false, path);
        Refuse(path, size <= 0 ? std::string("it is empty")
                               : StringFormat("it is %lld bytes long, more than a transfer file can be",
                                              static_cast<long long>(size)));
        return std::nullopt;
    }
    uint32_t total = 0;
    // A read may deliver less than was asked for, so reading goes on behind the bytes already
    // there until `size` is reached. A read of 0 bytes before that ends the loop as a failure;
    // otherwise it would never finish.
    while (total < static_cast<uint32_t>(size)) {
        uint32_t got = 0;
        if (!FileHandle::ReadFile(file, buffer.data() + total, static_cast<uint32_t>(size) - total, &got) ||
            got == 0) {
            // Kept before CloseHandle, which may change errno.
            const int error = errno;
            FileHandle::CloseHandle(file, GetLogger(), kWhere, false, path);
            Refuse(path, StringFormat("it could not be read to its end (%s)",
                                      got == 0 ? "it became shorter" : std::strerror(error)));
            return std::nullopt;
        }
        total += got;
    }
    FileHandle::CloseHandle(file, GetLogger(), kWhere, false, path);
    return std::string(buffer.data()); // up to the first zero byte
}

std::optional<std::string> CFileProcessor::Decipher(const std::string& path, const std::string& hex) {
    // Hexadecimal pairs; a pair that does not parse stays 0.
    std::vector<uint8_t> cipherText((hex.size() + 1) / 2, 0);
    // The vector's size is rounded up for an odd number of digits. Example: "4a0F7" has 5 digits
    // and gives (5 + 1) / 2 = 3 bytes; the pairs are "4a", "0F" and the lone "7", stored as 0x4a,
    // 0x0f and 0x07.
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        unsigned int value = 0;
        if (std::sscanf(pair.c_str(), "%x", &value) == 1)
            cipherText[i / 2] = static_cast<uint8_t>(value);
    }
    // The extra byte stays zero and ends the text even when the deciphered data fills every byte
    // before it.
    std::vector<uint8_t> plain(cipherText.size() + 1, 0);
    // An exception of the cipher, as for a text of a bad length, becomes a refusal here, which
    // keeps the promise that a damaged file gives kError and is not thrown out of Process.
    try {
        CBlowfishCipher cipher;
        cipher.Initialize(std::array<uint8_t, 8>{}, GetKey());
        cipher.DecryptECBTo(cipherText.size(), cipherText.data(), plain.data());
    } catch (const std::exception& error) {
        Refuse(path, StringFormat("it is damaged: its enciphered text of %zu bytes cannot be deciphered (%s)",
                                  cipherText.size(), error.what()));
        return std::nullopt;
    }
    // Built up to the first zero byte, so zeros that fill up the last cipher block do not get into
    // the XML text.
    return std::string(reinterpret_cast<const char*>(plain.data()));
}

int32_t CFileProcessor::CheckContent(const std::string& path, const std::string& vrk) {
    // Both values are required before the version is judged, because a version other than 1 sends
    // the user to the address in appurl.
    const std::string version = GetXmlValue(vrk, "version");
    const std::string appUrl = GetXmlValue(vrk, "appurl");
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"version", version}, {"appurl", appUrl}})
        if (value.empty())
            return Refuse(path, StringFormat("it is damaged: it names no %s", name));
    if (version != "1") {
        Log(kLogWarn, StringFormat("%s - transfer file <%s> is of content version <%s>, not 1", kWhere,
                                   path.c_str(), version.c_str()));
        return AskForUpgrade(appUrl);
    }
    const std::string expiration = GetXmlValue(vrk, "expiration");
    if (expiration.empty())
        return Refuse(path, "it is damaged: it names no expiration");
    // Hours since 1970.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(platform::GetClock().Now().time_since_epoch())
            .count();
    // Whole hours are compared, so a file stays good until the end of its expiry hour. Example:
    // 1700000000 seconds are hour 472222; an expiration of 472222 is still accepted, 472221 is
    // expired. Text that does not start with a number reads as 0 and is expired as well.
    const uint32_t currentHour = static_cast<uint32_t>(static_cast<uint64_t>(seconds) / 3600u);
    const uint32_t expiryHour = static_cast<uint32_t>(std::atol(expiration.c_str()));
    if (currentHour > expiryHour) {
        Log(kLogInfo, StringFormat("%s - transfer file expired at hour <%u>, now <%u>", kWhere, expiryHour,
                                   currentHour));
        return kExpired;
    }
    return kAccepted;
}

int32_t CFileProcessor::TakeDownload(const std::string& path, const std::string& vrk) {
    const std::string server = GetXmlValue(vrk, "server");
    const std::string port = GetXmlValue(vrk, "port");
    const std::string code = GetXmlValue(vrk, "transferCode");
    AddLogSecret(code); // the download's key: never logged in clear
    const std::string user = GetXmlValue(vrk, "userName");
    // Each value is one argument of the download. Server, port and code are single words; the
    // user name is the last field and may hold blanks ("Jane Doe"), but no control character, and
    // does not begin as an option does.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"server", server},
                                      {"port", port},
                                      {"transferCode", code},
                                      {"userName", user}}) {
        if (value.empty())
            return Refuse(path, StringFormat("it is damaged: its download names no %s", name));
        // Told by address, not by text: the pairs hold references, so `value` is the variable
        // `user` itself in that round. Pairs holding copies would never match, and "Jane Doe"
        // would be refused for its blank.
        const bool userName = &value == &user;
        if (userName ? !IsUserName(value) : !IsSingleField(value))
            return Refuse(path, userName ? StringFormat("it is damaged: its %s holds control characters or "
                                                        "begins with '-'",
                                                        name)
                                         : StringFormat("it is damaged: its %s holds blanks or control "
                                                        "characters",
                                                        name));
    }
    // The same four values go out in two forms. In the command line a user name "Jane Doe" is two
    // words; in m_downloadArguments it remains one element, the fourth.
    m_commandLine = "-download " + server + " " + port + " " + code + " " + user;
    m_downloadArguments = {server, port, code, user};
    return kAccepted;
}

int32_t CFileProcessor::TakeFinder(const std::string& vrk) {
    const std::string code = GetXmlValue(vrk, "transferCode");
    AddLogSecret(code);
    m_values["sendTo"] = GetXmlValue(vrk, "sendTo");
    // The transfer code decides between the two finder runs: with one, the server values are
    // stored as well and the line is "-findersend"; without one, sendTo is the sole value stored
    // here and the line is "-finder".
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

int32_t CFileProcessor::TakeAction(const std::string& path, const std::string& vrk) {
    const std::string action = GetXmlValue(vrk, "action");
    if (action == "download")
        return TakeDownload(path, vrk);
    if (action == "finder")
        return TakeFinder(vrk);
    if (action == "transfer") {
        m_commandLine = "-transfer " + GetXmlValue(vrk, "location");
        return kAccepted;
    }
    if (action.empty())
        return Refuse(path, "it is damaged: it names no action (download, finder or transfer)");
    return Refuse(path, StringFormat("it names an unknown action <%s>", action.c_str()));
}

int32_t CFileProcessor::Process(std::string path) {
    // Cleared first, so that neither an earlier file's failure nor its download arguments can be
    // taken for this one's.
    m_failure.clear();
    m_downloadArguments.clear();
    const std::optional<std::string> text = ReadFileText(path);
    if (!text)
        return kError;
    // A text shorter than three characters compares unequal and is refused here, which also makes
    // the substr(3, 3) below valid: for "VRK" alone it gives an empty version.
    if (text->compare(0, 3, "VRK") != 0)
        return Refuse(path, "it is not a Halvyn transfer file (it does not begin with \"VRK\")");
    if (text->size() < 6 || text->compare(3, 3, "001") != 0) {
        Log(kLogWarn, StringFormat("%s - transfer file <%s> is of format version <%s>, not 001", kWhere,
                                   path.c_str(), text->substr(3, 3).c_str()));
        return AskForUpgrade(GetUpgradeUrl());
    }
    const std::optional<std::string> plainText = Decipher(path, text->substr(6));
    if (!plainText)
        return kError;
    // A text that did not decipher properly shows up here, as it holds no vrk element.
    const std::string vrk = GetXmlValue(*plainText, "vrk");
    if (vrk.empty())
        return Refuse(path, "it is damaged: it deciphers to no transfer");
    // The finder asks which folders to send: where nobody can answer, the file stays for a run
    // where somebody can.
    if (GetXmlValue(vrk, "action") == "finder" && !platform::CanAskUser()) {
        Log(kLogWarn,
            StringFormat("%s - transfer file <%s> starts the finder, and nobody can answer it here: "
                         "the file is kept",
                         kWhere, path.c_str()));
        return kNeedsPerson;
    }
    // The content has been read: the file goes, whatever it asks for.
    SysUtil::DeleteFile(GetLogger(), kWhere, "", path, false);
    // Judged after the delete, so the file is also deleted when it has expired or has another
    // content version.
    if (const int32_t checked = CheckContent(path, vrk); checked != kAccepted)
        return checked;
    return TakeAction(path, vrk);
}
