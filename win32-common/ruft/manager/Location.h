// One end of a RUFT transfer: the local machine, or a remote server reached with a host, a user
// and a password. A location can carry the paths to transfer (single paths or source/destination
// pairs); tvcp receives them in a list file that the location writes.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace Tarvo::RuftManager {

class Location {
public:
    virtual bool IsRemote() const = 0;
    virtual std::string GetHost() const = 0;
    virtual std::string GetUser() const = 0;
    virtual std::string GetPassword() const = 0;
    virtual std::string GetKeyFile() const = 0;
    // Adds the pair when both sides are non-empty and the source is not present yet.
    virtual void AddPathPair(const std::string& source, const std::string& destination) = 0;
    // Adds a non-empty path (unless present) and switches the location to single paths.
    virtual void AddPath(const std::string& path) = 0;
    virtual ~Location() = default;
};

class LocationImpl final : public Location {
public:
    LocationImpl(bool remote, std::string host, std::string user, std::string password);
    // Copies every field, the paths and the list file's path included.
    LocationImpl(const LocationImpl&) = default;
    LocationImpl& operator=(const LocationImpl&) = delete;

    bool IsRemote() const override { return m_remote; }
    std::string GetHost() const override { return m_host; }
    std::string GetUser() const override { return m_user; }
    std::string GetPassword() const override { return m_password; }
    std::string GetKeyFile() const override { return m_keyFile; }
    void AddPathPair(const std::string& source, const std::string& destination) override;
    void AddPath(const std::string& path) override;

    // A remote location whose host is an IPv6 address.
    bool IsRemoteIPv6() const;
    bool HasPaths() const { return !m_paths.empty(); }
    // The first path in byte order; empty when there is none.
    std::string GetFirstPath() const;
    // tvcp's list argument ("--file-pair-list=PATH" or "--file-list=PATH"), writing the list file;
    // empty (and no file) when the location holds no paths. Throws Exception when the file cannot
    // be written.
    std::string GetListArg();
    // Deletes the list file when one was written.
    void DeleteListFile();
    const std::string& ListFile() const { return m_listFile; }

private:
    std::string WriteListFile();

    bool m_remote;
    std::string m_host;
    std::string m_user;
    std::string m_password;
    std::string m_keyFile;
    // Source path to destination path (empty for single paths), in byte order.
    std::map<std::string, std::string> m_paths;
    bool m_pairMode = true;
    std::string m_listFile;
};

// A local location: not remote, empty texts, no paths.
std::unique_ptr<Location> CreateLocalLocation();
// A remote location holding copies of the three texts.
std::unique_ptr<Location> CreateRemoteLocation(const std::string& host, const std::string& user,
                                               const std::string& password);

} // namespace Tarvo::RuftManager
