// Small text helpers of the control: the session data without its access code for the log, proxy
// and argument checks, trimming and the leading number of a text.
#pragma once

#include <string>
#include <vector>

// The SessionDataX text for a log: its fourth field (the access code) shown as "****". A text with
// fewer fields shows only its first two (host and port); the rest, where the code may lie, is
// "****" (a text without host and port is "****" whole).
std::string MaskSessionData(const std::string& sessionData);
// True for "host:port" with a host of letters, digits, "." and "-" (or a bracketed IPv6 address)
// and a port of 1 to 65535.
bool IsProxyHostPort(const std::string& text);
// True for a port text of 1 to 65535.
bool IsPortNumber(const std::string& text);
// True for a non-empty text without blanks or control characters (a safe single argument).
bool IsPlainArgument(const std::string& text);
// The text without blanks, tabs, CR and LF at both ends.
std::string TrimBlanks(const std::string& text);
// The leading decimal number of a text (after blanks and a sign); 0 without digits.
long LeadingDigits(const std::string& text);
// The path of the first entry of PreloadData ("<DirectoryList><Entry>path</Entry></DirectoryList>");
// `current` when the elements are missing.
std::string PreloadedPath(const std::string& preloadData, const std::string& current);
// The page's Tags: comma-separated tag keys, each without blanks at its ends; none for a blank text.
std::vector<std::string> SplitTagList(const std::string& tags);

// The index of the next `what` at or after `start`, -1 when there is none or `start` lies
// beyond the end; and the cuts where a negative start counts as 0, a negative count as 0 and a
// range past the end is cut at the end.
int FindFrom(const std::string& text, const std::string& what, int start);
std::string LeftOf(const std::string& text, int count);
std::string MidOf(const std::string& text, int start, int count);
// From `start` to the end.
std::string MidOf(const std::string& text, int start);
