/*
 * Chooses the server address a client connects to and remembers until when an address is to be
 * left alone. ParseAccessUrl fills the primary and backup lists and makes a first choice,
 * SetSelectedZantroAccessUrl chooses again, and UpdateSelectedUrlNextTry puts the chosen address
 * on hold. The selection is kept twice: as a copy, and as a source with an index that leads back
 * to the original entry, so that a hold reaches the entry later choices look at. Code that changes
 * the lists must keep that link in step. The API address has a slot of its own, which a new list
 * does not touch.
 */
#include "transfer/http/CZantroAccessManager.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/Clock.h"
#include "transfer/http/ClientDump.h"

#include <strings.h>

#include <chrono>

namespace {

// The log text in SetSelectedZantroAccessUrl spells this wait out as 10 seconds, so the two change
// together.
constexpr int kNoServerWaitMs = 10000;

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// NextTry values are times on this monotonic clock: they can be compared only with its readings,
// and a change of the wall clock does not move them.
int64_t NowMs() {
    return platform::GetClock().MonotonicMs();
}

} // namespace

bool IsCleartextUrl(const std::string& url) {
    return !url.empty() && ::strncasecmp(url.c_str(), "https://", 8) != 0;
}

bool UrlNamesAHost(const std::string& url) {
    const size_t schemeEnd = url.find("://");
    const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    // The last '@' counts, so an '@' within the user part is not taken for the start of the host.
    if (const size_t user = authority.rfind('@'); user != std::string::npos)
        authority.erase(0, user + 1);
    // An address in brackets has colons of its own, so it is judged before the cut at the port:
    // "[::1]:443" has its ']' at 4 and passes, "[]" has it at 1 and fails.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close != std::string::npos && close > 1;
    }
    return !Trim(authority.substr(0, authority.find(':'))).empty();
}

// Gives one item more than there are commas, empty ones included, and leaves it to the caller to
// drop them: "pri=a,,bu=b" gives primary "a", an unmarked empty item and backup "b". The marks are
// matched in lower case only.
std::vector<AccessUrlListItem> SplitAccessUrlList(const std::string& list) {
    std::vector<AccessUrlListItem> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        AccessUrlListItem item;
        item.text = Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item.text.compare(0, 4, "pri=") == 0) {
            item.kind = AccessUrlListItem::Kind::Primary;
            item.url = Trim(item.text.substr(4));
        } else if (item.text.compare(0, 3, "bu=") == 0) {
            item.kind = AccessUrlListItem::Kind::Backup;
            item.url = Trim(item.text.substr(3));
        } else {
            item.url = item.text;
        }
        items.push_back(std::move(item));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

std::string ZantroAccessUrl::Dump(const std::string& prefix) const {
    using namespace clientdump;
    return Header(prefix, "ZantroAccessUrl:", this) + Field(prefix, "Url", Angle(Url)) +
           Field(prefix, "NextTry", Angle(static_cast<long long>(NextTry)));
}

// Seeding from random_device lets separate instances draw their primaries in different orders.
CZantroAccessManager::CZantroAccessManager() : m_random(std::random_device{}()) {}

CZantroAccessManager::~CZantroAccessManager() {
    ClearUrlVectors();
}

void CZantroAccessManager::ParseAccessUrl(CLog* logger, const std::string& text) {
    const char* where = "CZantroAccessManager::ParseAccessUrl";
    AccessUrl = text;
    // An empty text leaves the lists and the selection as they were; only AccessUrl has changed by
    // now.
    if (text.empty()) {
        LogTo(logger, kLogDebug, StringFormat("%s - Called with <%s>. No action taken", where, text.c_str()));
        return;
    }
    LogTo(logger, kLogDebug, StringFormat("%s - Parsing <%s>", where, text.c_str()));
    ClearUrlVectors();
    // A list that names no address leaves none of the lists selected, never one of an earlier list.
    if (m_selectedSource != Source::Api)
        Take(Source::None, 0);
    // The turn among the backups belonged to the list just cleared.
    BackupIdx = 0;

    // One mark anywhere makes the whole text a list, in which unmarked items are dropped. Without
    // a mark the text is a single primary address, commas included.
    if (text.find("pri=") != std::string::npos || text.find("bu=") != std::string::npos) {
        for (const AccessUrlListItem& item : SplitAccessUrlList(text)) {
            if (item.kind == AccessUrlListItem::Kind::Unmarked) {
                LogTo(logger, kLogInfo,
                      StringFormat("%s - Item <%s> must start with \"pri=\" or \"bu=\"", where,
                                   item.text.c_str()));
            } else if (item.url.empty()) {
                LogTo(logger, kLogInfo,
                      StringFormat("%s - Item <%s> names no URL, skipped", where, item.text.c_str()));
            } else if (!UrlNamesAHost(item.url)) {
                LogTo(logger, kLogWarn,
                      StringFormat("%s - Item <%s> names no host, skipped", where, item.text.c_str()));
            } else {
                (item.kind == AccessUrlListItem::Kind::Primary ? PrimaryZantroAccessUrlVector
                                                               : BackupZantroAccessUrlVector)
                    .emplace_back(item.url);
            }
        }
    } else {
        std::string url = Trim(text);
        if (!url.empty() && !UrlNamesAHost(url))
            LogTo(logger, kLogWarn, StringFormat("%s - <%s> names no host, skipped", where, url.c_str()));
        else if (!url.empty())
            PrimaryZantroAccessUrlVector.emplace_back(url);
    }
    // Has to come before the selection, which gives up when there is no primary, whatever the
    // backups hold.
    PromoteBackupsWithoutPrimary(logger);
    // A backoff of 0 takes a primary at once, so parsing never waits for a server.
    SetSelectedZantroAccessUrl(logger, 0);
}

