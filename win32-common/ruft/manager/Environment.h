// Where tvcp and the manager's port file are on this machine.
#pragma once

#include <optional>
#include <string>

namespace Tarvo::RuftManager {

class Environment {
public:
    // The full path of tvcp: the first executable "tvcp" in the absolute entries of PATH, in
    // order, then in the running program's folder. Nothing when none is found (and the next call
    // searches again); once found it is remembered for the process.
    static std::optional<std::string> GetRuft2TvcpPath();
    // Forgets what was found, so that the next lookup searches again.
    static void ForgetPaths();
};

// "<folder two levels above tvcp>/var/run/tarvo/ruftmgr.<user>.<microseconds>.optport",
// remembered once computed; nothing without tvcp or a user name.
std::optional<std::string> GetPortFilePath();

} // namespace Tarvo::RuftManager
