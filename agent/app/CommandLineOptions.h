// The words the agent's command line may hold, checked before any task starts: a mistyped option
// is named, not taken for the option it begins with. Every window reads its options through the
// same rule: an option is a whole argument, its letters matched in any case.
#pragma once

#include <string>
#include <vector>

namespace CommandLineOptions {

// Whether the argument `word` is the option `option` (the letters in any case).
bool IsOption(const std::string& word, const char* option);
// "-upgrade" or "-noupgrade".
bool IsUpgradeOption(const std::string& word);
// Whether `word` stands where an option stands: it begins with '-' (known to the agent or not).
// After "-download" such a word ends the user name.
bool LooksLikeOption(const std::string& word);

// A command text cut at its blanks (for a line given as one text, never for the program's own
// arguments).
std::vector<std::string> Words(const std::string& text);

// The arguments after "-download": its fields (HOST PORT CODE and the words of the user name), up
// to the first argument that is an option, and the options from there on. A field is never cut
// nor joined to another: an argument "jane -upgrade" is one field.
struct DownloadArguments {
    std::vector<std::string> fields;
    std::vector<std::string> options;
};
DownloadArguments SplitDownloadArguments(const std::vector<std::string>& arguments);

// The user name of the download's fields: every field after the code, joined by a blank (the
// words of a user name typed without quotes); empty when there is none.
std::string DownloadUserName(const std::vector<std::string>& fields);

// What is wrong with the program's arguments, for the user ("unknown option <--parms>", "-file
// needs its TRANSFER-FILE"); empty when nothing is. A word that is no option of the agent, or
// stands where its option takes none, is named as typed; "-file" and "-transfer" need their file.
// What their file names and the folder of "-dicomdir" (paths, which may hold blanks) and the
// fields of "-download" are the tasks' own to check; a leading or trailing "-upgrade"/"-noupgrade"
// goes with any option.
std::string Fault(const std::vector<std::string>& arguments);
// The same for a command line given as one text.
std::string Fault(const std::string& commandText);

// The one reading of a command line that every task goes by (after Fault found nothing wrong): the
// option that names the task as the user typed it, its arguments each whole, and the
// "-upgrade"/"-noupgrade" that goes with it, leading or trailing. "-download" and "-transfer" read
// their own options among their arguments: a leading upgrade option goes behind them there too.
// For every other option a trailing one is no part of its file or folder.
struct Reading {
    std::string option;                 // empty: no option given
    std::vector<std::string> arguments; // the words after the option
    std::string upgradeOption;          // "-upgrade", "-noupgrade" (lower case) or empty
};
Reading Read(const std::vector<std::string>& words);

// The arguments as one text, joined by a blank (a path given in several words).
std::string Joined(const std::vector<std::string>& arguments);

} // namespace CommandLineOptions
