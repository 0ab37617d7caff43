// The DICOM peers of one download that did not answer: a connect, an association request, a
// C-STORE request or the release of an association that ran out its time-out (a peer that answered
// with a failure, or aborted, did answer). The download's store jobs share the record, so that once
// a PACS has not answered, the others neither wait for it again nor wait for their turn to ask it:
// each fails at once, as the first did.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

class UnansweringPeers {
public:
    // How the first job to the peer failed.
    struct Failure {
        int code = 0;
        std::string errorMessage;
        // What the peer did, in words ("did not answer within 30 s").
        std::string words;
    };

    // The peer's name as the record keeps it: "HOST:PORT".
    static std::string PeerOf(const std::string& host, int port);

    // Notes that `peer` did not answer (the first failure is kept).
    void Note(const std::string& peer, const Failure& failure);
    // The failure noted for `peer`, if any.
    std::optional<Failure> Find(const std::string& peer) const;

private:
    mutable std::mutex m_lock;
    std::map<std::string, Failure> m_peers;
};
