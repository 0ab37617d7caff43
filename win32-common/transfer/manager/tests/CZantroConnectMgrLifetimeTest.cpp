// The manager's end while its jobs still run: a download block fetched after a cancel hands its
// block on and logs the counts of every queue while the manager is being deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "transfer/jobs/CJob.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"

namespace {

class BodyJob : public CJob {
public:
    explicit BodyJob(std::function<void()> body) : m_body(std::move(body)) {}
    void Execute() override { m_body(); }
    std::string GetJobType() override { return "BodyJob"; }
    std::string GetLogCategory() override { return "ManagerLifetimeTest"; }

private:
    std::function<void()> m_body;
};

} // namespace

// A job on the "Transfer" queue that outlasts the shutdown of the "Compression" queue still finds
// every queue in place, and reads their counts, until it ends.
TEST(CZantroConnectMgrLifetime, EveryQueueOutlivesTheJobsStillRunning) {
    auto manager = std::make_unique<CZantroConnectMgr>("INFO");
    CZantroConnectMgr* const owner = manager.get();
    std::atomic<bool> started{false};
    std::atomic<bool> sawAQueueGone{false};
    auto job = std::make_unique<BodyJob>([&] {
        started = true;
        // Runs on until the manager's end has come to this job's own queue, after the queue that
        // feeds it.
        while (owner->TransferCMThreadedJobQ->ObserverActive)
            std::this_thread::yield();
        sawAQueueGone = !owner->CompressionCMThreadedJobQ || !owner->PostProcessingCMThreadedJobQ;
        owner->LogPassStatistics("a job still running while the manager goes", 0);
    });
    job->AutoDeleteFlag = 0;
    owner->PostProcessingCMThreadedJobQ = new CMThreadedJobQ("PostProcessing");
    owner->TransferCMThreadedJobQ->AddJob(job.get());
    while (!started)
        std::this_thread::yield();
    manager.reset();
    EXPECT_FALSE(sawAQueueGone);
    EXPECT_EQ(job->Completed, 1);
}