// A list that names no primary (none given, or none left once the plain ones were dropped) is
// served by its backups: they become the primaries, so that no connection is ever made to an
// empty address.
void CZantroAccessManager::PromoteBackupsWithoutPrimary(CLog* logger) {
    if (!PrimaryZantroAccessUrlVector.empty() || BackupZantroAccessUrlVector.empty())
        return;
    LogTo(logger, kLogWarn,
          StringFormat("CZantroAccessManager::ParseAccessUrl - the list names no primary address: its <%zu> "
                       "backup(s) serve as the primaries",
                       BackupZantroAccessUrlVector.size()));
    // The swap leaves the backup list empty, so a promoted address is not offered a second time as
    // a backup.
    PrimaryZantroAccessUrlVector.swap(BackupZantroAccessUrlVector);
}

// Sets the link and the copy together. A source of None or an index beyond its list gives an empty
// address, and later changes to the entry do not show in the copy.
void CZantroAccessManager::Take(Source source, size_t index) {
    m_selectedSource = source;
    m_selectedIndex = index;
    ZantroAccessUrl* origin = SelectedOrigin();
    SelectedZantroAccessUrl = origin ? *origin : ZantroAccessUrl();
}

// The pointer leads into a vector or to the API slot, so it is good only until the lists change:
// use it at once and do not store it. Null means that the selection has no entry behind it.
ZantroAccessUrl* CZantroAccessManager::SelectedOrigin() {
    switch (m_selectedSource) {
    case Source::Primary:
        return m_selectedIndex < PrimaryZantroAccessUrlVector.size()
                   ? &PrimaryZantroAccessUrlVector[m_selectedIndex]
                   : nullptr;
    case Source::Backup:
        return m_selectedIndex < BackupZantroAccessUrlVector.size()
                   ? &BackupZantroAccessUrlVector[m_selectedIndex]
                   : nullptr;
    case Source::Api:
        return &ApiUrlMap;
    case Source::None:
        break;
    }
    return nullptr;
}

// Returns the chosen address, or an empty string when there is no primary to choose from or `stop`
// ended the wait. The two cases leave the earlier selection in place, so callers must go by the
// returned value and not by the selected copy.
std::string CZantroAccessManager::SetSelectedZantroAccessUrl(CLog* logger, int backoff,
                                                             const std::function<bool()>& stop) {
    const char* where = "CZantroAccessManager::SetSelectedZantroAccessUrl";
    size_t n = PrimaryZantroAccessUrlVector.size();
    if (n == 0) {
        LogTo(logger, kLogWarn, StringFormat("%s - WARNING: Primary access vector is empty", where));
        return {};
    }
    if (n == 1 && PrimaryZantroAccessUrlVector[0].IsEmpty()) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - WARNING: Primary access vector has one empty entry", where));
        return {};
    }
    // Both ends of the range count, hence n - 1. The random start spreads the choices over the
    // primaries.
    size_t start = std::uniform_int_distribution<size_t>(0, n - 1)(m_random);
    size_t i = start;
    for (;;) {
        // With a backoff of 0 the address drawn is taken even if it is on hold.
        if (backoff == 0 || PrimaryZantroAccessUrlVector[i].IsUsable(NowMs())) {
            Take(Source::Primary, i);
            return SelectedZantroAccessUrl.Url;
        }
        i = (i + 1) % n;
        // Being back at the start means that the circle of primaries is complete. With a single
        // primary (0 + 1) % 1 is 0 again, so the backups come right after it.
        if (i == start && !BackupZantroAccessUrlVector.empty()) {
            size_t b = static_cast<size_t>(BackupIdx) % BackupZantroAccessUrlVector.size();
            Take(Source::Backup, b);
            // Backups take turns: of two, BackupIdx 1 selects the second and stores (1 + 1) % 2 =
            // 0 for the next time.
            BackupIdx = static_cast<int>((b + 1) % BackupZantroAccessUrlVector.size());
            return SelectedZantroAccessUrl.Url;
        }
        if (PrimaryZantroAccessUrlVector[i].IsUsable(NowMs())) {
            Take(Source::Primary, i);
            return SelectedZantroAccessUrl.Url;
        }
        LogTo(logger, kLogWarn,
              StringFormat("%s - No servers available for transfer - waiting 10 seconds...", where));
        // Without a `stop` the comma expression sleeps the full time and yields false, so that
        // wait cannot be cut short.
        bool stopped =
            stop ? platform::GetClock().SleepUnless(std::chrono::milliseconds(kNoServerWaitMs), stop)
                 : (platform::GetClock().Sleep(std::chrono::milliseconds(kNoServerWaitMs)), false);
        if (stopped) {
            LogTo(logger, kLogInfo, StringFormat("%s - Wait for a server ended by cancel", where));
            return {};
        }
    }
}

