#include "DovrelBase/cpp/AgentExitAdvice.h"

namespace {

// A transfer file is deleted once the agent has read it: a run that started from one is started
// again from a new one.
constexpr const char* kNewTransferFile =
    "a transfer file is deleted once read: download a new one from the server's web page (or "
    "start the transfer again in the page's control)";

// A run that may resume: the same command line again, or a new transfer file for a run that
// started from one.
constexpr const char* kRunAgain =
    "start it again (the same command line, or a new transfer file from the server's web page: a "
    "transfer file is deleted once read)";

} // namespace

std::string AgentExitAdvice(int status) {
    switch (status) {
    case 1:
        return "send the agent's logs (Pellum -settings, answer Send) to the site's support";
    case 2:
        return std::string("check the command (Pellum -h) or the file or folder the message names; ") +
               kNewTransferFile + "; or wait for the other agent to end";
    case 3:
        return std::string("check the server's name, the network and the proxy (ProxyServer, https_proxy), "
                           "then ") +
               kRunAgain;
    case 4:
        return "check the machine's date and the server's name; a site with a certificate authority of its "
               "own adds it to the system's trust store";
    case 5:
        return "ask the server's web page for a new transfer, or the site's administrator";
    case 6:
        return std::string("mend the cause the message names (free space, start the PACS), then ") +
               kRunAgain + ": it resumes";
    case 7:
        return std::string("start it again to start over: a command line as it was; ") + kNewTransferFile;
    case 129:
    case 130:
    case 131:
    case 143:
        return std::string(kRunAgain) + ": it resumes, sending only what the server lacks";
    default:
        return {};
    }
}

std::string WithCompletionUnknownAdvice(const std::string& text) {
    return text + "\n\nWhat to do next: every file is in place; the server may have the transfer "
                  "complete: see the transfer on the server's web page. Running the same transfer again "
                  "cannot learn more (the server refuses its completion the same way).";
}

std::string WithAgentExitAdvice(const std::string& text, int status) {
    const std::string advice = AgentExitAdvice(status);
    return advice.empty() ? text : text + "\n\nWhat to do next: " + advice + ".";
}
