// A stand-in for the transfer manager with just what the job framework asks of it, so that the
// framework's manager-facing operations can be tested before and apart from the real manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CMThreadedJobQ.h"

class CZantroConnectMgr {
public:
    explicit CZantroConnectMgr(const std::string&) {}
    ~CZantroConnectMgr() {
        delete PostProcessingCMThreadedJobQ;
        for (auto it = PostProcessingCActionEventVector->rbegin();
             it != PostProcessingCActionEventVector->rend(); ++it)
            delete *it;
        delete PostProcessingCActionEventVector;
    }
    void SetRunning(const std::string&) { IsRunning = false; }
    void LogPassStatistics(const std::string& step, int pass) {
        PassSteps.push_back(step);
        LastPass = pass;
    }

    bool ModerateLoggingEnabled = true;
    bool DetailedLoggingEnabled = true;
    bool IsRunning = true;
    CMThreadedJobQ* PostProcessingCMThreadedJobQ = nullptr;
    std::vector<CActionEvent*>* PostProcessingCActionEventVector = new std::vector<CActionEvent*>();

    std::vector<std::string> PassSteps;
    int LastPass = -1;
};