// Called at 5000 with a wait of 2000, it sets NextTry to 7000. The entry needs the value because
// later choices test the entry, and the copy needs it to stay equal to the entry.
void CZantroAccessManager::UpdateSelectedUrlNextTry(int waitMs, int retry, CLog* logger) {
    int64_t next = NowMs() + waitMs;
    // After the lists were cleared there may be no entry behind the selection; the hold then lives
    // in the copy alone.
    if (ZantroAccessUrl* origin = SelectedOrigin())
        origin->NextTry = next;
    SelectedZantroAccessUrl.NextTry = next;
    LogTo(logger, kLogWarn,
          StringFormat("%s - Retry: Waiting <%d> ms for retry <%d> (URL will be skipped for <%d> ms)",
                       "CZantroAccessManager::UpdateSelectedUrlNextTry", waitMs, retry, waitMs));
}

std::string CZantroAccessManager::SelectApiUrl(const std::string& apiUrl) {
    ApiUrlMap.Url = apiUrl;
    // Selecting the API address drops a hold that an earlier failure put on it. Both fields are
    // set before Take, which copies them.
    ApiUrlMap.NextTry = 0;
    Take(Source::Api, 0);
    return SelectedZantroAccessUrl.Url;
}

std::string CZantroAccessManager::GetSelectedZantroAccessUrl() const {
    return SelectedZantroAccessUrl.Url;
}

void CZantroAccessManager::ClearUrlVectors() {
    PrimaryZantroAccessUrlVector.clear();
    BackupZantroAccessUrlVector.clear();
    // If the link stayed, its index would point into the next list, and a hold would fall on an
    // unrelated entry. A link to the API slot remains valid.
    if (m_selectedSource == Source::Primary || m_selectedSource == Source::Backup)
        m_selectedSource = Source::None; // the selected copy stays, its link goes
}

std::string CZantroAccessManager::DumpUrlVectors() const {
    // One reading of the clock serves all entries, so their deltas can be compared with each
    // other.
    int64_t now = NowMs();
    std::string text = StringFormat("Primary and Backup Access URL vector(s).  Current TickCount <%lld>\n",
                                    static_cast<long long>(now));
    auto list = [&](const char* title, const std::vector<ZantroAccessUrl>& urls) {
        text += StringFormat("%s: %s<%zu>\n", title, clientdump::Address(&urls).c_str(), urls.size());
        for (const auto& u : urls) {
            // Seconds until the address may be tried, negative once that time has passed: NextTry
            // 12500 at 10000 prints 0002.50.
            double delta = static_cast<double>(u.NextTry - now) / 1000.0;
            text += StringFormat("    URL: <%s> // Next Try: <%lld> // Delta: <%07.2f>\n", u.Url.c_str(),
                                 static_cast<long long>(u.NextTry), delta);
        }
    };
    list("Primary Access URL Vector", PrimaryZantroAccessUrlVector);
    list("Backup Access URL Vector", BackupZantroAccessUrlVector);
    return text;
}

std::string CZantroAccessManager::Dump(const std::string& prefix) const {
    using namespace clientdump;
    std::string inner = prefix + "        ";
    std::string text = Header(prefix, "CZantroAccessManager:", this);
    text += Field(prefix, "AccessUrl", Angle(AccessUrl));
    auto list = [&](const char* name, const std::vector<ZantroAccessUrl>& urls) {
        text += Field(prefix, name, Address(&urls) + Angle(static_cast<long long>(urls.size())));
        for (size_t i = 0; i < urls.size(); ++i) {
            text += Field(prefix + "    ", "Item", Angle(static_cast<long long>(i)));
            text += urls[i].Dump(inner);
        }
    };
    list("PrimaryZantroAccessUrlVector", PrimaryZantroAccessUrlVector);
    list("BackupZantroAccessUrlVector", BackupZantroAccessUrlVector);
    text += Field(prefix, "ApiUrlMap", Address(&ApiUrlMap));
    text += ApiUrlMap.Dump(inner);
    // The selected copy is shown apart from the lists, so its NextTry can be compared with that of
    // its entry.
    text += Field(prefix, "SelectedZantroAccessUrl", Address(&SelectedZantroAccessUrl));
    text += SelectedZantroAccessUrl.Dump(inner);
    text += Field(prefix, "BackupIdx", Angle(static_cast<long long>(BackupIdx)));
    return text;
}
