// How a job starts its tvcp: the argument vector and environment built from the transfer order,
// and the process start.
#include "ruft/manager/Job.h"

#include "platform/core/Win32Error.h"
#include "platform/process/Process.h"
#include "platform/tarvo/Log.h"
#include "ruft/manager/Environment.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/manager/TraceScope.h"

#include <signal.h>

#include <algorithm>
#include <sstream>

namespace Tarvo::RuftManager {

namespace {

constexpr uint32_t kLargestXOption = 1440;

bool HasControlCharacter(const std::string& text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative and count as below 0x20.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Option and value become two separate arguments, as in "-Z", "1200".
void AddNumberOption(std::vector<std::string>& arguments, const char* option, uint64_t value) {
    arguments.emplace_back(option);
    arguments.push_back(std::to_string(value));
}

// An unknown policy gives null, and BuildCmd then leaves the option out instead of failing the
// order.
const char* PolicyOption(int32_t policy) {
    switch (policy) {
    case 0:
        return "--policy=fixed";
    case 1:
        return "--policy=high";
    case 2:
        return "--policy=fair";
    case 3:
        return "--policy=low";
    default:
        return nullptr;
    }
}

void AddOverwriteOption(std::vector<std::string>& arguments, int32_t overwrite) {
    switch (overwrite) {
    case 1:
        arguments.emplace_back("--overwrite=never");
        break;
    case 2:
        arguments.emplace_back("--overwrite=always");
        break;
    case 3:
        arguments.emplace_back("--overwrite=diff");
        break;
    case 4:
        arguments.emplace_back("--overwrite=older");
        break;
    case 5:
        arguments.emplace_back("-o");
        arguments.emplace_back("Overwrite=diff,Overwrite=older");
        break;
    default:
        break;
    }
}

// Values from the server reach tvcp as arguments of their own; a control character in one has no
// business there, and a last argument that starts with "-" would be read as an option.
void CheckArguments(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        if (HasControlCharacter(argument))
            throw ValidationException("Refusing a control character in the transfer order");
    // Only the last argument is tested, because the options before it rightly start with "-". The
    // size check keeps a lone program path out of the test.
    if (arguments.size() > 1 && !arguments.back().empty() && arguments.back().front() == '-')
        throw ValidationException("Refusing a destination that starts with '-'");
}

} // namespace

// Meant for reading in the log: quotes inside an argument are not escaped, so the line need not
// split back into the same arguments. For example, "-q", "a b" and an empty argument give -q "a b"
// "".
std::string TvcpCommand::Text() const {
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty())
            text += ' ';
        const bool quote = argument.empty() || argument.find_first_of(" \t\"") != std::string::npos;
        text += quote ? "\"" + argument + "\"" : argument;
    }
    return text;
}

// Turns the order into a command: fixed options first, then those the parameters ask for, the list
// file, the extra words and last the destination. It is not a pure function: it caps X_option in
// the job's own parameters and writes a new list file when the source has paths.
TvcpCommand Job::BuildCmd(uint16_t port, int32_t debugLevel) {
    TraceScope trace("BuildCmd");
    XferParams& p = *m_parameters;
    std::vector<std::string> a;
    // An empty string holds the program's place when tvcp is not found; BeginXfer refuses such a
    // command.
    a.push_back(Environment::GetRuft2TvcpPath().value_or(std::string()));
    a.push_back("-M" + std::to_string(port));
    a.emplace_back("-q");
    a.push_back("-m" + std::to_string(p.min_rate));
    a.push_back("-l" + std::to_string(p.target_rate));
    a.push_back("-P" + std::to_string(p.tcp_port));
    a.push_back("-O" + std::to_string(p.udp_port));
    a.push_back("-u" + m_jobId);
    if (!p.src_base.empty())
        a.push_back("--src-base=" + p.src_base);
    if (p.preserve_uid)
        a.emplace_back("--preserve-file-owner-uid");
    if (p.preserve_gid)
        a.emplace_back("--preserve-file-owner-gid");
    if (p.p_flag)
        a.emplace_back("-p");
    if (p.keepalive)
        a.emplace_back("--keepalive");
    if (p.precalculate_job_size)
        a.emplace_back("--precalculate-job-size");
    if (p.encryption == 0)
        a.emplace_back("-T");
    if (const char* policy = PolicyOption(p.policy))
        a.emplace_back(policy);
    if (p.d_flag)
        a.emplace_back("-d");
    // A value outside 0 to 3, such as -1, leaves the option out.
    if (p.k_option >= 0 && p.k_option <= 3)
        a.push_back("-k" + std::to_string(p.k_option));
    if (p.w_flag) {
        a.emplace_back("-w");
        a.emplace_back("f");
    }
    if (p.Z_option != 0)
        AddNumberOption(a, "-Z", p.Z_option);
    if (p.X_option != 0) {
        // The cap is stored back into the job's parameters, so an order with 9000 is passed as
        // 1440 and stays 1440.
        p.X_option = std::min(p.X_option, kLargestXOption);
        AddNumberOption(a, "-X", p.X_option);
    }
    if (p.write_block_size != 0)
        AddNumberOption(a, "-G", p.write_block_size);
    if (p.read_block_size != 0)
        AddNumberOption(a, "-g", p.read_block_size);
    // The level becomes that many letters: 3 gives "-DDD", while 0 or less gives no option.
    if (debugLevel > 0)
        a.push_back("-" + std::string(static_cast<size_t>(debugLevel), 'D'));
    // The mode is seen from this machine: a remote source means receiving. The host and user below
    // come from the same side.
    a.emplace_back(m_source->IsRemote() ? "--mode=recv" : "--mode=send");
    const LocationImpl& remote = m_source->IsRemote() ? *m_source : *m_destination;
    a.push_back("--host=" + remote.GetHost());
    a.push_back("--user=" + remote.GetUser());
    AddRemoteOptions(a);
    if (p.skip_special_files)
        a.emplace_back("--skip-special-files");
    if (p.remove_after_transfer)
        a.emplace_back("--remove-after-transfer");
    if (p.remove_empty_directories)
        a.emplace_back("--remove-empty-directories");
    AddOverwriteOption(a, p.overwrite);
    if (p.file_manifest == 1) {
        a.emplace_back("--file-manifest=text");
        if (!p.file_manifest_path.empty())
            a.push_back("--file-manifest-path=" + p.file_manifest_path);
    } else if (p.file_manifest == 2) {
        a.emplace_back("--file-manifest=none");
    }
    if (p.retry_timeout != 0)
        AddNumberOption(a, "--retry-timeout", p.retry_timeout);
    for (const std::string& pattern : p.E_option_patterns) {
        a.emplace_back("-E");
        a.push_back(pattern);
    }
    if (!p.L_option_path.empty()) {
        a.emplace_back("-L");
        a.push_back(p.L_option_path);
    }
    if (!p.R_option_path.empty()) {
        a.emplace_back("-R");
        a.push_back(p.R_option_path);
    }
    // The file is on disk from here on. Should a later step throw, its name is already kept in the
    // source, and the job's destructor removes it.
    const std::string listArgument = m_source->GetListArg();
    if (!listArgument.empty())
        a.push_back(listArgument);
    // Splits at blanks only and knows no quotes: a quoted "b c" arrives as two words, each with
    // one quote mark.
    std::istringstream extra(m_extraCommandText);
    for (std::string word; extra >> word;)
        a.push_back(word);
    // destination_root takes precedence over the destination's first path. This has to stay the
    // last argument, because CheckArguments tests only that one for a leading "-".
    a.push_back(!p.destination_root.empty() ? p.destination_root : m_destination->GetFirstPath());
    CheckArguments(a);
    return TvcpCommand{std::move(a), BuildEnvironment()};
}

