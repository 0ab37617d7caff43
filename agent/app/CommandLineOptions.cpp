/*
 * Turns the agent's command words into either a complaint for the user or a structured reading.
 * Fault and Read both use OptionAt to skip a leading upgrade option, so they agree on which word
 * names the task. Read does no checking of its own, so Fault has to come first. The functions keep
 * no state, and their option matching goes through IsOption.
 */
#include "app/CommandLineOptions.h"

#include <strings.h>

#include <array>
#include <sstream>

namespace CommandLineOptions {
namespace {

// Options whose argument is the rest of the line.
bool TakesRestOfLine(const std::string& word) {
    return IsOption(word, "-file") || IsOption(word, "-transfer") || IsOption(word, "-dicomdir");
}

// "-upgrade" and "-noupgrade" are listed too, because OptionAt leaves one standing alone in the
// option's place.
bool TakesNothing(const std::string& word) {
    static constexpr std::array kOptions = {
        "-finder", "-findersend", "-debugTransfer", "-settings", "-onetime", "-test",
        "-h",      "-help",       "--help",         "--version", "-upgrade", "-noupgrade"};
    for (const char* option : kOptions)
        if (IsOption(word, option))
            return true;
    return false;
}

// Where the option stands: behind a leading "-upgrade"/"-noupgrade" that is not alone.
size_t OptionAt(const std::vector<std::string>& words) {
    // {"-upgrade", "-finder"} gives 1 and {"-upgrade"} gives 0. An empty list gives 0 as well, so
    // callers compare the result with the size before indexing.
    return words.size() > 1 && IsUpgradeOption(words[0]) ? 1 : 0;
}

std::string UnknownWord(const std::vector<std::string>& words) {
    const size_t first = OptionAt(words);
    if (first >= words.size())
        return {};
    const std::string& option = words[first];
    if (TakesRestOfLine(option))
        return {};
    // Fields are free text, so only the part from the first dash word on is checked: "-download h
    // 443 c jane -x" yields "-x".
    if (IsOption(option, "-download")) {
        // HOST PORT CODE USER, then options only.
        const DownloadArguments download = SplitDownloadArguments(
            std::vector<std::string>(words.begin() + static_cast<long>(first) + 1, words.end()));
        for (const std::string& word : download.options)
            if (!IsUpgradeOption(word))
                return word;
        return {};
    }
    if (!TakesNothing(option))
        return option;
    // Anything but an upgrade option is surplus here: "-finder now" yields "now".
    for (size_t at = first + 1; at < words.size(); ++at)
        if (!IsUpgradeOption(words[at]))
            return words[at];
    return {};
}

} // namespace

bool IsOption(const std::string& word, const char* option) {
    return ::strcasecmp(word.c_str(), option) == 0;
}

bool IsUpgradeOption(const std::string& word) {
    return IsOption(word, "-upgrade") || IsOption(word, "-noupgrade");
}

bool LooksLikeOption(const std::string& word) {
    return !word.empty() && word.front() == '-';
}

// Quotes mean nothing here: a quoted "my file" becomes two words, each keeping one quote mark.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

DownloadArguments SplitDownloadArguments(const std::vector<std::string>& arguments) {
    DownloadArguments split;
    size_t at = 0;
    for (; at < arguments.size() && !LooksLikeOption(arguments[at]); ++at)
        split.fields.push_back(arguments[at]);
    split.options.assign(arguments.begin() + static_cast<long>(at), arguments.end());
    return split;
}

std::string DownloadUserName(const std::vector<std::string>& fields) {
    std::string user;
    // Indexes 0 to 2 are host, port and code, so {"h", "443", "c", "jane", "doe"} gives "jane
    // doe".
    for (size_t at = 3; at < fields.size(); ++at)
        user += (at > 3 ? " " : "") + fields[at];
    return user;
}

std::string Fault(const std::vector<std::string>& words) {
    if (const std::string word = UnknownWord(words); !word.empty())
        return "unknown option <" + word + ">";
    // The file follows its option; a trailing "-upgrade"/"-noupgrade" is none.
    const size_t first = OptionAt(words);
    if (first >= words.size())
        return {};
    const std::string& option = words[first];
    const bool needsFile = IsOption(option, "-file") || IsOption(option, "-transfer");
    // The size test must stay first, since it keeps words[first + 1] in range: {"-upgrade",
    // "-file"} has first 1 and size 2, so no file follows.
    if (needsFile && (words.size() == first + 1 || IsUpgradeOption(words[first + 1])))
        return option + (IsOption(option, "-file") ? " needs its TRANSFER-FILE" : " needs its TRACKING-FILE");
    return {};
}

std::string Fault(const std::string& commandText) {
    return Fault(Words(commandText));
}

Reading Read(const std::vector<std::string>& words) {
    Reading line;
    const size_t first = OptionAt(words);
    if (first >= words.size())
        return line;
    // Called only on words IsUpgradeOption accepted, so whatever is not "-upgrade" must be
    // "-noupgrade".
    auto spelled = [](const std::string& word) {
        return IsOption(word, "-upgrade") ? std::string("-upgrade") : std::string("-noupgrade");
    };
    if (first > 0)
        line.upgradeOption = spelled(words[0]);
    line.option = words[first];
    line.arguments.assign(words.begin() + static_cast<long>(first) + 1, words.end());
    // Returning here keeps a trailing upgrade option among the arguments, where these two tasks
    // look for it.
    if (IsOption(line.option, "-download") || IsOption(line.option, "-transfer")) {
        if (!line.upgradeOption.empty())
            line.arguments.push_back(line.upgradeOption);
        return line;
    }
    // A leading option wins, yet the trailing one is still removed: "-upgrade -file a -noupgrade"
    // gives upgradeOption "-upgrade" and the single argument "a".
    if (!line.arguments.empty() && IsUpgradeOption(line.arguments.back())) {
        if (line.upgradeOption.empty())
            line.upgradeOption = spelled(line.arguments.back());
        line.arguments.pop_back();
    }
    return line;
}

std::string Joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

} // namespace CommandLineOptions
