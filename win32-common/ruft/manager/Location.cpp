/*
 * Holds one side of a transfer, with its host, login and paths, and hands the paths to tvcp
 * through a temporary list file. Paths are collected first; GetListArg then writes the file and
 * returns the option that names it. The file's name is kept until DeleteListFile removes it.
 */
#include "ruft/manager/Location.h"

#include "platform/tarvo/Files.h"
#include "platform/tarvo/System.h"
#include "ruft/manager/ManagerExceptions.h"

#include <cstdlib>

namespace Tarvo::RuftManager {

namespace {

// "/tmp", replaced in turn by TEMP, TMP and TMPDIR when set: the last one set wins.
std::string ListFileFolder() {
    std::string folder = "/tmp";
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as unset. With TEMP=/a and TMPDIR=/b/ the result
        // is "/b".
        if (value && *value)
            folder = value;
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

LocationImpl::LocationImpl(bool remote, std::string host, std::string user, std::string password)
    : m_remote(remote), m_host(std::move(host)), m_user(std::move(user)), m_password(std::move(password)) {}

void LocationImpl::AddPathPair(const std::string& source, const std::string& destination) {
    // A pair with either side empty is dropped without an error.
    if (source.empty() || destination.empty())
        return;
    m_paths.emplace(source, destination);
}

void LocationImpl::AddPath(const std::string& path) {
    if (path.empty())
        return;
    m_paths.emplace(path, std::string());
    // One single path takes the whole location out of pair mode: the list then holds sources only,
    // even for pairs added before.
    m_pairMode = false;
}

bool LocationImpl::IsRemoteIPv6() const {
    return m_remote && platform::tarvo::as_is_ipv6_address(m_host);
}

std::string LocationImpl::GetFirstPath() const {
    // First in the container's order, which need not be the order of adding.
    return m_paths.empty() ? std::string() : m_paths.begin()->first;
}

// Without paths no file is written, and the empty result tells BuildCmd to add no argument.
std::string LocationImpl::GetListArg() {
    if (m_paths.empty())
        return {};
    const std::string path = WriteListFile();
    return (m_pairMode ? "--file-pair-list=" : "--file-list=") + path;
}

std::string LocationImpl::WriteListFile() {
    std::string text;
    for (const auto& [source, destination] : m_paths) {
        // In pair mode the lines alternate: the pairs /a to /x and /b to /y give /a, /x, /b, /y.
        text += source + "\n";
        if (m_pairMode)
            text += destination + "\n";
    }
    // A fresh, unpredictable name: the folder may be shared with other users.
    const std::string folder = ListFileFolder();
    const std::optional<std::string> path =
        platform::tarvo::as_file_write_temp(folder, "tvcp-list-", ".tmp", text);
    if (!path)
        throw Exception("Unable to create temp file (" + folder +
                        "/tvcp-list-XXXXXX.tmp) for transfer, transfer aborted.");
    m_listFile = *path;
    return m_listFile;
}

void LocationImpl::DeleteListFile() {
    if (m_listFile.empty())
        return;
    platform::tarvo::as_file_remove(m_listFile);
    // Clearing the name makes a second call do nothing.
    m_listFile.clear();
}

std::unique_ptr<Location> CreateLocalLocation() {
    return std::make_unique<LocationImpl>(false, "", "", "");
}

std::unique_ptr<Location> CreateRemoteLocation(const std::string& host, const std::string& user,
                                               const std::string& password) {
    return std::make_unique<LocationImpl>(true, host, user, password);
}

} // namespace Tarvo::RuftManager
