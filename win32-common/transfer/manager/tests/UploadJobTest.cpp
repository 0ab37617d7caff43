// The two upload jobs keep the fields every upload job has once, in CUploadJob: a value set through
// one level is the value every level reads and dumps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transfer/manager/CCompressionJob.h"
#include "transfer/manager/CTransferJob.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

template <typename Job> void ExpectOneCopyOfEachField(Job& job) {
    CUploadJob& base = job;
    base.SetSourceFile("/scratch/T1-block-3.dat");
    base.SetJobIndex(7);
    EXPECT_EQ(job.SourceFile, "/scratch/T1-block-3.dat");
    EXPECT_EQ(job.GetJobIndex(), 7);
    job.JobIndex = 8;
    EXPECT_EQ(base.JobIndex, 8);
    // The upload job's section and the job's own both show the value.
    const std::string dump = job.Dump("");
    EXPECT_EQ(Count(dump, "= </scratch/T1-block-3.dat>"), 2u) << dump;
    EXPECT_EQ(Count(dump, "= <8>"), 2u) << dump;
}

TEST(UploadJobFields, CompressionJobKeepsOneCopy) {
    CCompressionJob job(nullptr);
    ExpectOneCopyOfEachField(job);
}

TEST(UploadJobFields, TransferJobKeepsOneCopyAndResetClearsIt) {
    CTransferJob job(nullptr);
    ExpectOneCopyOfEachField(job);
    job.SetTrackingId("T1");
    job.SetApiKey("secret");
    EXPECT_EQ(job.GetTrackingId(), "T1");
    EXPECT_EQ(Count(job.Dump(""), "= <****>"), 2u);
    job.Reset();
    EXPECT_EQ(job.GetSourceFile(), "");
    EXPECT_EQ(job.GetTrackingId(), "");
    EXPECT_EQ(job.GetApiKey(), "");
}

} // namespace
