// The worker thread of one download: turns the dialog's VrkDownloadStruct into a configured
// transfer manager, sets the transfer up with the server, keeps the transfers-in-progress list
// current and lets the manager run the whole download. It reaches its dialog only by synchronous
// window messages; every progress message of the download itself comes from the manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class BaseSettings;
class CLog;
class CZantroConnectMgr;
struct VrkDownloadStruct;

class DownloadThread {
public:
    // Results of Execute.
    static constexpr uint32_t kFinished = 0;
    static constexpr uint32_t kStoppedEarly = 1;

    // The longest server address the thread accepts.
    static constexpr size_t kMaxApiUrlLength = 511;

    // The thread procedure; its parameter is the dialog's VrkDownloadStruct (may be null). 0
    // after a normal run (also for a null record), 1 when the run stopped early or failed. No
    // exception leaves it.
    static uint32_t Execute(void* parameter);

    // The thread's process-wide logger, category "DownloadThread", made on first use.
    static CLog* GetLogger();
    static void DeleteLogger();

    // The server's address: "https://HOST" on port 443; "http://HOST:PORT" on any other port only
    // when non-https connections are allowed. Empty when refused: another port without that
    // permission, an empty host, a host starting with "-" (an option, never a host) or holding
    // blanks, '/', '@' or control characters, or an address longer than kMaxApiUrlLength.
    static std::string GetApiUrl(const std::string& host, int32_t port, bool allowNonHttps);
    // The box's text for a server address GetApiUrl refuses, naming its host and port.
    static std::string RefusedAddressText(const std::string& host, int32_t port);

    // A server port as every command line and transfer file gives it: decimal digits only, 1 to
    // 65535. False for anything else (a sign, blanks, more digits than a port has).
    static bool ParsePort(const std::string& text, int32_t& port);

    // "CODE USER" cut at its first blank. False when there is no blank (the whole text is then
    // the tracking id and the user name is empty).
    static bool SplitTransferCode(const std::string& text, std::string& trackingId, std::string& userName);

    // The private scratch folder of a transfer (BaseSettings::GetScratchDir); when it cannot be
    // made the user is told which folder and why, in a box with `caption`, and the result is
    // empty.
    static std::string ScratchFolderOrReport(BaseSettings& settings, const char* caption);

    // The in-progress list entry of a download: "HOST PORT CODE USER,Download".
    static std::string InExeEntry(const std::string& host, int32_t port, const std::string& trackingId,
                                  const std::string& userName);

    // Runs in place of the manager's download run while set (tests); an empty function restores
    // the real run.
    using DownloadRunForTests = std::function<void(CZantroConnectMgr& manager)>;
    static void SetDownloadRunForTests(DownloadRunForTests run);

    // The download code kept in an in-progress entry: the text after its second comma (empty
    // when it has none).
    static std::string DownloadCodeFromInExe(const std::string& entry);
};