// Adds nothing when both sides are local. The passphrase itself never goes on the command line:
// here it only switches encryption on for sending or decryption for receiving, and
// BuildEnvironment carries the text.
void Job::AddRemoteOptions(std::vector<std::string>& arguments) const {
    const bool sourceRemote = m_source->IsRemote();
    if (!sourceRemote && !m_destination->IsRemote())
        return;
    const LocationImpl& remote = sourceRemote ? *m_source : *m_destination;
    if (!m_parameters->file_passphrase.empty())
        arguments.emplace_back(sourceRemote ? "--file-crypt=decrypt" : "--file-crypt=encrypt");
    if (!remote.GetKeyFile().empty()) {
        arguments.emplace_back("-i");
        arguments.push_back(remote.GetKeyFile());
    }
    if (remote.IsRemoteIPv6())
        arguments.emplace_back("-6");
}

// Passes the secrets outside the argument vector, which BeginXfer writes to the log. An empty
// value leaves its variable out altogether.
std::vector<std::string> Job::BuildEnvironment() const {
    std::vector<std::string> environment;
    const std::pair<const char*, std::string> entries[] = {
        {"TARVO_SCP_PASS=", GetRemotePassword()},
        {"TARVO_SCP_COOKIE=", m_parameters->cookie},
        {"TARVO_SCP_TOKEN=", m_parameters->token},
        {"TARVO_SCP_FILEPASS=", m_parameters->file_passphrase},
    };
    for (const auto& [name, value] : entries) {
        if (value.empty())
            continue;
        // Environment entries end at their first NUL, so tvcp would get a shortened password or
        // token without notice.
        if (value.find('\0') != std::string::npos)
            throw ValidationException("Refusing a NUL byte in tvcp's environment");
        environment.push_back(name + value);
    }
    return environment;
}

int Job::BeginXfer(const TvcpCommand& command) {
    TraceScope trace("BeginXfer");
    platform::tarvo::as_log("RUFT Manager: executing: %s", command.Text().c_str());
    platform::ProcessOptions options;
    options.arguments = command.arguments;
    options.environment = command.environment;
    std::string error;
    // A failed start leaves m_process null, and EndProcess and TerminateProcess then have nothing
    // to do.
    m_process = command.arguments.empty() || command.arguments.front().empty()
                    ? nullptr
                    : platform::Process::Start(options, &error);
    if (m_process) {
        m_startResult = 0;
        return 0;
    }
    const uint32_t lastError = platform::GetLastError();
    // A failure must not be returned as 0, which means started, so a missing error number is
    // replaced by "file not found".
    m_startResult =
        lastError != 0 ? static_cast<int32_t>(lastError) : static_cast<int32_t>(platform::kErrorFileNotFound);
    platform::tarvo::as_err("RUFT Manager: as_process_spawn: can't create tvcp process, rc=%d errno=%d", -1,
                            m_startResult);
    return m_startResult;
}

int Job::PrepareCommand(uint16_t port, int32_t debugLevel) {
    // The command is built completely first, so an exception from BuildCmd leaves no process
    // started.
    return BeginXfer(BuildCmd(port, debugLevel));
}

void Job::EndProcess(std::chrono::milliseconds grace) {
    if (!m_process || m_process->HasEnded())
        return;
    if (m_process->Wait(static_cast<uint32_t>(grace.count())))
        return;
    m_process->Signal(SIGTERM);
    if (m_process->Wait(500))
        return;
    m_process->Signal(SIGKILL);
    m_process->Wait();
}

void Job::TerminateProcess() {
    // Signals only a process that has not ended, because the system may give a finished process's
    // number to another one.
    if (m_process && !m_process->HasEnded())
        m_process->Signal(SIGTERM);
}

} // namespace Tarvo::RuftManager
