/*
 * Turns a numeric exit status into a phrase that WatchAgent puts inside log lines and screen
 * texts, hence no capital and no full stop.
 */
#include "control/halvyn/AgentExitStatus.h"

#include "DovrelBase/cpp/StringFormat.h"

std::string AgentExitReason(int status) {
    switch (status) {
    case 0:
        return "the task succeeded";
    case 1:
        return "the agent itself failed (see its log)";
    case 2:
        return "the tracking file or an input cannot be used, or another agent runs the transfer";
    case 3:
        return "the server cannot be reached";
    case 4:
        return "the secure connection was refused";
    case 5:
        return "the server refused the transfer's set-up";
    case 6:
        return "the transfer failed after it started";
    case 7:
        return "the user cancelled";
    case 130:
        return "stopped by Ctrl-C";
    case 131:
        return "stopped by SIGQUIT";
    case 143:
        return "stopped by SIGTERM";
    default:
        // Statuses 129 to 159 are read as 128 + N, so 137 gives "ended by signal 9"; 130, 131 and
        // 143 have returned from their own cases before this test.
        if (status > 128 && status < 160)
            return StringFormat("ended by signal %d", status - 128);
        return "an unknown failure";
    }
}
