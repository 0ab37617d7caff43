/*
 * Turns the exit status of an agent run into the text that tells the user what to do next. The
 * switch in Advice is the only table; the AgentExitAdvice overloads feed it wording that depends
 * on whether the way the run was started is known. The functions that begin with With append the
 * result to a message, and there a failure kind concerning completion goes before the status.
 */
#include "DovrelBase/cpp/AgentExitAdvice.h"

#include "DovrelBase/cpp/WindowMessages.h"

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

// The table: `runAgain` starts the run again, `startOver` starts a cancelled one over, `mend` is what
// a bad argument asks for.
std::string Advice(int status, const std::string& runAgain, const std::string& startOver,
                   const std::string& mend) {
    switch (status) {
    case 1:
        return "send the agent's logs (Pellum -settings, answer Send) to the site's support";
    case 2:
        // Entries are sentence parts without a final full stop: this one continues the caller's
        // `mend` after a semicolon, and WithAgentExitAdvice adds the stop at the end.
        return mend + "; or wait for the other agent to end";
    case 3:
        return std::string("check the server's name, the network and the proxy (ProxyServer, https_proxy), "
                           "then ") +
               runAgain;
    case 4:
        return "check the machine's date and the server's name; a site with a certificate authority of its "
               "own adds it to the system's trust store";
    case 5:
        return "ask the server's web page for a new transfer, or the site's administrator";
    case 6:
        return std::string("mend the cause the message names (free space, start the PACS), then ") +
               runAgain + ": it resumes";
    case 7:
        return startOver;
    case 129:
    case 130:
    case 131:
    case 143:
        return runAgain + ": it resumes, sending only what the server lacks";
    default:
        // Status 0 ends here too. The empty text is the sign for WithAgentExitAdvice to add no
        // heading.
        return {};
    }
}

} // namespace

std::string AgentRunAgainStep(AgentStart start) {
    switch (start) {
    case AgentStart::CommandLine:
        return "run the same command again";
    case AgentStart::TransferFile:
        return "download a new transfer file from the server's web page and open it (a transfer file is "
               "deleted once read)";
    // Leaves the switch for the return below it, which also serves as the answer for a value
    // outside the enumeration.
    case AgentStart::WebPage:
        break;
    }
    return "start the transfer again from the server's web page";
}

std::string AgentExitAdvice(int status, AgentStart start) {
    const std::string again = AgentRunAgainStep(start);
    if (start == AgentStart::CommandLine)
        return Advice(status, again, "run the same command again to start over",
                      "check the command (Pellum -h) or the file or folder the message names");
    // Both remaining starts build on the same step. Status 7 for a web page run gives "start the
    // transfer again from the server's web page to start over".
    return Advice(status, again, again + " to start over",
                  "check the file or folder the message names, then " + again);
}

std::string AgentExitAdvice(int status) {
    // The start is unknown here, so the texts name both ways. The std::string around the first
    // literal is needed: two character pointers cannot be joined with +.
    return Advice(status, kRunAgain,
                  std::string("start it again to start over: a command line as it was; ") + kNewTransferFile,
                  std::string("check the command (Pellum -h) or the file or folder the message names; ") +
                      kNewTransferFile);
}

std::string WithCompletionUnknownAdvice(const std::string& text) {
    return text + "\n\nWhat to do next: every file is in place; the server may have the transfer "
                  "complete: see the transfer on the server's web page. Running the same transfer again "
                  "cannot learn more (the server refuses its completion the same way).";
}

std::string WithCompletionRefusedAdvice(const std::string& text) {
    return text + "\n\nWhat to do next: every file is in place, but the server refused to complete the "
                  "transfer for the reason it gives: see the transfer on the server's web page, or ask the "
                  "site's administrator. Once the server takes it, running the same transfer again only "
                  "completes it.";
}

// The two completion kinds return before `status` is looked at, because with all files in place
// the usual advice for that status would mislead. A new kind with its own step belongs above the
// last return.
std::string WithTransferFailureAdvice(const std::string& text, int status, uint32_t failureKind) {
    if (failureKind == kTransferFailureCompletionUnknown)
        return WithCompletionUnknownAdvice(text);
    if (failureKind == kTransferFailureCompletionRefused)
        return WithCompletionRefusedAdvice(text);
    return WithAgentExitAdvice(text, status);
}

std::string WithAgentExitAdvice(const std::string& text, int status) {
    const std::string advice = AgentExitAdvice(status);
    return advice.empty() ? text : text + "\n\nWhat to do next: " + advice + ".";
}
