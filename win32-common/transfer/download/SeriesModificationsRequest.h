// The server's changes to the images of one block (the request DLSeriesModifications), asked for
// until the server answers it. The changes may be the patient's identity, so only an answer the
// server gave counts: a passing fault (no answer, a dropped connection, a server error, 408, 425,
// 429) is asked again after a wait that grows by 5 s up to 3 minutes, shown on the progress line
// as the block list's retries are, until the server answers or the transfer is stopped; any other
// status is a refusal that fails the block, naming the request. A successful answer with an empty
// body means "no changes".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "DovrelBase/cpp/Outcome.h"
#include "platform/win/Window.h"
#include "transfer/download/BlockReporter.h"

class CLog;

class SeriesModificationsRequest {
public:
    static constexpr const char* kPath = "/Dovrel/API/Transfer/DLSeriesModifications";

    // One try of the request: its HTTP status (0 for none) and body.
    using Attempt = std::function<BlockReporter::Reply()>;

    struct Answer {
        // Success, or the refusal in words naming the request.
        Outcome outcome;
        // The modification XML of a successful answer ("" for no changes).
        std::string changes;
        // The transfer was stopped before the server answered: neither a success nor a refusal.
        bool stopped = false;
    };

    // `progressWindow` gets each retry (MSGB_TRANSFER_SETUP_RETRY: its cause and wait); `stopped`
    // is asked between short waits; `secrets` (the transfer code, the access code) never show in
    // the server's words.
    SeriesModificationsRequest(::CLog* log, platform::HWND progressWindow, std::function<bool()> stopped,
                               std::vector<std::string> secrets);

    // The query of the request for the block.
    static std::string Query(const std::string& transferCode, const std::string& blockId);
    // A reply another try may change.
    static bool MayBeAskedAgain(int httpResult);

    // Takes the reply of the first try, `first`, and asks again with `again` while the fault passes.
    Answer Take(BlockReporter::Reply first, const Attempt& again);

private:
    std::string Refusal(const BlockReporter::Reply& reply) const;

    ::CLog* m_log;
    platform::HWND m_progressWindow;
    std::function<bool()> m_stopped;
    std::vector<std::string> m_secrets;
};
