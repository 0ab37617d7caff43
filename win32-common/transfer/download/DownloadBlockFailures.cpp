#include "transfer/download/DownloadBlockFailures.h"

#include <map>
#include <mutex>
#include <set>

namespace DownloadBlockFailures {
namespace {

struct Failure {
    std::string blockId;
    std::string reason;
    int images = 0;
};

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

std::map<const TransferJobOwner*, std::vector<Failure>>& Table() {
    static std::map<const TransferJobOwner*, std::vector<Failure>> table;
    return table;
}

std::map<const TransferJobOwner*, std::string>& RefusedReports() {
    static std::map<const TransferJobOwner*, std::string> table;
    return table;
}

std::set<const TransferJobOwner*>& RefusedAddresses() {
    static std::set<const TransferJobOwner*> table;
    return table;
}

std::vector<Failure> FailuresOf(const TransferJobOwner* manager) {
    std::lock_guard guard(Lock());
    auto found = Table().find(manager);
    return found == Table().end() ? std::vector<Failure>() : found->second;
}

std::string Count(int number, const char* one, const char* many) {
    return std::to_string(number) + " " + (number == 1 ? one : many);
}

} // namespace

void Record(const TransferJobOwner* manager, const std::string& blockId, const std::string& reason,
            int images) {
    if (!manager)
        return;
    std::lock_guard guard(Lock());
    Table()[manager].push_back({blockId, reason, images > 0 ? images : 0});
}

std::vector<std::string> Get(const TransferJobOwner* manager) {
    std::vector<std::string> lines;
    for (const Failure& failure : FailuresOf(manager))
        lines.push_back(failure.blockId + ": " + failure.reason);
    return lines;
}

std::string Summary(const TransferJobOwner* manager) {
    const std::vector<Failure> failures = FailuresOf(manager);
    if (failures.empty())
        return {};
    struct Cause {
        std::string reason;
        std::string firstBlock;
        int blocks = 0;
        int images = 0;
    };
    std::vector<Cause> causes;
    for (const Failure& failure : failures) {
        auto same = causes.begin();
        while (same != causes.end() && same->reason != failure.reason)
            ++same;
        if (same == causes.end())
            same = causes.insert(causes.end(), Cause{failure.reason, failure.blockId});
        same->blocks += 1;
        same->images += failure.images;
    }
    std::string text = std::to_string(failures.size()) + " part(s) of the download failed:";
    for (const Cause& cause : causes) {
        std::string count;
        if (cause.blocks > 1)
            count = Count(cause.blocks, "block", "blocks");
        if (cause.images > 0)
            count += (count.empty() ? "" : ", ") + Count(cause.images, "image", "images");
        text += " [";
        if (cause.blocks == 1)
            text += cause.firstBlock + ": ";
        text += cause.reason;
        if (!count.empty())
            text += " (" + count + ")";
        text += "]";
    }
    return text;
}

void NoteReportReply(const TransferJobOwner* manager, const std::string& blockId, int httpResult) {
    if (!manager || (httpResult >= 200 && httpResult <= 299))
        return;
    const std::string answer = httpResult == 0 ? std::string("no answer from the server")
                                               : "HTTP status " + std::to_string(httpResult);
    std::lock_guard guard(Lock());
    RefusedReports().emplace(manager,
                             "the server did not take the report on block " + blockId + " (" + answer + ")");
}

std::string FirstRefusedReport(const TransferJobOwner* manager) {
    std::lock_guard guard(Lock());
    auto found = RefusedReports().find(manager);
    return found == RefusedReports().end() ? std::string() : found->second;
}

void Clear(const TransferJobOwner* manager) {
    std::lock_guard guard(Lock());
    Table().erase(manager);
    RefusedReports().erase(manager);
    RefusedAddresses().erase(manager);
}

void NoteAddressRefused(const TransferJobOwner* manager) {
    if (!manager)
        return;
    std::lock_guard guard(Lock());
    RefusedAddresses().insert(manager);
}

bool AddressRefused(const TransferJobOwner* manager) {
    std::lock_guard guard(Lock());
    return RefusedAddresses().count(manager) != 0;
}

} // namespace DownloadBlockFailures
