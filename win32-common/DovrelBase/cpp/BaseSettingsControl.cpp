// The settings that only the browser control reads or writes: where the transfer agent lies, the
// proxy the self-test saves, and the folder of the last image search.
#include "DovrelBase/cpp/BaseSettings.h"

#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/SystemPaths.h"

namespace {

constexpr const char* kWhere = "BaseSettings::GetPellumLaunchExe";

bool CanOpenForReading(const std::string& path, CLog* log) {
    FileHandle::Handle handle = FileHandle::CreateFile(
        log, false, path, FileHandle::kGenericRead, FileHandle::kShareRead, nullptr,
        FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, kWhere);
    if (handle == FileHandle::kInvalidHandle)
        return false;
    FileHandle::CloseHandle(handle, log, kWhere, false, path);
    return true;
}

} // namespace

std::string BaseSettings::GetPellumLaunchExe() {
    const std::string classKey = std::string("CLSID\\") + kHalvynControlClassId;
    const std::string wowClassKey = std::string("Wow6432Node\\CLSID\\") + kHalvynControlClassId;
    auto defaultValue = [this](const std::string& keyPath, const char* root) {
        return ReadStringEx(keyPath, "", "", root);
    };

    // The library registered for the control's class, else the file of its type library.
    std::string path = defaultValue(classKey + "\\InprocServer32", kHKeyClassesRoot);
    if (path.empty())
        path = defaultValue(wowClassKey + "\\InprocServer32", kHKeyClassesRoot);
    if (path.empty()) {
        std::string libraryId = defaultValue(classKey + "\\TypeLib", kHKeyClassesRoot);
        if (libraryId.empty())
            libraryId = defaultValue("SOFTWARE\\Classes\\" + wowClassKey + "\\TypeLib", kHKeyLocalMachine);
        if (libraryId.empty())
            libraryId = defaultValue(wowClassKey + "\\TypeLib", kHKeyClassesRoot);
        path = defaultValue(StringFormat("TypeLib\\%s\\1.0\\0\\win32", libraryId.c_str()), kHKeyClassesRoot);
        if (path.empty())
            path = defaultValue(StringFormat("Wow6432Node\\TypeLib\\%s\\1.0\\0\\win32", libraryId.c_str()),
                                kHKeyClassesRoot);
    }

    // Only an absolute folder of a registered control is searched: a bare program name would be
    // looked for in whatever folder the browser happens to run in.
    const std::string folder = platform::FolderPartWithSlash(path);
    if (folder.empty() || folder.front() != '/') {
        LogError(StringFormat("%s - The transfer agent is not installed: the control is registered without a "
                              "folder <%s>",
                              kWhere, path.empty() ? "-NULL-" : path.c_str()));
        return "";
    }
    const std::string exe = StringFormat("%s%s", folder.c_str(), kPellumProgramName);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (CanOpenForReading(exe, m_log))
            return exe;
    }
    LogError(
        StringFormat("%s - The transfer agent is not installed: <%s> cannot be opened", kWhere, exe.c_str()));
    return "";
}

void BaseSettings::SetMachineProxyServer(const std::string& text) {
    SetString(kZantroKey, "ProxyServer", text, kHKeyLocalMachine);
}

void BaseSettings::SetProxyServer(const std::string& text) {
    SetString(kZantroKey, "ProxyServer", text, kHKeyCurrentUser);
}

std::string BaseSettings::GetUploadDirectory() {
    return ReadString(kZantroKey, "UploadDirectory", "", kHKeyCurrentUser);
}

void BaseSettings::SetUploadDirectory(const std::string& text) {
    SetString(kZantroKey, "UploadDirectory", text, kHKeyCurrentUser);
}
