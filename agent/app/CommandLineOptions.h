// The words the agent's command line may hold, checked before any task starts: a mistyped option
// is named, not taken for the option it begins with.
#pragma once

#include <string>

namespace CommandLineOptions {

// What is wrong with `commandText`, for the user ("unknown option <--parms>", "-file needs its
// TRANSFER-FILE"); empty when nothing is. A word that is no option of the agent, or stands where
// its option takes none, is named as typed; "-file" and "-transfer" need their file. What their
// file names and the folder of "-dicomdir" (paths, which may hold blanks) and the fields of
// "-download" are the tasks' own to check; a leading or trailing "-upgrade"/"-noupgrade" goes with
// any option.
std::string Fault(const std::string& commandText);

} // namespace CommandLineOptions
