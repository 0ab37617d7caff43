#include "app/RunOutcome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// The end line of a stopped or cancelled transfer gives the one way to run it again that fits how
// the run was started: the same command, a new transfer file (the one given was deleted once
// read), or the server's web page.
TEST(StoppedTransferLine, GivesTheNextStepOfHowTheRunWasStarted) {
    struct Start {
        AgentStart start;
        std::string step;               // in every line of this start
        std::vector<std::string> never; // the steps of the other starts
    };
    const Start starts[] = {
        {AgentStart::CommandLine, "again", {"transfer file", "web page"}},
        {AgentStart::TransferFile, "download a new transfer file", {"same command", "same transfer again"}},
        {AgentStart::WebPage, "from the server's web page", {"same command", "transfer file", "Pellum -"}},
    };
    const int statuses[] = {static_cast<int>(AgentExitStatus::Interrupted) + SIGINT,
                            static_cast<int>(AgentExitStatus::Interrupted) + SIGTERM,
                            static_cast<int>(AgentExitStatus::Cancelled)};
    for (const Start& start : starts)
        for (const int status : statuses)
            for (const bool upload : {false, true}) {
                const std::string line = StoppedTransferLine(status, upload, start.start);
                SCOPED_TRACE(line);
                EXPECT_NE(line.find(upload ? "The upload" : "The download"), std::string::npos);
                EXPECT_NE(line.find(start.step), std::string::npos);
                for (const std::string& other : start.never)
                    EXPECT_EQ(line.find(other), std::string::npos) << other;
            }
    EXPECT_EQ(
        StoppedTransferLine(static_cast<int>(AgentExitStatus::TransferFailed), true, AgentStart::WebPage),
        "");
}

// A failure screen inside the web page advises nothing that needs a terminal; the other starts
// keep their own way back.
TEST(AgentExitAdviceOfAStart, InsideTheWebPageNoCommandIsAdvised) {
    for (const int status : {1, 2, 3, 4, 5, 6, 7, 130, 143}) {
        const std::string page = AgentExitAdvice(status, AgentStart::WebPage);
        SCOPED_TRACE(page);
        EXPECT_FALSE(page.empty());
        EXPECT_EQ(page.find("command"), std::string::npos);
        EXPECT_EQ(page.find("Pellum -h"), std::string::npos);
        const std::string file = AgentExitAdvice(status, AgentStart::TransferFile);
        EXPECT_EQ(file.find("same command"), std::string::npos) << file;
    }
    EXPECT_NE(AgentExitAdvice(3, AgentStart::CommandLine).find("run the same command again"),
              std::string::npos);
    EXPECT_NE(AgentExitAdvice(6, AgentStart::TransferFile).find("download a new transfer file"),
              std::string::npos);
    EXPECT_NE(AgentExitAdvice(130, AgentStart::WebPage).find("from the server's web page"),
              std::string::npos);
}

} // namespace
