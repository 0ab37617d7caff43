// What makes two runs of the agent one transfer, named so that nobody learns a secret from it.
//
// A transfer the server names by its code (a download, the upload of a finder's transfer file) is
// that code: every scratch file of it is named after the code alone, whatever server or user runs
// it. An upload set up afresh from a tracking file (the server gives it its code only at set-up)
// is that tracking file. The key is a SHA-256 of this, in hexadecimal: it may name a lock that
// every process can list, and it is recorded in the tracking files the finder writes for the
// transfer, so that its completion finds the tracking files of earlier, killed runs.
#pragma once

#include <optional>
#include <string>
#include <utility>

class CLog;
class CUAProcess;

class TransferIdentity {
public:
    // A transfer of code `code`; `what` ("download", "upload") and `server` only name it in
    // messages, which show the code masked.
    static TransferIdentity OfCode(const std::string& code, const std::string& what,
                                   const std::string& server);
    // An upload that is set up afresh from the tracking file at `path`; none when there is no such
    // file.
    static std::optional<TransferIdentity> OfTrackingFile(const std::string& path);

    // 64 hexadecimal digits.
    const std::string& Key() const { return m_key; }
    // How the user is told which transfer it is ("the download **** from HOST"); no secret.
    const std::string& Description() const { return m_description; }

    // Notes the transfer in a tracking file's process record (by its key, never its code).
    void RecordIn(CUAProcess& process) const;
    bool IsRecordedIn(const CUAProcess& process) const;
    // Deletes every tracking file of this transfer in `folder`: the user's own plain files named as
    // the finder and the control name them ("<number>.dat") whose process record notes this
    // transfer. Files that cannot be read, and those of other transfers, stay. The number deleted.
    int RemoveTrackingFiles(const std::string& folder, CLog* logger) const;

    // True for a file name the finder and the control give a tracking file: "<number>.dat", the
    // number (a tick count) possibly negative.
    static bool IsTrackingFileName(const std::string& fileName);

    // The process record's variable that holds the key.
    static constexpr const char* kRecordVariable = "agent.TransferKey";

private:
    TransferIdentity(std::string key, std::string description)
        : m_key(std::move(key)), m_description(std::move(description)) {}
    std::string m_key;
    std::string m_description;
};
