// The state of one download run (DownloadRun, which owns it): what the run's jobs share while it
// goes on. The run makes a new one at its start and ends it at its end (on every way out), so nothing of
// one run is left to the next and nothing works on for a run that has ended:
// - the window of fetched blocks waiting for their verdicts,
// - the reporter that sends the blocks' reports,
// - the record of the files that came in parts,
// - the blocks that failed,
// - the files blocks are kept in for a resume,
// - the template action each block's post-processing copies.
// Its end waits, through the manager's queues, until no job of the run runs or waits any more: the
// jobs hold places of the window, post to the reporter and write to the records, so none of them
// is let go while a job could still reach it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/jobs/ReadyBlockBound.h"

class BlockReporter;
class CActionEvent;
class CParseVRKFileAction;
class TransferJobOwner;

class DownloadRunState {
public:
    // The fetched-block window of the manager's download as any thread may read it: the window of
    // the run going on, or of the last run as it ended (nothing before the first run).
    class Window {
    public:
        int Bound() const;
        int Taken() const;
        int MostTaken() const;
        // Shows the window of `run` from now on (none: nothing).
        void Show(const DownloadRunState* run);

    private:
        mutable std::mutex m_lock;
        const ReadyBlockBound* m_bound = nullptr;
    };

    // `waitForJobs` returns once no job of the run runs or waits any more.
    explicit DownloadRunState(std::function<void()> waitForJobs);
    // Ends the run (End) if that was not done.
    ~DownloadRunState();
    DownloadRunState(const DownloadRunState&) = delete;
    DownloadRunState& operator=(const DownloadRunState&) = delete;

    // Download blocks fetched, or being fetched, whose verdict is not in yet: a block's fetch waits
    // for a place, and the block keeps it until it was unpacked, failed, or fetched again. Opened by
    // the run for its fetches and unpackers.
    ReadyBlockBound FetchedBlocks;
    // Every fetched block has its verdict (each place was given back).
    bool AllVerdictsIn() const { return FetchedBlocks.Taken() == 0; }
    // The run's failed blocks and split files (DownloadBlockFailures, DownloadSplitFiles), written
    // by the jobs through their owner.
    DownloadBlockFailures::State Failures;
    DownloadSplitFiles::State SplitFiles;
    // The files the run's blocks are kept in so that an interrupted run resumes from them (blocks the
    // server marks "keepFile"): removed once the run has delivered the transfer. The run's own
    // thread only.
    std::set<std::string> KeptBlockFiles;

    // Gives `action` (the template the blocks' unpacking copies) a reporter of the run's: the
    // template and its copies send their reports through it until the run's work ends. The reporter
    // notes refused reports for `owner` and drops what is queued once `cancelled` holds.
    void ReportThrough(CParseVRKFileAction& action, TransferJobOwner* owner, std::function<bool()> cancelled);
    // Makes `action` the run's post-processing template (unpacking each block, or storing it to a
    // PACS): it stands in `templates`, the owner's list the jobs copy their actions from, while the
    // run goes on, and is taken out of the list and deleted at the run's end. A later run of the
    // same manager lists its own template alone, so each block's output is done once.
    void PostProcessWith(std::unique_ptr<CActionEvent> action, std::vector<CActionEvent*>& templates);

    // Ends the run's work: the window closes (a fetch waiting for a place gives up), the run waits
    // until none of its jobs runs or waits, and the reporter ends, having sent every report posted
    // (or dropped them after a cancel). The records stay to be read. Does nothing the second time.
    void StopWork();
    // StopWork, then the records are forgotten: the split files (the temporary files of those not
    // placed are removed), the failures and the kept files; the template action leaves the owner's
    // list and goes. Only the window's figures stay. Does nothing the second time.
    void End();

private:
    std::function<void()> m_waitForJobs;
    bool m_workStopped = false;
    bool m_ended = false;
    // The template action that holds the reporter, so that the run takes it back at its end.
    CParseVRKFileAction* m_reportingAction = nullptr;
    std::shared_ptr<BlockReporter> m_reporter;
    // Takes the template out of its list and deletes it.
    void ForgetTemplate();
    // The run's post-processing template and the list it stands in.
    std::unique_ptr<CActionEvent> m_template;
    std::vector<CActionEvent*>* m_templates = nullptr;
};
