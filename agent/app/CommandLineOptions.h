// The words the agent's command line may hold, checked before any task starts: a mistyped option
// is named, not taken for the option it begins with.
#pragma once

#include <string>

namespace CommandLineOptions {

// The first word of `commandText` that is no option of the agent (or stands where its option takes
// none), as typed; empty when every word is one. The arguments of "-file", "-transfer" and
// "-dicomdir" (paths, which may hold blanks) and the fields of "-download" are the tasks' own to
// check; a leading or trailing "-upgrade"/"-noupgrade" goes with any option.
std::string UnknownWord(const std::string& commandText);

} // namespace CommandLineOptions
