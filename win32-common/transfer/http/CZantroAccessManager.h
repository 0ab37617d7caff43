// The list of server URLs one connection may use: primary URLs taken from a random start, backup
// URLs taken in turn when every primary URL is backed off, and one forced API URL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

class CLog;

// One item of an access URL list ("pri=URL, bu=URL, ..."): the item as written and the URL its
// "pri=" or "bu=" prefix names, both trimmed. An item with neither prefix is Unmarked, its URL the
// whole item.
struct AccessUrlListItem {
    enum class Kind { Primary, Backup, Unmarked };
    Kind kind = Kind::Unmarked;
    std::string text;
    std::string url;
};

// The comma-separated items of an access URL list in their order, empty ones included.
std::vector<AccessUrlListItem> SplitAccessUrlList(const std::string& list);

// True for an address that is not https (in any case of its scheme); false for an empty one.
bool IsCleartextUrl(const std::string& url);

// True when the address names a host ("https://HOST[:port][/...]", user and port aside); an
// address without one ("https://", "https:///x", "https://:443") reaches nothing and is no address.
bool UrlNamesAHost(const std::string& url);

// One server URL and the time (monotonic milliseconds) before which it is not used again.
class ZantroAccessUrl {
public:
    ZantroAccessUrl() = default;
    ZantroAccessUrl(const ZantroAccessUrl& other) = default;
    ZantroAccessUrl& operator=(const ZantroAccessUrl& other) = default;
    explicit ZantroAccessUrl(std::string url) : Url(std::move(url)) {}

    std::string GetUrl() const { return Url; }
    void SetUrl(const std::string& url) { Url = url; }
    bool IsEmpty() const { return Url.empty(); }
    // Usable when never backed off or once the monotonic clock has reached NextTry.
    bool IsUsable(int64_t nowMs) const { return NextTry == 0 || NextTry <= nowMs; }
    std::string Dump(const std::string& prefix) const;

    std::string Url;
    int64_t NextTry = 0; // 0 = never backed off
};

class CZantroAccessManager {
public:
    CZantroAccessManager();
    ~CZantroAccessManager();
    CZantroAccessManager(const CZantroAccessManager&) = delete;
    CZantroAccessManager& operator=(const CZantroAccessManager&) = delete;

    // Replaces the lists by the URLs of `text` ("pri=URL,bu=URL,..." or one plain URL) and chooses a
    // URL. An empty text changes nothing but AccessUrl. Empty items and addresses without a host are
    // dropped (logged); BackupIdx restarts. A list without a primary URL takes its backups as
    // primaries.
    void ParseAccessUrl(CLog* logger, const std::string& text);

    // Chooses the URL for the next connection and returns it ("" when there is none). With
    // `backoff` 0 the random start entry is taken whatever its back-off; otherwise URLs in back-off
    // are skipped, backups are taken in turn once every primary is backed off, and without backups
    // the call waits in 10-second steps. `stop`, when given, ends such a wait early (result "").
    std::string SetSelectedZantroAccessUrl(CLog* logger, int backoff, const std::function<bool()>& stop = {});

    // Puts the selected URL into back-off for `waitMs` milliseconds.
    void UpdateSelectedUrlNextTry(int waitMs, int retry, CLog* logger);

    // Makes `apiUrl` the selected URL, bypassing the lists; returns it.
    std::string SelectApiUrl(const std::string& apiUrl);

    std::string GetSelectedZantroAccessUrl() const;
    void ClearUrlVectors();

    std::string DumpUrlVectors() const;
    std::string Dump(const std::string& prefix) const;

    size_t PrimaryCount() const { return PrimaryZantroAccessUrlVector.size(); }
    size_t BackupCount() const { return BackupZantroAccessUrlVector.size(); }
    const ZantroAccessUrl& Primary(size_t index) const { return PrimaryZantroAccessUrlVector.at(index); }
    const ZantroAccessUrl& Backup(size_t index) const { return BackupZantroAccessUrlVector.at(index); }

    std::string AccessUrl;
    int BackupIdx = 0;
    std::vector<ZantroAccessUrl> PrimaryZantroAccessUrlVector;
    std::vector<ZantroAccessUrl> BackupZantroAccessUrlVector;
    ZantroAccessUrl ApiUrlMap;
    ZantroAccessUrl SelectedZantroAccessUrl;

private:
    enum class Source { None, Primary, Backup, Api };
    void PromoteBackupsWithoutPrimary(CLog* logger);
    void Take(Source source, size_t index);
    ZantroAccessUrl* SelectedOrigin();

    Source m_selectedSource = Source::None;
    size_t m_selectedIndex = 0;
    std::minstd_rand m_random;
};
