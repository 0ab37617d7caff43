/*
 * Reads the proxy settings from the environment and decides whether a host is reached through the
 * proxy. SystemProxyFor asks SystemProxyBypasses first and only then SystemProxy, which cuts the
 * value down to host and port. Nothing is cached: the variables are read anew on each call.
 */
#include "platform/core/SystemProxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform {

namespace {

std::string FirstSet(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return {};
}

std::string Lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// "example.org:443" -> "example.org"; "[::1]:443" -> "::1".
std::string_view WithoutPort(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        const size_t close = entry.find(']');
        return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    // A single colon marks a port. Text with two or more is taken as a bare IPv6 address such as
    // "::1" and left whole.
    if (const size_t colon = entry.find(':');
        colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
        return entry.substr(0, colon);
    return entry;
}

bool EntryTakes(std::string_view entry, const std::string& host) {
    entry = WithoutPort(entry);
    // ".example.org" and "*.example.org" both become "example.org" here.
    while (!entry.empty() && (entry.front() == '.' || entry.front() == '*'))
        entry.remove_prefix(1);
    if (entry.empty())
        return false;
    const std::string domain = Lower(entry);
    if (host == domain)
        return true;
    // The character before the matching end must be a dot. For "example.org" (11 characters),
    // "a.example.org" (13) has one at index 1 and matches; "myexample.org" has "y" there and does
    // not.
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

} // namespace

std::string SystemProxy() {
    const std::string value = FirstSet({"https_proxy", "HTTPS_PROXY", "http_proxy"});
    std::string_view text = Trim(value);
    if (const size_t scheme = text.find("://"); scheme != std::string_view::npos)
        text.remove_prefix(scheme + 3);
    if (const size_t slash = text.find('/'); slash != std::string_view::npos)
        text = text.substr(0, slash);
    // The last "@" is taken because a password may hold one itself; the path is already cut off,
    // so an "@" in it does not count.
    if (const size_t at = text.rfind('@'); at != std::string_view::npos)
        text.remove_prefix(at + 1);
    return std::string(text);
}

bool SystemProxyBypasses(std::string_view host) {
    const std::string list = FirstSet({"no_proxy", "NO_PROXY"});
    std::string name = Lower(WithoutPort(Trim(host)));
    // "example.org." with its closing root dot names the same host as "example.org".
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    if (list.empty() || name.empty())
        return false;
    size_t start = 0;
    while (start <= list.size()) {
        // A comma and a space each end an entry, so "a, b" has an empty entry in between, which
        // EntryTakes turns down.
        size_t end = list.find_first_of(", ", start);
        if (end == std::string::npos)
            end = list.size();
        const std::string_view entry = Trim(std::string_view(list).substr(start, end - start));
        if (entry == "*" || EntryTakes(entry, name))
            return true;
        start = end + 1;
    }
    return false;
}

std::string SystemProxyFor(std::string_view host) {
    if (!host.empty() && SystemProxyBypasses(host))
        return {};
    return SystemProxy();
}

} // namespace platform
