// The messages the manager sends to a job's tvcp. Each builder but BuildStartMsg sends on the
// job's management socket and returns SendMgmtMsg's result.
#pragma once

#include "ruft/manager/Manager.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Tarvo::RuftManager {

class Job;
struct MgmtArgs;

int SendUpdateMsg(Job& job, int32_t bits, const JobUpdateParams& params);
// Saves the session's rates in the job, then sends rate 0.
int SendPauseMsg(Job& job);
// Sends the rates saved by the last pause.
int SendResumeMsg(Job& job);
int SendCancelMsg(Job& job);
// The START for one more pair; null when a path cannot travel in a message.
std::unique_ptr<MgmtArgs> BuildStartMsg(const Job& job, const std::string& source,
                                        const std::string& destination, uint64_t firstByte,
                                        uint64_t lastByte);
int SendDoneMsg(Job& job);
int SendDoneLingerMsg(Job& job);
int SendPasswordRsp(Job& job);

} // namespace Tarvo::RuftManager
