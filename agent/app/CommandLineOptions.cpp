#include "app/CommandLineOptions.h"

#include <strings.h>

#include <array>
#include <sstream>
#include <vector>

namespace CommandLineOptions {
namespace {

bool Is(const std::string& word, const char* option) {
    return ::strcasecmp(word.c_str(), option) == 0;
}

bool IsUpgradeOption(const std::string& word) {
    return Is(word, "-upgrade") || Is(word, "-noupgrade");
}

// Options whose argument is the rest of the line.
bool TakesRestOfLine(const std::string& word) {
    return Is(word, "-file") || Is(word, "-transfer") || Is(word, "-dicomdir");
}

bool TakesNothing(const std::string& word) {
    static constexpr std::array kOptions = {
        "-finder", "-findersend", "-debugTransfer", "-settings", "-onetime", "-test",
        "-h",      "-help",       "--help",         "--version", "-upgrade", "-noupgrade"};
    for (const char* option : kOptions)
        if (Is(word, option))
            return true;
    return false;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

// Where the option stands: behind a leading "-upgrade"/"-noupgrade" that is not alone.
size_t OptionAt(const std::vector<std::string>& words) {
    return words.size() > 1 && IsUpgradeOption(words[0]) ? 1 : 0;
}

std::string UnknownWord(const std::vector<std::string>& words) {
    const size_t first = OptionAt(words);
    if (first >= words.size())
        return {};
    const std::string& option = words[first];
    if (TakesRestOfLine(option))
        return {};
    if (Is(option, "-download")) {
        // HOST PORT CODE USER, then options only.
        for (size_t at = first + 5; at < words.size(); ++at)
            if (!IsUpgradeOption(words[at]))
                return words[at];
        return {};
    }
    if (!TakesNothing(option))
        return option;
    for (size_t at = first + 1; at < words.size(); ++at)
        if (!IsUpgradeOption(words[at]))
            return words[at];
    return {};
}

} // namespace

std::string Fault(const std::string& commandText) {
    const std::vector<std::string> words = Words(commandText);
    if (const std::string word = UnknownWord(words); !word.empty())
        return "unknown option <" + word + ">";
    // The file follows its option; a trailing "-upgrade"/"-noupgrade" is none.
    const size_t first = OptionAt(words);
    if (first >= words.size())
        return {};
    const std::string& option = words[first];
    const bool needsFile = Is(option, "-file") || Is(option, "-transfer");
    if (needsFile && (words.size() == first + 1 || IsUpgradeOption(words[first + 1])))
        return option + (Is(option, "-file") ? " needs its TRANSFER-FILE" : " needs its TRACKING-FILE");
    return {};
}

} // namespace CommandLineOptions
