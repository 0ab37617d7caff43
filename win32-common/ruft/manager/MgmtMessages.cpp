/*
 * Builds the control messages for a job's tvcp and, except for START, sends them at once. Each
 * starts from SessionMessage, which fills in version, command and SessionId from the job, and then
 * gets the fields of its own command. Pause and resume form a pair through the rates saved in the
 * job, so a pause has to come before a resume. START is only built and returned, and sending it is
 * left to the caller.
 */
#include "ruft/manager/MgmtMessages.h"

#include "ruft/manager/Job.h"
#include "ruft/manager/MgmtProtocol.h"

namespace Tarvo::RuftManager {

namespace {

// A message of the job's session: its version and SessionId.
std::unique_ptr<MgmtArgs> SessionMessage(const Job& job, int32_t command) {
    const SessionInfo session = job.GetSessionInfo();
    auto args = std::make_unique<MgmtArgs>();
    // Version 1 is kept and anything else becomes 2, so an unset 0 is sent as 2.
    args->version = session.version == 1 ? 1 : 2;
    args->command = command;
    args->Set(MgmtArgs::SessionId, std::to_string(session.session_id));
    return args;
}

int Send(const Job& job, const MgmtArgs& args) {
    return SendMgmtMsg(job.GetSocket(), args);
}

} // namespace

// Only the values whose bit is set in bits are written; the other fields are left out of the
// message.
int SendUpdateMsg(Job& job, int32_t bits, const JobUpdateParams& params) {
    auto args = SessionMessage(job, kMgmtRate);
    if (bits & kControlTargetRate)
        args->Set(MgmtArgs::Rate, std::to_string(params.target_rate));
    if (bits & kControlMinRate)
        args->Set(MgmtArgs::MinRate, std::to_string(params.min_rate));
    if (bits & kControlPolicy) {
        // Policy 0 gives Fixed with priority 1, 1 gives Adaptive with 1, 2 gives Adaptive with 2,
        // and 3 gives Trickle with 2.
        args->Set(MgmtArgs::Adaptive, params.policy == 0   ? "Fixed"
                                      : params.policy == 3 ? "Trickle"
                                                           : "Adaptive");
        args->Set(MgmtArgs::Priority, params.policy == 0 || params.policy == 1 ? "1" : "2");
    }
    return Send(job, *args);
}

int SendPauseMsg(Job& job) {
    const SessionInfo session = job.GetSessionInfo();
    job.SaveRates(session.target_rate, session.min_rate);
    auto args = SessionMessage(job, kMgmtRate);
    args->Set(MgmtArgs::Rate, "0");
    args->Set(MgmtArgs::MinRate, "0");
    // Policy and priority are repeated from the session, so only the rates differ.
    args->Set(MgmtArgs::Adaptive, session.policy);
    args->Set(MgmtArgs::Priority, session.priority);
    return Send(job, *args);
}

int SendResumeMsg(Job& job) {
    const SessionInfo session = job.GetSessionInfo();
    auto args = SessionMessage(job, kMgmtRate);
    args->Set(MgmtArgs::Rate, std::to_string(job.GetSavedRate()));
    args->Set(MgmtArgs::MinRate, std::to_string(job.GetSavedMinRate()));
    args->Set(MgmtArgs::Adaptive, session.policy);
    args->Set(MgmtArgs::Priority, session.priority);
    return Send(job, *args);
}

int SendCancelMsg(Job& job) {
    return Send(job, *SessionMessage(job, kMgmtCancel));
}

std::unique_ptr<MgmtArgs> BuildStartMsg(const Job& job, const std::string& source,
                                        const std::string& destination, uint64_t firstByte,
                                        uint64_t lastByte) {
    // A line break would end the value and let the rest of the path write fields of its own.
    for (const std::string* path : {&source, &destination})
        if (path->size() > kMgmtMaxValue ||
            path->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return nullptr;
    auto args = SessionMessage(job, kMgmtStart);
    args->Set(MgmtArgs::Source, source);
    args->Set(MgmtArgs::Destination, destination);
    // Two zeros mean no range, and the field is left out. A first byte of 0 with a last byte of 99
    // gives "0:99".
    if (firstByte != 0 || lastByte != 0)
        args->Set(MgmtArgs::FileBytes, std::to_string(firstByte) + ":" + std::to_string(lastByte));
    return args;
}

int SendDoneMsg(Job& job) {
    return Send(job, *SessionMessage(job, kMgmtDone));
}

int SendDoneLingerMsg(Job& job) {
    auto args = SessionMessage(job, kMgmtDone);
    args->Set(MgmtArgs::Operation, "Linger");
    return Send(job, *args);
}

int SendPasswordRsp(Job& job) {
    auto args = SessionMessage(job, kMgmtQueryRsp);
    args->Set(MgmtArgs::Password, job.GetRemotePassword());
    return Send(job, *args);
}

} // namespace Tarvo::RuftManager
