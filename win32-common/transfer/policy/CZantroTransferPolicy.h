// The transfer method of one transfer as the server's set-up reply decides it ("Stream",
// "Tarvo-Everything", "Tarvo-Data"), with the RUFT and UDP-test parameters of that reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ruft/TarvoParameters.h"

class CLog;

inline constexpr const char* kTransferMethodStream = "Stream";
inline constexpr const char* kTransferMethodTarvoEverything = "Tarvo-Everything";
inline constexpr const char* kTransferMethodTarvoData = "Tarvo-Data";

// Parameters of the UDP reachability test, from the set-up reply's "UdpTest" element.
class UdpTestParameters {
public:
    // Reads "UdpTest.Timeout" inside "UdpTest"; 0 when absent. The caller owns the result.
    static UdpTestParameters* CreateFromXML(const std::string& reply);
    std::string Dump(const std::string& indent);

    // Seconds; 0 unless the reply gives a value.
    uint32_t UdpTestTimeout = 0;
};

class CZantroTransferPolicy {
public:
    // ModuleName "*", the given method, no parameters.
    explicit CZantroTransferPolicy(const std::string& transferMethod);
    // Takes ownership of both parameter records (either may be null).
    CZantroTransferPolicy(const std::string& moduleName, const std::string& transferMethod,
                          ::TarvoParameters* tarvoParameters, ::UdpTestParameters* udpTestParameters);
    virtual ~CZantroTransferPolicy();
    CZantroTransferPolicy(const CZantroTransferPolicy&) = delete;
    CZantroTransferPolicy& operator=(const CZantroTransferPolicy&) = delete;

    // The policy of a set-up reply for `moduleName` ("UploadThread", "DownloadThread"); the
    // caller owns the result.
    static CZantroTransferPolicy* CreateFromXML(::CLog* logger, const std::string& moduleName,
                                                const std::string& reply);
    // The transfer method a set-up reply gives `moduleName`. The registry value TarvoEnabled
    // (local machine), when not empty, replaces the reply's module list.
    static std::string GetPolicyNameFromXML(::CLog* logger, const std::string& moduleName,
                                            const std::string& reply);

    void SetStream();
    // True for "Tarvo-Everything" and "Tarvo-Data" (exact comparison).
    bool IsTarvo();
    // Installs default RUFT parameters when there are none (the dump shows them).
    std::string Dump(const std::string& indent);
    std::string DumpText();

    // A tvcp lost in the middle of a file is replaced and the file sent again; after the second
    // loss of a transfer its remaining files stream over HTTPS. Counted across the transfer's jobs.
    static constexpr int kLostTvcpLimit = 2;
    // Counts one loss; true once the transfer should stream instead.
    bool NoteLostTvcp() { return ++LostTvcpCount >= kLostTvcpLimit; }
    bool StreamsAfterLostTvcp() const { return LostTvcpCount.load() >= kLostTvcpLimit; }

    std::string ModuleName;
    std::string TransferMethod;
    // Owned; may be null.
    ::TarvoParameters* TarvoParameters = nullptr;
    // Owned; may be null.
    ::UdpTestParameters* UdpTestParameters = nullptr;
    std::atomic<int> LostTvcpCount{0};
};
