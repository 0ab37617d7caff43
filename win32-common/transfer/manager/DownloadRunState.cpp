/*
 * Sets up and takes down what the jobs of one download run share. StopWork and End each act once,
 * guarded by a flag, and End goes through StopWork first, so the records are cleared only after
 * the wait for the jobs. The destructor calls End too.
 */
#include "transfer/manager/DownloadRunState.h"

#include <algorithm>
#include <utility>

#include "transfer/download/BlockReporter.h"
#include "transfer/download/CParseVRKFileAction.h"
#include "transfer/jobs/CActionEvent.h"

int DownloadRunState::Window::Bound() const {
    std::lock_guard guard(m_lock);
    return m_bound ? m_bound->Bound() : 0;
}

int DownloadRunState::Window::Taken() const {
    std::lock_guard guard(m_lock);
    return m_bound ? m_bound->Taken() : 0;
}

int DownloadRunState::Window::MostTaken() const {
    std::lock_guard guard(m_lock);
    return m_bound ? m_bound->MostTaken() : 0;
}

void DownloadRunState::Window::Show(const DownloadRunState* run) {
    std::lock_guard guard(m_lock);
    // Only an address inside `run` is kept, so another run or null must be shown before that run
    // is destroyed.
    m_bound = run ? &run->FetchedBlocks : nullptr;
}

DownloadRunState::DownloadRunState(std::function<void()> waitForJobs)
    : m_waitForJobs(std::move(waitForJobs)) {}

DownloadRunState::~DownloadRunState() {
    End();
}

void DownloadRunState::ReportThrough(CParseVRKFileAction& action, TransferJobOwner* owner,
                                     std::function<bool()> cancelled) {
    // A later call reuses the first reporter, and its `owner` and `cancelled` are ignored.
    if (!m_reporter)
        m_reporter = std::make_shared<BlockReporter>(owner, std::move(cancelled));
    action.Reporter = m_reporter;
    m_reportingAction = &action;
}

void DownloadRunState::PostProcessWith(std::unique_ptr<CActionEvent> action,
                                       std::vector<CActionEvent*>& templates) {
    if (!action)
        return;
    // Replacing m_template deletes the earlier action, so its pointer must leave the list first.
    ForgetTemplate();
    templates.push_back(action.get());
    // The list is reached again in ForgetTemplate, so it must live until End.
    m_templates = &templates;
    m_template = std::move(action);
}

void DownloadRunState::ForgetTemplate() {
    if (!m_template)
        return;
    if (m_templates)
        std::erase(*m_templates, m_template.get());
    // Otherwise StopWork would reset the Reporter of a deleted action.
    if (m_reportingAction == m_template.get())
        m_reportingAction = nullptr;
    m_template.reset();
    m_templates = nullptr;
}

void DownloadRunState::StopWork() {
    if (std::exchange(m_workStopped, true))
        return;
    // Closed before the wait, because a fetch still waiting for a place would hold it up.
    FetchedBlocks.Close();
    if (m_waitForJobs)
        m_waitForJobs();
    // No job holds the reporter any more: once the template lets it go too, its end sends (or, after
    // a cancel, drops) what is still queued and ends its thread.
    if (m_reportingAction)
        std::exchange(m_reportingAction, nullptr)->Reporter.reset();
    m_reporter.reset();
}

void DownloadRunState::End() {
    if (std::exchange(m_ended, true))
        return;
    StopWork();
    DownloadSplitFiles::Forget(SplitFiles);
    DownloadBlockFailures::Forget(Failures);
    KeptBlockFiles.clear();
    ForgetTemplate();
}
