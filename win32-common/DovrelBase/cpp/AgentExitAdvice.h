// What a user does next after the transfer agent ended with a failure status: one table, in the
// words of README's "When it fails", for every window that tells a failure (the agent's boxes and
// end lines, the browser control's screen of a failed agent).
#pragma once

#include <string>

// How the agent's run was started: the way to start it again follows from it (a transfer file is
// deleted once read; the control's page starts its own runs).
enum class AgentStart { CommandLine, TransferFile, WebPage };

// The step that runs the transfer again, for a run started as `start` ("run the same command
// again").
std::string AgentRunAgainStep(AgentStart start);

// The next step for exit status `status` for a run started as `start`: as AgentExitAdvice, with
// the one way to start it again that fits.
std::string AgentExitAdvice(int status, AgentStart start);

// The next step for exit status `status` ("check the server's name, ..., then run the same
// command again"); empty for 0 and for a status the agent does not give.
std::string AgentExitAdvice(int status);

// `text` with the next step for `status` after it, on a paragraph of its own ("\n\nWhat to do
// next: ..."); `text` alone when there is none.
std::string WithAgentExitAdvice(const std::string& text, int status);

// `text` with the next step after a run whose files are all in place but whose completion the
// server refused after an earlier completion got no answer: the server's page tells whether the
// transfer is complete, and running it again cannot learn more.
std::string WithCompletionUnknownAdvice(const std::string& text);

// `text` with the next step after a run whose files are all in place but whose completion the
// server refused for a reason of its own (its words are in `text`): the server's page or its
// administrator mends it, not this machine.
std::string WithCompletionRefusedAdvice(const std::string& text);

// `text` with the next step after a transfer failure of kind `failureKind` (the wParam of
// MSGB_TRANSFER_FAILURE: a completion refused or whose state is unknown has its own step; any
// other the step of exit status `status`).
std::string WithTransferFailureAdvice(const std::string& text, int status, uint32_t failureKind);
