/*
 * Keeps what went wrong in a download in a State that the transfer's owner holds, and turns it
 * into text for logs and reports. The functions reach the State through StateOf; without an owner
 * or a State, writers do nothing and readers return an empty result or false. Reads and changes
 * happen under the State's lock, so jobs on several threads can share it. Get and Summary work on
 * a copy from FailuresOf and build their text after the lock is released.
 */
#include "transfer/download/DownloadBlockFailures.h"

#include "transfer/jobs/TransferJobOwner.h"

namespace DownloadBlockFailures {
namespace {

using Failure = State::Failure;

State* StateOf(const TransferJobOwner* manager) {
    return manager ? manager->BlockFailureState() : nullptr;
}

std::vector<Failure> FailuresOf(const TransferJobOwner* manager) {
    State* state = StateOf(manager);
    if (!state)
        return {};
    std::lock_guard guard(state->lock);
    return state->failures;
}

std::string Count(int number, const char* one, const char* many) {
    return std::to_string(number) + " " + (number == 1 ? one : many);
}

} // namespace

void Record(const TransferJobOwner* manager, const std::string& blockId, const std::string& reason,
            int images, bool block) {
    State* state = StateOf(manager);
    if (!state)
        return;
    std::lock_guard guard(state->lock);
    // A negative image count becomes 0, so it cannot lower the sum in Summary.
    state->failures.push_back({blockId, reason, images > 0 ? images : 0, block});
}

void RecordUnlessRecorded(const TransferJobOwner* manager, const std::string& blockId,
                          const std::string& reason) {
    State* state = StateOf(manager);
    if (!state)
        return;
    std::lock_guard guard(state->lock);
    // Search and insertion share one lock, so two threads cannot both add the same block. An entry
    // that is no block does not count as a match, even with the same ID.
    for (const Failure& failure : state->failures)
        if (failure.block && failure.blockId == blockId)
            return;
    state->failures.push_back({blockId, reason, 0, true});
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
        int records = 0;
        int blocks = 0;
        int images = 0;
    };
    std::vector<Cause> causes;
    for (const Failure& failure : failures) {
        auto same = causes.begin();
        while (same != causes.end() && same->reason != failure.reason)
            ++same;
        // Inserting may move the vector's storage, so the iterator is taken anew from insert. The
        // counters of a new cause start at 0.
        if (same == causes.end())
            same = causes.insert(causes.end(), Cause{failure.reason, failure.blockId});
        same->records += 1;
        same->blocks += failure.block ? 1 : 0;
        same->images += failure.images;
    }
    // Counts the records, not the distinct reasons. B1 and B2 failing with "timeout" and 3 images
    // each give "2 part(s) of the download failed: [timeout (2 blocks, 6 images)]".
    std::string text = std::to_string(failures.size()) + " part(s) of the download failed:";
    for (const Cause& cause : causes) {
        std::string count;
        // A single block gets no count; when it is the only record of its cause, it is named
        // instead.
        if (cause.blocks > 1)
            count = Count(cause.blocks, "block", "blocks");
        if (cause.images > 0)
            count += (count.empty() ? "" : ", ") + Count(cause.images, "image", "images");
        text += " [";
        if (cause.records == 1)
            text += cause.firstBlock + ": ";
        text += cause.reason;
        if (!count.empty())
            text += " (" + count + ")";
        text += "]";
    }
    return text;
}

void NoteReportReply(const TransferJobOwner* manager, const std::string& blockId, int httpResult) {
    State* state = StateOf(manager);
    if (!state || (httpResult >= 200 && httpResult <= 299))
        return;
    const std::string answer = httpResult == 0 ? std::string("no answer from the server")
                                               : "HTTP status " + std::to_string(httpResult);
    std::lock_guard guard(state->lock);
    // Later refusals are dropped, so the text keeps naming the first one.
    if (state->refusedReport.empty())
        state->refusedReport = "the server did not take the report on block " + blockId + " (" + answer + ")";
}

std::string FirstRefusedReport(const TransferJobOwner* manager) {
    State* state = StateOf(manager);
    if (!state)
        return {};
    std::lock_guard guard(state->lock);
    return state->refusedReport;
}

void Clear(const TransferJobOwner* manager) {
    if (State* state = StateOf(manager))
        Forget(*state);
}

void Forget(State& state) {
    // All three values are reset under one lock, so no reader sees a half-cleared record.
    std::lock_guard guard(state.lock);
    state.failures.clear();
    state.refusedReport.clear();
    state.addressRefused = false;
}

void NoteAddressRefused(const TransferJobOwner* manager) {
    State* state = StateOf(manager);
    if (!state)
        return;
    std::lock_guard guard(state->lock);
    state->addressRefused = true;
}

bool AddressRefused(const TransferJobOwner* manager) {
    State* state = StateOf(manager);
    if (!state)
        return false;
    std::lock_guard guard(state->lock);
    return state->addressRefused;
}

} // namespace DownloadBlockFailures
